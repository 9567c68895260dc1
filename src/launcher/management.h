// The launcher's side of fleet management: the process manager that knows which in-process
// agent can be cancelled, and the HTTP management API started when a port and a key are set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/task_group.h"
#include "launcher/registry.h"

namespace shell::process {
class Manager;
}

namespace launcher {

class Fleet;

// The process manager with the launcher's fixed paths; this process is the unified launcher.
std::unique_ptr<shell::process::Manager> NewProcessManager();

// Lets the registry register and unregister the cancel function of every runner.
class ManagerHook : public ProcManagerHook {
 public:
  explicit ManagerHook(shell::process::Manager& mgr) : mgr_(mgr) {}
  void RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel) override;
  void UnregisterUnifiedAgent(const std::string& id) override;
  core::Status StopUnifiedAgent(const std::string& id) override;
  void SetUnifiedAgentFailure(const std::string& id, const std::string& error) override;

 private:
  shell::process::Manager& mgr_;
};

// Starts the management API on its own task in tasks when port > 0 and a key is given
// (apiKey, else AGENTS_API_KEY); without a key only warns. The server ends with ctx.
// configPaths gives the agents' files as the launcher finds them (for logins to MCP servers).
// With a fleet on a broker, the API shows the whole fleet, forwards control of the other
// launchers' agents to them, and takes their control requests for this launcher's agents
// (only while the API runs: a launcher without its API takes none).
void StartManagementAPI(const core::Context& ctx, int port, std::string apiKey,
                        const std::string& logDir,
                        std::function<std::vector<std::string>()> configPaths,
                        shell::process::Manager& mgr, Registry& registry, core::Logger log,
                        core::TaskGroup& tasks, std::shared_ptr<Fleet> fleet = nullptr);

}  // namespace launcher
