// Rule set of the agent "meteorologo": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::meteorologo {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::meteorologo
