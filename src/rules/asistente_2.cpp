// Rule set of the agent "asistente-2": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::asistente_2 {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-all")}; }

}  // namespace rules::asistente_2
