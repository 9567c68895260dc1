// Decoding of configuration texts into records: YAML only, without reading files, expanding
// variables or validating. The loaders in load.h build on these.
#pragma once

#include <string_view>
#include <variant>

#include "config/agent_config.h"
#include "config/special_config.h"
#include "core/error.h"

namespace config {

// A fresh record filled from the text. Errors name the key and position, such as
// `tools.ssh.timeout: expected duration text with a unit such as "30s", got "30" (line 4, column 14)`.
core::Result<AgentConfig> ParseAgentConfig(std::string_view yaml_text);
core::Result<SpecialConfig> ParseSpecialConfig(std::string_view yaml_text);
// One parse of the text: a SpecialConfig when it has a non-empty special.id, else an
// AgentConfig.
core::Result<std::variant<AgentConfig, SpecialConfig>> ParseAgentOrSpecial(
    std::string_view yaml_text);

}  // namespace config
