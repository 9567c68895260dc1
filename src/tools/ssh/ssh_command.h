// ssh_command: one checked command on a configured SSH target, through the agent's SSH
// executor.
#pragma once

#include <memory>

#include "config/agent_config.h"
#include "core/log.h"
#include "shell/effects/ssh_executor.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::ssh {

// executor may be null: every call then fails.
Tool NewSSHCommand(const config::SSHToolCfg& cfg,
                   std::shared_ptr<shell::effects::SSHExecutor> executor);

// The catalogue step of the family: when tools.ssh.enabled, registers ssh_command and logs
// "registered ssh tool".
void RegisterSSHTool(Registry& registry, const config::AgentConfig& cfg,
                     std::shared_ptr<shell::effects::SSHExecutor> executor,
                     const core::Logger& logger);

}  // namespace tools::ssh
