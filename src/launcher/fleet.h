// What the agents of one launcher share: the agent bus and, when its file enables it, the
// orchestrator of shared rooms. Start-up creates it before any agent, hooks every full
// agent into it as the agent is built, and lets the orchestrator discover rooms once all
// agents are launched; a stopped agent leaves the bus.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/orchestration/records.h"
#include "shell/bus/nats_bus.h"

namespace devagents {
class Agent;
}
namespace shell::bus {
class Bus;
}
namespace shell::orchestration {
class FleetCoordinator;
class Orchestrator;
class RoomScanner;
}  // namespace shell::orchestration


namespace launcher {

class FleetScanner;
class FleetRegistry;

class Fleet {
 public:
  // Creates the bus (in-process without a broker URL, else connected to the broker and
  // joined to the fleet's registry, logging "fleet registry joined") and starts the
  // orchestrator from its fixed path, logging "orchestrator initialized" or
  // "orchestrator not started" (nothing when disabled). Fails only on a bad broker address
  // or fleet name; a broker that is not up yet is connected in the background.
  //
  // With a broker the managed rooms are the fleet's: every launcher's agents hand their
  // human messages to the one orchestrator that leads (FleetCoordinator), whether this
  // launcher runs an orchestrator or not.
  static core::Result<std::shared_ptr<Fleet>> Start(const core::Logger& launcherLog,
                                                    const std::string& orchestratorPath,
                                                    const shell::bus::NatsBusOptions& broker = {});
  ~Fleet();

  // Gives a freshly built agent the bus and, with an orchestrator, its hooks and a
  // participant entry; its Matrix account joins those the orchestrator discovers rooms with
  // (a reloaded agent replaces its predecessor there). Several builds may wire at once.
  void Wire(const std::shared_ptr<devagents::Agent>& agent);
  // Start-up: the orchestrator scans the rooms of the lent account (at most 30 s).
  void DiscoverRooms(const core::Context& ctx);
  // After an agent was stopped.
  void Unsubscribe(const std::string& id);

  const std::shared_ptr<shell::bus::AgentBus>& Bus() const { return bus_; }
  const std::shared_ptr<shell::orchestration::Orchestrator>& Orchestrator() const { return orch_; }
  // With a broker: the fleet's orchestration; else null.
  const std::shared_ptr<shell::orchestration::FleetCoordinator>& Coordinator() const {
    return coordinator_;
  }
  // The registry of the whole fleet on the broker (every launcher's agents); absent without
  // a broker.
  const std::shared_ptr<FleetRegistry>& Roster() const { return roster_; }

 private:
  // The orchestrator's participants: every full agent of the fleet's registry and every
  // one wired here.
  std::vector<pkg::orchestration::ParticipantInfo> participants() const;

  std::shared_ptr<shell::bus::AgentBus> bus_;
  std::shared_ptr<shell::orchestration::Orchestrator> orch_;  // absent: no orchestrator
  std::shared_ptr<FleetScanner> scanner_;  // every wired agent's Matrix account
  std::shared_ptr<FleetRegistry> roster_;  // absent: no broker
  std::atomic<bool> anyAgent_{false};
  mutable std::mutex participantsMu_;
  std::map<std::string, pkg::orchestration::ParticipantInfo> participants_;  // by agent id
  // Declared last: it stops before the orchestrator and the bus it uses go.
  std::shared_ptr<shell::orchestration::FleetCoordinator> coordinator_;
};

// Where the orchestrator's file lives, relative to the working directory.
inline constexpr const char* kOrchestratorPath = "agents/_specials/orchestrator/config.yaml";

}  // namespace launcher
