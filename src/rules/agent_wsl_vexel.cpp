// Rule set of the agent "agent-wsl-vexel": the model answers whatever is addressed to it.
#include "rules/known_agents.h"

namespace rules::agent_wsl_vexel {

std::vector<pkg::decision::Rule> Rules() { return {AddressedLLMRule("llm-conversational")}; }

}  // namespace rules::agent_wsl_vexel
