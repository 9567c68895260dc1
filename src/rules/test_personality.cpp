// Rule set of the agent "test-personality": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::test_personality {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::test_personality
