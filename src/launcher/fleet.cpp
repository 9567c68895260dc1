#include "launcher/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/load.h"
#include "devagents/agent.h"
#include "launcher/fleet_registry.h"
#include "shell/bus/bus.h"
#include "shell/bus/nats_bus.h"
#include "shell/orchestration/fleet_coordinator.h"
#include "shell/orchestration/orchestrator.h"

namespace launcher {

// The agents' Matrix accounts as the orchestrator's window on rooms. Discovery looks at the
// rooms of every agent (a room shared by two agents that the first one is not in is found
// too), and a room's members are asked of the first account that can see them (an agent
// that has just left a room can no longer list its members). The agents are kept alive, so
// a reload that replaces one does not pull its client from under a query.
class FleetScanner final : public shell::orchestration::RoomScanner {
 public:
  void Put(const std::shared_ptr<devagents::Agent>& agent) {
    std::lock_guard lock(mu_);
    auto at = std::lower_bound(agents_.begin(), agents_.end(), agent->ID(),
                               [](const auto& a, const std::string& id) { return a->ID() < id; });
    if (at != agents_.end() && (*at)->ID() == agent->ID()) {
      *at = agent;
    } else {
      agents_.insert(at, agent);
    }
  }

  core::Result<std::vector<std::string>> JoinedRooms(const core::Context& ctx) override {
    std::vector<std::string> rooms;
    std::optional<core::Error> lastErr;
    bool any = false;
    for (const auto& a : snapshot()) {
      auto r = a->RawMatrixClient().JoinedRooms(ctx);
      if (!r) {
        lastErr = r.error();
        continue;
      }
      any = true;
      for (auto& id : *r) {
        if (std::find(rooms.begin(), rooms.end(), id) == rooms.end()) rooms.push_back(std::move(id));
      }
    }
    if (!any && lastErr) return std::unexpected(*lastErr);
    return rooms;
  }

  core::Result<std::set<std::string>> JoinedMembers(const core::Context& ctx,
                                                    const std::string& roomID) override {
    std::optional<core::Error> lastErr;
    for (const auto& a : snapshot()) {
      auto members = a->RawMatrixClient().JoinedMembers(ctx, roomID);
      if (!members) {
        lastErr = members.error();
        continue;
      }
      std::set<std::string> ids;
      for (const auto& [id, m] : *members) ids.insert(id);
      return ids;
    }
    if (lastErr) return std::unexpected(*lastErr);
    return core::Fail("no agent to ask for the room's members");
  }

 private:
  std::vector<std::shared_ptr<devagents::Agent>> snapshot() {
    std::lock_guard lock(mu_);
    return agents_;
  }
  std::mutex mu_;
  // By id: agents are built several at a time, and discovery asks them in a fixed order.
  std::vector<std::shared_ptr<devagents::Agent>> agents_;
};

namespace {

core::Result<std::shared_ptr<shell::orchestration::Orchestrator>> startOrchestrator(
    const std::string& path, const std::shared_ptr<shell::bus::AgentBus>& bus,
    const core::Logger& log) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    return core::Fail(fmt::format("stat {}: {}", path, (ec ? ec : missing).message()),
                      core::ErrorKind::NotFound);
  }
  auto special = config::LoadSpecial(path);
  if (!special) return std::unexpected(special.error());
  if (!special->special.enabled) return nullptr;
  auto orch = shell::orchestration::Orchestrator::New(std::move(*special), bus,
                                                      log.With("component", "orchestrator"));
  if (!orch) return std::unexpected(orch.error());
  return std::shared_ptr<shell::orchestration::Orchestrator>(std::move(*orch));
}

}  // namespace

core::Result<std::shared_ptr<Fleet>> Fleet::Start(const core::Logger& launcherLog,
                                                  const std::string& orchestratorPath,
                                                  const shell::bus::NatsBusOptions& broker) {
  auto fleet = std::make_shared<Fleet>();
  fleet->scanner_ = std::make_shared<FleetScanner>();
  auto busLog = launcherLog.With("component", "bus");
  shell::bus::NatsBus* nats = nullptr;
  if (broker.url.empty()) {
    fleet->bus_ = std::make_shared<shell::bus::Bus>(busLog);
  } else {
    auto bus = shell::bus::NatsBus::Connect(broker, busLog);
    if (!bus) return std::unexpected(bus.error());
    nats = bus->get();
    auto roster = FleetRegistry::Open(**bus, {}, launcherLog.With("component", "fleet"));
    if (!roster) return std::unexpected(roster.error());
    fleet->roster_ = std::move(*roster);
    launcherLog.Info("fleet registry joined", {{"fleet", broker.fleet},
                                               {"launcher", fleet->roster_->LauncherID()}});
    fleet->bus_ = std::move(*bus);
  }
  auto orch = startOrchestrator(orchestratorPath, fleet->bus_, launcherLog);
  if (!orch) {
    launcherLog.Warn("orchestrator not started", {{"err", orch.error()}});
  } else if (*orch) {
    fleet->orch_ = std::move(*orch);
    launcherLog.Info("orchestrator initialized");
  }
  if (nats) {
    std::weak_ptr<Fleet> weak = fleet;
    shell::orchestration::FleetCoordinatorOptions opts;
    // One id per launcher everywhere in the fleet: the registry's.
    opts.launcherID = fleet->roster_->LauncherID();
    opts.participants = [weak] {
      auto f = weak.lock();
      return f ? f->participants() : std::vector<pkg::orchestration::ParticipantInfo>{};
    };
    auto coordinator = shell::orchestration::FleetCoordinator::Start(
        *nats, fleet->orch_, std::move(opts), launcherLog.With("component", "orchestrator"));
    if (!coordinator) {
      // Only a fault of ours gets here (a broker away is no error): run without orchestration.
      launcherLog.Error("fleet orchestration not started", {{"err", coordinator.error()}});
    } else {
      fleet->coordinator_ = std::move(*coordinator);
    }
  }
  return fleet;
}

std::vector<pkg::orchestration::ParticipantInfo> Fleet::participants() const {
  std::map<std::string, pkg::orchestration::ParticipantInfo> all;
  if (roster_) {
    // The registry's last list while the broker is away.
    for (auto& a : roster_->Agents()) {
      if (!a.Full()) continue;
      all[a.id] = {a.id, a.userID, a.description, a.capabilities};
    }
  }
  {
    // This launcher's own agents count at once, before their entries reach the registry.
    std::lock_guard lock(participantsMu_);
    for (const auto& [id, p] : participants_) all[id] = p;
  }
  std::vector<pkg::orchestration::ParticipantInfo> out;
  for (auto& [id, p] : all) out.push_back(std::move(p));
  return out;
}

Fleet::~Fleet() = default;

void Fleet::Wire(const std::shared_ptr<devagents::Agent>& agent) {
  agent->SetBus(bus_);
  const auto& cfg = agent->Config();
  pkg::orchestration::ParticipantInfo self{cfg.agent.id, cfg.matrix.user_id,
                                           cfg.agent.description, cfg.agent.tags};
  {
    std::lock_guard lock(participantsMu_);
    participants_[self.ID] = self;
  }
  if (coordinator_) {
    coordinator_->RefreshParticipants();
    std::weak_ptr<shell::orchestration::FleetCoordinator> weak = coordinator_;
    agent->SetInterceptor(
        [weak](const core::Context& ctx, const pkg::decision::MessageContext& m) {
          auto c = weak.lock();
          return c && c->Intercept(ctx, m);
        });
  }
  if (!orch_) return;
  anyAgent_ = true;
  // The agents hold the orchestrator weakly: it holds the agents through its scanner, and
  // the fleet alone decides when it goes.
  std::weak_ptr<shell::orchestration::Orchestrator> weak = orch_;
  if (!coordinator_) {
    agent->SetInterceptor(
        [weak](const core::Context& ctx, const pkg::decision::MessageContext& m) {
          auto orch = weak.lock();
          return orch && orch->Intercept(ctx, m);
        });
  }
  agent->SetMembershipNotify([weak](const core::Context& ctx, const std::string& room,
                                    const std::string& user, const std::string& membership) {
    if (auto orch = weak.lock()) orch->NotifyMembership(ctx, room, user, membership);
  });
  orch_->RegisterParticipant(self);
  scanner_->Put(agent);
}

void Fleet::DiscoverRooms(const core::Context& ctx) {
  if (!orch_ || !anyAgent_) return;  // no orchestrator, or no full agent was built
  orch_->SetScanner(scanner_);
  auto [scanCtx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(30));
  orch_->ScanExistingRooms(scanCtx);
  cancel();
}

void Fleet::Unsubscribe(const std::string& id) { bus_->Unsubscribe(id); }

}  // namespace launcher
