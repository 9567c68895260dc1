// The registry of a fleet spread over several launchers: one entry per agent in the fleet's
// key-value bucket "<fleet>_agents", written by the launcher that runs it and kept alive by a
// heartbeat. An entry that is not written again within the bucket's time to live (its
// launcher died or lost the broker) disappears by itself.
//
// A change of an agent's state (started, stopped) is written within half a second.
//
// An agent id belongs to one launcher at a time: Claim refuses an id another launcher holds,
// naming it. The broker being away never stops an agent: a claim made then is allowed (with a
// warning) and written once the broker is back; so are the entries a restarted broker lost.
//
// Threading: every method may be called from any thread. The heartbeat runs on a thread of
// its own; writes to the bucket are serialised by writeMu_, the claims are guarded by mu_
// (never held across a call to the broker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace shell::bus {
class KVBucket;
class NatsBus;
}  // namespace shell::bus

namespace launcher {

// One agent of the fleet as its launcher published it.
struct FleetAgent {
  std::string id;
  std::string launcher;  // the launcher id that runs it
  std::string host;      // that launcher's host name
  std::string state;     // "starting", "running" or "stopped"
  std::string type;      // "agent" for a full agent, else its runtime type ("robot")
  std::string userID;    // its Matrix user id
  std::string description;
  std::vector<std::string> capabilities;
  // When its launcher last wrote it.
  std::chrono::system_clock::time_point updated{};

  // A full agent (one that takes tasks on the agent bus), not a command-only robot.
  bool Full() const { return type != "robot"; }
};

// The entry's value in the bucket (JSON), and back; the id is the entry's key.
std::string EncodeFleetAgent(const FleetAgent& agent);
core::Result<FleetAgent> DecodeFleetAgent(const std::string& id, const std::string& value);

// "<host>-<pid>-<random>" with every character but letters, digits, '-' and '_' as '-': one
// token of a broker subject, stable for the process.
std::string NewLauncherID(const std::string& host);
// This machine's host name ("localhost" when it cannot be read).
std::string HostName();

struct FleetRegistryOptions {
  std::string launcherID;  // empty: NewLauncherID(host)
  std::string host;        // empty: HostName()
  // An entry not written again within ttl disappears; the heartbeat writes every entry of
  // this launcher every heartbeat.
  core::Duration ttl = std::chrono::seconds(15);
  core::Duration heartbeat = std::chrono::seconds(5);
  // How long one call to the broker waits.
  core::Duration callTimeout = std::chrono::seconds(2);
};

class FleetRegistry {
 public:
  // Opens (or creates) the bucket on bus's broker and starts the heartbeat. A broker that
  // is not reachable yet is not an error. bus must outlive the registry.
  static core::Result<std::unique_ptr<FleetRegistry>> Open(shell::bus::NatsBus& bus,
                                                           FleetRegistryOptions opts,
                                                           core::Logger logger);
  // Leave() if not done yet.
  ~FleetRegistry();
  FleetRegistry(const FleetRegistry&) = delete;
  FleetRegistry& operator=(const FleetRegistry&) = delete;

  const std::string& LauncherID() const { return opts_.launcherID; }
  const std::string& Host() const { return opts_.host; }

  // Before agent.id starts here: writes its entry ("starting" unless agent.state says
  // otherwise). An AlreadyExists error names the launcher that holds the id. With the
  // broker away the agent is allowed and its entry written when the broker is back.
  core::Status Claim(FleetAgent agent);
  // The agent no longer runs here (its start failed, it was disabled): its entry goes.
  void Release(const std::string& id);
  // The state of each claimed agent at every heartbeat: "running", "stopped", or empty to
  // keep the state it has. Unset: claimed agents keep the state of their claim.
  void SetStateSource(std::function<std::string(const std::string& id)> stateOf);
  // Writes every entry of this launcher now, as the heartbeat does.
  void Beat();
  // Stops the heartbeat and deletes this launcher's entries (those still its own).
  void Leave();

  // Every agent of the fleet as the bucket holds it now, by id.
  core::Result<std::vector<FleetAgent>> List();
  // The same; while the broker is away, the last list read.
  std::vector<FleetAgent> Agents();

 private:
  struct Claimed {
    FleetAgent agent;
    uint64_t revision = 0;  // of this launcher's last write; 0: not written yet
    bool conflict = false;  // another launcher holds the id (told once)
  };

  FleetRegistry(shell::bus::NatsBus& bus, std::unique_ptr<shell::bus::KVBucket> kv,
                FleetRegistryOptions opts, core::Logger logger);
  // Writes one claimed entry (writeMu_ held); the new revision, or why not.
  core::Result<uint64_t> write(const FleetAgent& agent, uint64_t revision);
  void run();
  // Whether the state source tells another state than the one written for a claim.
  bool statesChanged();
  void noteBroker(const core::Status& st);

  shell::bus::NatsBus& bus_;  // outlives the registry
  std::unique_ptr<shell::bus::KVBucket> kv_;
  FleetRegistryOptions opts_;
  core::Logger logger_;

  std::mutex writeMu_;
  std::mutex mu_;  // claims_, stateOf_, cache_, stopping_, away_
  std::condition_variable wake_;
  std::map<std::string, Claimed> claims_;
  std::function<std::string(const std::string&)> stateOf_;
  std::vector<FleetAgent> cache_;
  bool stopping_ = false;
  bool away_ = false;  // the last write found the broker away (warned)
  std::thread beat_;
};

}  // namespace launcher
