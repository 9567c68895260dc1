// The rule registry: agent id -> the function that builds that agent's rule set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/decision/rule.h"

namespace rules {

// Builds a fresh rule list on every call, so no two agent builds share rule values.
using RulesFunc = std::function<std::vector<pkg::decision::Rule>()>;

// Adds fn under id. An id that is already present is a programming error: the process
// stops with "agents.Register: duplicate agent id: <id>".
void Register(const std::string& id, RulesFunc fn);

// The function registered under id, or none. The compiled-in rule sets of the known
// agents are registered before the first look-up answers.
std::optional<RulesFunc> GetRules(std::string_view id);

}  // namespace rules
