#include "launcher/management.h"

#include <cstdlib>
#include <filesystem>

#include "api/server.h"
#include "shell/process/manager.h"

namespace launcher {
namespace {

// Unified control as the API asks for it: start reloads through the registry, stop cancels
// the runner's context through the process manager (the registry keeps the entry).
class AgentController : public api::AgentController {
 public:
  AgentController(Registry& reg, shell::process::Manager& mgr) : reg_(reg), mgr_(mgr) {}
  core::Status StartUnifiedAgent(const std::string& id) override {
    return reg_.StartUnifiedAgent(id);
  }
  core::Status StopUnifiedAgent(const std::string& id) override {
    return mgr_.StopUnifiedAgent(id);
  }

 private:
  Registry& reg_;
  shell::process::Manager& mgr_;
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

void StartManagementAPI(const core::Context& ctx, int port, std::string apiKey,
                        const std::string& logDir,
                        shell::process::Manager& mgr, Registry& registry, core::Logger log,
                        core::TaskGroup& tasks) {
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
  auto controller = std::make_shared<AgentController>(registry, mgr);
  server->controller = controller.get();
  server->dataDir = "agents";
  server->logDir = logDir;
  if (const char* addr = std::getenv("AGENTS_API_ADDR"); addr && *addr) {
    server->bindAddress = addr;
  }
  tasks.Go([server, controller, ctx, log] {
    if (auto st = server->Run(ctx); !st) log.Error("api server stopped", {{"err", st.error()}});
  });
  log.Info("http api enabled", {{"port", port}});
}

}  // namespace launcher
