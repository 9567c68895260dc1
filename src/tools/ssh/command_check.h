// The checks a command passes before ssh_command sends it: the target, the allowed prefixes,
// the forbidden patterns and the shell syntax that would start or chain another command.
#pragma once

#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/error.h"

namespace tools::ssh {

core::Status validateTarget(const std::string& target, const std::vector<std::string>& allowed);
core::Status validateAllowedCommand(const std::string& command,
                                    const std::vector<std::string>& allowedPrefixes);
core::Status validateForbiddenCommand(const std::string& command,
                                      const std::vector<std::string>& forbidden);
// Refuses pipes, substitutions, redirections and anything that runs a second command:
// "|", "$(", "`", ">>", ">", "&&", "||", ";", then a line feed, a carriage return, a NUL byte
// and a lone "&". The first found is named in the error.
core::Status validateCommandSyntax(const std::string& command);

// All four, in that order.
core::Status checkCommand(const config::SSHToolCfg& cfg, const std::string& target,
                          const std::string& command);

}  // namespace tools::ssh
