// Rule set of the agent "reminder-bot": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::reminder_bot {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::reminder_bot
