// Orchestration across the launchers of one fleet, through the broker behind a NatsBus.
//
// - One orchestrator leads: launchers with an orchestrator compete for a lease (key "leader"
//   of the bucket "<fleet>_orchestrator"); the holder routes, the others stand by.
// - The managed rooms are shared: each launcher with an orchestrator publishes the rooms it
//   manages (bucket "<fleet>_managed_rooms", room id -> its agents) and every launcher reads
//   the set, so the agents of any launcher leave a managed room's human messages to the
//   orchestrator and ignore the fleet's agents there.
// - Those messages go to the stream "<fleet>_room_messages", with the Matrix event id as the
//   message id: the copies that several launchers' agents see are dropped by the broker. The
//   leader reads the stream through one durable consumer and acknowledges a message once it
//   is routed, so a new leader continues where the last one stopped.
//
// Without a lease nobody routes: messages wait in the stream. A leader that cannot renew its
// lease stops routing (its pipelines are cancelled, their messages left unacknowledged for the
// next leader) before the lease can lapse for anybody else.
//
// Threading: Intercept is called on the agents' sync threads and returns at once (the publish
// runs in a task of its own). One refresh task reads the shared rooms and the participants,
// one consumer task feeds the routing tasks while this launcher leads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"
#include "pkg/decision/message_context.h"
#include "pkg/orchestration/records.h"

namespace shell::bus {
class NatsBus;
class KVBucket;
class NatsStream;
class StreamMessage;
}  // namespace shell::bus

namespace shell::orchestration {

class Orchestrator;
class LeaderLease;

// Every full agent of the fleet, wherever it runs.
using ParticipantsFunc = std::function<std::vector<pkg::orchestration::ParticipantInfo>()>;

struct FleetCoordinatorOptions {
  // This launcher process, unique in the fleet; the lease holds it while it leads.
  std::string launcherID;
  ParticipantsFunc participants;
  core::Duration leaseTTL = std::chrono::seconds(3);
  core::Duration leaseRenew = std::chrono::seconds(1);
  // How often the shared rooms and the participants are read again.
  core::Duration refreshEvery = std::chrono::seconds(1);
  // A managed room not published again within it drops out of the shared set (its
  // launchers are gone); each launcher publishes its rooms again every third of it.
  core::Duration roomsTTL = std::chrono::seconds(30);
  // Unacknowledged messages of a leader that died come again after it.
  core::Duration ackWait = std::chrono::seconds(15);
  // How long a launcher keeps trying to hand a message to the stream while the broker is
  // away; within the stream's duplicate window, so a retry is never stored twice.
  core::Duration publishFor = std::chrono::seconds(90);
};

class FleetCoordinator {
 public:
  // orch may be null: this launcher's agents then only hand messages on. Fails only when a
  // bucket or the stream cannot be set up with what was given (a broker away is no error).
  static core::Result<std::unique_ptr<FleetCoordinator>> Start(
      bus::NatsBus& bus, std::shared_ptr<Orchestrator> orch, FleetCoordinatorOptions opts,
      core::Logger logger);
  // Stops routing and gives the lease up; pipelines still running are cancelled.
  ~FleetCoordinator();
  FleetCoordinator(const FleetCoordinator&) = delete;
  FleetCoordinator& operator=(const FleetCoordinator&) = delete;

  // The agents' interception hook: true when the message belongs to the orchestrator (a
  // person's message of a managed room, handed to the stream, or an agent's, answered by
  // nobody).
  bool Intercept(const core::Context& ctx, const pkg::decision::MessageContext& msg);
  // Whether this launcher's orchestrator leads now.
  bool Leading() const;
  // The managed rooms of the whole fleet with their agents.
  std::map<std::string, std::vector<std::string>> Rooms() const;

  // Reads the participants again at once (an agent was just built), besides every refresh.
  void RefreshParticipants();

 private:
  FleetCoordinator() = default;
  void refreshLoop(const core::Context& ctx);
  void refreshRooms(bool republish);
  void consumeLoop(const core::Context& ctx);
  void publish(const pkg::decision::MessageContext& msg, const std::vector<std::string>& bots);
  void endTerm();

  std::shared_ptr<Orchestrator> orch_;
  FleetCoordinatorOptions opts_;
  core::Logger logger_;
  std::shared_ptr<bus::KVBucket> leaseBucket_, roomsBucket_;
  std::unique_ptr<bus::NatsStream> stream_;
  std::unique_ptr<LeaderLease> lease_;

  mutable std::mutex mu_;  // the members below up to the task groups
  std::map<std::string, std::vector<std::string>> fleetRooms_;  // read from the bucket
  std::map<std::string, std::vector<std::string>> ownRooms_;    // what this launcher published
  std::set<std::string> knownBots_;                             // Matrix user ids of agents
  std::set<std::string> registered_;  // participants handed to the orchestrator, as JSON
  // Event ids handed to the stream lately (a launcher's agents all see each message).
  std::set<std::string> handed_;
  std::deque<std::string> handedOrder_;
  std::set<std::string> fleetCommands_;  // rooms whose commands stay commands
  bool roomsWarned_ = false;             // the refresh task's: the broker was away
  std::map<std::string, std::vector<std::string>> loggedRooms_;  // the set last logged
  std::atomic<bool> rescan_{false};  // participants came: evaluate the rooms again

  // A message the leader routes; flightMu_ guards its state between the routing task and
  // the consumer task.
  struct InFlight;
  std::mutex flightMu_;

  std::atomic<bool> stopping_{false};
  core::CancelFunc stop_;
  core::TaskGroup publishes_;
  core::TaskGroup routes_;
  core::TaskGroup loops_;  // last: joined first
};

}  // namespace shell::orchestration
