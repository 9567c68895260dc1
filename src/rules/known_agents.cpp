/*
 * Holds the table that ties agent ids to their rule functions, and builds the model rule those
 * functions share.
 */
#include "rules/known_agents.h"

namespace rules {

// Ids must be unique here: the registry adds the entries one by one and aborts the process on a
// duplicate.
std::vector<std::pair<std::string, RulesFunc>> KnownAgentRules() {
  return {
      {"assistant-bot", assistant_bot::Rules},
      {"asistente-2", asistente_2::Rules},
      {"meteorologo", meteorologo::Rules},
      {"test-personality", test_personality::Rules},
      {"wikipedia-bot", wikipedia_bot::Rules},
      {"exchange-bot", exchange_bot::Rules},
      {"reminder-bot", reminder_bot::Rules},
      {"father-bot", father_bot::Rules},
      {"agent-wsl-vexel", agent_wsl_vexel::Rules},
      {"test-bot", test_bot::Rules},
  };
}

pkg::decision::Rule AddressedLLMRule(std::string name) {
  pkg::decision::Action llm;
  llm.Kind = pkg::decision::ActionKind(pkg::decision::ActionLLM);
  llm.LLM = pkg::decision::LLMAction{};
  // A room message without a mention matches only if it is a direct one.
  return {
      std::move(name),
      [](const pkg::decision::MessageContext& m) { return m.IsDirectMsg || m.IsMention; },
      {std::move(llm)},
  };
}

}  // namespace rules
