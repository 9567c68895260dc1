#include "launcher/management.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "core/format.h"
#include "devagents/commands.h"
#include "launcher/fleet.h"
#include "launcher/fleet_control.h"
#include "launcher/fleet_registry.h"
#include "launcher/mcp_login.h"
#include "shell/bus/nats_bus.h"
#include "shell/logger/day_logs.h"
#include "shell/process/manager.h"

namespace launcher {
namespace {

// Unified control as the API asks for it: start reloads through the registry (building an
// agent it does not know yet), stop cancels the runner's context through the process manager
// and the registry keeps the entry, stopped until an operator starts it again.
class AgentController : public api::AgentController {
 public:
  explicit AgentController(Registry& reg) : reg_(reg) {}
  core::Status StartUnifiedAgent(const std::string& id) override {
    return reg_.StartUnifiedAgent(id);
  }
  core::Status StopUnifiedAgent(const std::string& id) override {
    return reg_.StopUnifiedAgent(id);
  }

 private:
  Registry& reg_;
};

// Health from what the runner knows of its sync and what the agent logged.
class FleetHealth : public api::HealthSource {
 public:
  FleetHealth(Registry& reg, shell::process::Manager& mgr, std::string logDir)
      : reg_(reg), mgr_(mgr), logDir_(std::move(logDir)) {}

  api::AgentHealth Health(const std::string& id) override {
    api::AgentHealth h;
    auto runner = reg_.RunnerOf(id);
    if (!runner || !mgr_.IsUnifiedAgentRunning(id)) {
      h.status = "stopped";
    } else {
      devagents::RunnerHealth r = runner->Health();
      h.syncing = r.syncing;
      h.lastSyncOK = r.lastSyncOK;
      h.syncFailures = r.syncFailures;
      h.positionAdvanced = r.positionAdvanced;
      h.lastSyncError = r.lastSyncError;
      h.encrypted = r.encrypted;
      h.undecryptable = r.undecryptable;
      h.crossSigning = r.crossSigning;
      // A long poll answers within its timeout (30 s): a success older than that plus slack
      // means the loop is stuck even when no failure was counted yet.
      auto stale = std::chrono::seconds(90);
      bool fresh = r.lastSyncOK && std::chrono::system_clock::now() - *r.lastSyncOK < stale;
      h.status = r.syncing && r.syncFailures == 0 && fresh ? "ok" : "degraded";
    }
    auto now = std::chrono::system_clock::now();
    auto since = now - std::chrono::hours(1);
    for (const auto& rec : records(id, since)) {
      std::string msg = rec.value("msg", "");
      if (msg == "handling event") ++h.messagesLastHour;  // commands included
      if (rec.value("level", "") == "ERROR") ++h.errorsLastHour;
    }
    for (const auto& rec : records(id, now - std::chrono::hours(24))) {
      if (rec.value("msg", "") == "LLM call failed") h.lastModelError = errText(rec);
    }
    return h;
  }

  api::AgentCounters Counters(const std::string& id) override {
    api::AgentCounters c;
    if (logDir_.empty() || logDir_ == "stdout") return c;
    auto lines = shell::logger::ReadDayLogs(logDir_, id, std::chrono::system_clock::now(), true);
    if (!lines) return c;
    devagents::DayMetrics m = devagents::AggregateDayLogs(*lines);
    c.messages = m.Messages;  // every message handled, commands included
    c.modelCalls = m.LLMCalls;
    c.tokens = m.Tokens;
    c.toolCalls = m.ToolCalls;
    c.errors = m.Errors;
    return c;
  }

 private:
  static std::string errText(const nlohmann::json& rec) {
    auto it = rec.find("err");
    if (it == rec.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  }

  // The agent's log records written at or after since (today's and, across midnight,
  // yesterday's UTC files).
  std::vector<nlohmann::json> records(const std::string& id,
                                      std::chrono::system_clock::time_point since) {
    std::vector<nlohmann::json> out;
    if (logDir_.empty() || logDir_ == "stdout") return out;
    auto now = std::chrono::system_clock::now();
    auto today = std::chrono::floor<std::chrono::days>(now);
    std::vector<std::chrono::system_clock::time_point> days;
    if (since < today) days.push_back(since);
    days.push_back(now);
    for (auto day : days) {
      auto lines = shell::logger::ReadDayLogs(logDir_, id, day, true);
      if (!lines) continue;
      for (const auto& line : *lines) {
        auto rec = nlohmann::json::parse(line, nullptr, false);
        if (!rec.is_object()) continue;
        auto t = core::ParseRFC3339(rec.value("time", ""));
        if (t && *t >= since) out.push_back(std::move(rec));
      }
    }
    return out;
  }

  Registry& reg_;
  shell::process::Manager& mgr_;
  std::string logDir_;
};

// How long a forwarded start, stop or restart may take on the other launcher: a restart
// stops the agent (at most 10 s) and builds it again.
constexpr auto kForwardTimeout = std::chrono::seconds(60);

// The other launchers of the fleet: their agents from the fleet's registry, their control
// through the broker.
class BrokerFleetView : public api::FleetView {
 public:
  BrokerFleetView(std::shared_ptr<FleetRegistry> roster, std::shared_ptr<shell::bus::NatsBus> bus)
      : roster_(std::move(roster)), bus_(std::move(bus)) {}

  std::string LauncherID() override { return roster_->LauncherID(); }

  std::vector<api::RemoteAgent> Others() override {
    std::vector<api::RemoteAgent> out;
    for (auto& a : roster_->Agents()) {
      if (a.launcher == roster_->LauncherID()) continue;
      out.push_back({std::move(a.id), std::move(a.launcher), std::move(a.host),
                     std::move(a.state), std::move(a.type), std::move(a.userID),
                     std::move(a.description), std::move(a.capabilities)});
    }
    return out;
  }

  core::Result<api::ControlAnswer> Forward(const std::string& launcher, const std::string& action,
                                           const std::string& id) override {
    auto reply = RequestControl(*bus_, launcher, roster_->LauncherID(), action, id,
                                kForwardTimeout);
    if (!reply) return std::unexpected(reply.error());
    return api::ControlAnswer{reply->status, std::move(reply->body)};
  }

 private:
  std::shared_ptr<FleetRegistry> roster_;
  std::shared_ptr<shell::bus::NatsBus> bus_;
};

}  // namespace

std::unique_ptr<shell::process::Manager> NewProcessManager() {
  auto mgr = std::make_unique<shell::process::Manager>();
  mgr->runDir = "run";
  mgr->agentsGlob = "agents/*/config.yaml";
  // An installed program when there is one; otherwise this very launcher binary is what
  // separate processes run.
  std::error_code ec;
  if (std::filesystem::exists("bin/launcher", ec)) mgr->binPath = "bin/launcher";
  mgr->envFile = ".env";
  mgr->selfIsUnified = true;
  return mgr;
}

void ManagerHook::RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel) {
  mgr_.RegisterUnifiedAgent(id, std::move(cancel));
}

void ManagerHook::UnregisterUnifiedAgent(const std::string& id) {
  mgr_.UnregisterUnifiedAgent(id);
}

core::Status ManagerHook::StopUnifiedAgent(const std::string& id) {
  return mgr_.StopUnifiedAgent(id);
}

void ManagerHook::SetUnifiedAgentFailure(const std::string& id, const std::string& error) {
  mgr_.SetUnifiedAgentFailure(id, error);
}

void StartManagementAPI(const core::Context& ctx, int port, std::string apiKey,
                        const std::string& logDir,
                        std::function<std::vector<std::string>()> configPaths,
                        shell::process::Manager& mgr, Registry& registry, core::Logger log,
                        core::TaskGroup& tasks, std::shared_ptr<Fleet> fleet) {
  if (port <= 0) return;
  if (apiKey.empty()) {
    if (const char* env = std::getenv("AGENTS_API_KEY")) apiKey = env;
  }
  if (apiKey.empty()) {
    log.Warn(
        "api-port set but AGENTS_API_KEY is empty — HTTP API disabled (set AGENTS_API_KEY in "
        ".env)");
    return;
  }
  std::shared_ptr<api::Server> server = api::Server::New(&mgr, std::move(apiKey), port, log);
  auto controller = std::make_shared<AgentController>(registry);
  server->controller = controller.get();
  auto health = std::make_shared<FleetHealth>(registry, mgr, logDir);
  server->health = health.get();
  // A login finished from the dashboard restarts a running agent: its MCP servers connect
  // again with the new tokens.
  auto logins = std::make_shared<MCPLoginDesk>(
      std::move(configPaths),
      [&registry, &mgr](const std::string& id) -> core::Status {
        if (!mgr.IsUnifiedAgentRunning(id)) return core::Ok();
        return registry.Reload(id);
      },
      log);
  server->mcpLogins = logins.get();
  server->dataDir = "agents";
  server->logDir = logDir;
  if (const char* addr = std::getenv("AGENTS_API_ADDR"); addr && *addr) {
    server->bindAddress = addr;
  }
  std::shared_ptr<BrokerFleetView> view;
  std::shared_ptr<ControlResponder> responder;
  auto bus = fleet ? std::dynamic_pointer_cast<shell::bus::NatsBus>(fleet->Bus()) : nullptr;
  if (bus && fleet->Roster()) {
    view = std::make_shared<BrokerFleetView>(fleet->Roster(), bus);
    server->fleet = view.get();
    // Requests of the other launchers, answered as this API answers its own routes.
    auto served = ControlResponder::Serve(
        *bus, fleet->Roster()->LauncherID(),
        [srv = server.get()](const std::string& action, const std::string& id,
                             const std::string&) {
          auto answer = srv->Control(action, id);
          return ControlReply{answer.status, std::move(answer.body)};
        },
        log.With("component", "api"));
    if (served) {
      responder = std::move(*served);
    } else {
      log.Warn("control from other launchers not served", {{"err", served.error()}});
    }
  }
  tasks.Go([server, controller, health, logins, view, responder, ctx, log]() mutable {
    if (auto st = server->Run(ctx); !st) log.Error("api server stopped", {{"err", st.error()}});
    // No request of another launcher reaches the server once it is gone.
    responder.reset();
  });
  log.Info("http api enabled", {{"port", port}});
}

}  // namespace launcher
