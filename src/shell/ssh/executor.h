// Runs one command on a configured SSH target (libssh): public-key login with the key file
// named by an environment variable, the server's key checked strictly against the configured
// known_hosts file, a time limit per command and TERM to the remote command on cancellation.
// Each call opens its own connection; nothing is pooled.
#pragma once

#include <memory>
#include <string>

#include "config/agent_config.h"
#include "core/env.h"
#include "core/log.h"
#include "shell/effects/ssh_executor.h"

namespace shell::ssh {

using shell::effects::SSHOutput;

class Executor : public shell::effects::SSHExecutor {
 public:
  // logger should carry component=ssh. env reads the key-file variables.
  Executor(config::SSHCfg cfg, core::Logger logger, core::EnvLookup env = core::GetEnv);

  // Safe for concurrent calls.
  core::Result<SSHOutput> Execute(const core::Context& ctx,
                                  const pkg::tools::SSHCommandSpec& spec) override;

 private:
  config::SSHCfg cfg_;
  core::Logger logger_;
  core::EnvLookup env_;
};

// The agent's SSH executor, built from its ssh section with component=ssh on the logger.
std::shared_ptr<shell::effects::SSHExecutor> NewExecutor(const config::AgentConfig& cfg,
                                                         const core::Logger& logger);

}  // namespace shell::ssh
