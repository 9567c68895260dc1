// Rule set of the agent "assistant-bot": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::assistant_bot {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::assistant_bot
