// The compiled-in rule sets, one per known agent id.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/command/spec.h"
#include "pkg/decision/rule.h"
#include "rules/registry.h"

namespace rules {

// Every known agent id with its RulesFunc, in registration order.
std::vector<std::pair<std::string, RulesFunc>> KnownAgentRules();

// The rule that hands every direct message and every mention to the model.
pkg::decision::Rule AddressedLLMRule(std::string name);

namespace assistant_bot { std::vector<pkg::decision::Rule> Rules(); }
namespace asistente_2 { std::vector<pkg::decision::Rule> Rules(); }
namespace meteorologo { std::vector<pkg::decision::Rule> Rules(); }
namespace test_personality { std::vector<pkg::decision::Rule> Rules(); }
namespace wikipedia_bot { std::vector<pkg::decision::Rule> Rules(); }
namespace exchange_bot { std::vector<pkg::decision::Rule> Rules(); }
namespace reminder_bot { std::vector<pkg::decision::Rule> Rules(); }
namespace father_bot { std::vector<pkg::decision::Rule> Rules(); }
namespace agent_wsl_vexel { std::vector<pkg::decision::Rule> Rules(); }

namespace test_bot {
std::vector<pkg::decision::Rule> Rules();
// The commands the launcher registers on the test robot: echo and dice.
std::vector<pkg::command::CommandEntry> Commands();
}  // namespace test_bot

}  // namespace rules
