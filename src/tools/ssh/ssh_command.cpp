/*
 * Builds the tool that runs one command on a remote target and registers it when the configuration
 * enables it. A call goes from argument reading through checkCommand to the executor, and a
 * failure at any step comes back as a failed Result.
 */
#include "tools/ssh/ssh_command.h"

#include "core/format.h"
#include "tools/ssh/command_check.h"

namespace tools::ssh {

Tool NewSSHCommand(const config::SSHToolCfg& cfg,
                   std::shared_ptr<shell::effects::SSHExecutor> executor) {
  Def def{"ssh_command",
          "Execute a command on a remote server via SSH.",
          {{"target", "string", "The SSH target name (e.g. production, staging)", true},
           {"command", "string", "The shell command to execute", true}}};
  // The lambda keeps its own copy of cfg and a share of executor, so the tool stays usable after
  // the caller's cfg reference is gone.
  auto exec = [cfg, executor](const core::Context& ctx, const Args& args) -> Result {
    const std::string target = GetString(args, "target");
    const std::string command = GetString(args, "command");
    // GetString also gives "" for a value that is not a string, so a numeric target ends here.
    if (target.empty() || command.empty()) {
      return Result::Fail("ssh_command: target and command are required");
    }
    // This must stay ahead of Execute: a refused command never reaches the executor.
    if (auto st = checkCommand(cfg, target, command); !st) return Result::Fail(st.error());
    if (!executor) return Result::Fail("ssh_command: no SSH executor available");
    pkg::tools::SSHCommandSpec spec{target, command, core::FormatDuration(cfg.Timeout())};
    auto out = executor->Execute(ctx, spec);
    if (!out) return Result::Fail(core::Error::Wrap("ssh_command", out.error()));
    return Result::Ok(shell::effects::FormatSSHOutput(*out));
  };
  return Tool{std::move(def), std::move(exec)};
}

void RegisterSSHTool(Registry& registry, const config::AgentConfig& cfg,
                     std::shared_ptr<shell::effects::SSHExecutor> executor,
                     const core::Logger& logger) {
  if (!cfg.tools.ssh.enabled) return;
  if (!executor) {
    logger.Warn("ssh tool not registered: no SSH executor");
    return;
  }
  // Only a warning: the tool is registered all the same.
  if (cfg.ssh.defaults.known_hosts.empty()) {
    logger.Warn("ssh tool has no known_hosts file (ssh.defaults.known_hosts): every command "
                "is refused");
  }
  registry.Register(NewSSHCommand(cfg.tools.ssh, std::move(executor)));
  logger.Debug("registered ssh tool");
}

}  // namespace tools::ssh
