// Rule set of the agent "father-bot": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::father_bot {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::father_bot
