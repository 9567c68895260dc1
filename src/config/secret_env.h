// The environment variables that configurations name as holding secrets (every *_env key:
// tokens, API keys, pickle and recovery keys, SSH key files, device agent URLs), so that
// children which must not see them can be given an environment without them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "config/special_config.h"

namespace config {

// The non-empty *_env values of one configuration, in the order of the file's sections.
std::vector<std::string> SecretEnvNames(const AgentConfig& cfg);
std::vector<std::string> SecretEnvNames(const SpecialConfig& cfg);

// Every name that a configuration loaded by this process so far has named (Load,
// LoadAgentOrSpecial and LoadSpecial add to it; names are never removed, so an agent that was
// loaded once keeps its secrets hidden after a reload drops it). Safe for concurrent use.
std::set<std::string> LoadedSecretEnvNames();
void RememberSecretEnvNames(const std::vector<std::string>& names);

}  // namespace config
