// Rule set of the agent "wikipedia-bot": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::wikipedia_bot {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::wikipedia_bot
