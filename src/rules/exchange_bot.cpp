// Rule set of the agent "exchange-bot": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::exchange_bot {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::exchange_bot
