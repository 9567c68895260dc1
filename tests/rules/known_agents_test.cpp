/*
 * Runs the rule sets of the registered agents through Evaluate and checks which messages reach the
 * model. Each rule set is fetched by id with GetRules, which hands back a factory that is then
 * called to build the rules. The test-bot is the exception: it has no rules, and its two command
 * handlers are called directly.
 */
#include "rules/known_agents.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/decision/evaluate.h"
#include "rules/registry.h"

namespace rules {
namespace {

using pkg::decision::Evaluate;
using pkg::decision::MessageContext;

TEST(KnownAgents, AddressedMessagesGoToTheModel) {
  struct Agent {
    std::string id;
    std::string rule;
  };
  const std::vector<Agent> agents{
      {"assistant-bot", "llm-all"},   {"asistente-2", "llm-all"},    {"meteorologo", "llm-all"},
      {"test-personality", "llm-all"}, {"wikipedia-bot", "llm-all"}, {"exchange-bot", "llm-all"},
      {"reminder-bot", "llm-all"},    {"father-bot", "llm-all"},
      {"agent-wsl-vexel", "llm-conversational"},
  };
  const MessageContext dm{.Content = "hola", .IsDirectMsg = true};
  const MessageContext mention{.Content = "hola @bot", .IsMention = true};
  // Content stays empty here: being addressed is enough to match, whatever the text.
  const MessageContext both{.IsDirectMsg = true, .IsMention = true};
  const MessageContext room{.Content = "hola a todos"};

  for (const auto& a : agents) {
    auto rules = (*GetRules(a.id))();
    ASSERT_EQ(rules.size(), 1u) << a.id;
    EXPECT_EQ(rules[0].Name, a.rule) << a.id;
    for (const auto* m : {&dm, &mention, &both}) {
      auto actions = Evaluate(*m, rules);
      ASSERT_EQ(actions.size(), 1u) << a.id;
      EXPECT_EQ(actions[0].Kind, "llm") << a.id;
      ASSERT_TRUE(actions[0].LLM) << a.id;
      EXPECT_EQ(actions[0].LLM->ContextKey, "") << a.id;
      EXPECT_TRUE(actions[0].LLM->ExtraTools.empty()) << a.id;
      EXPECT_FALSE(actions[0].Reply) << a.id;
    }
    // A plain room message must give no action, or the agents would answer talk not meant for
    // them.
    EXPECT_TRUE(Evaluate(room, rules).empty()) << a.id;
  }
}

TEST(KnownAgents, TestBotHasNoRulesAndTwoCommands) {
  EXPECT_TRUE((*GetRules("test-bot"))().empty());

  auto commands = test_bot::Commands();
  ASSERT_EQ(commands.size(), 2u);
  const auto& echo = commands[0];
  EXPECT_EQ(echo.Spec.Name, "echo");
  EXPECT_TRUE(echo.Spec.Aliases.empty());
  EXPECT_EQ(echo.Spec.Description, "Repite el texto recibido");
  EXPECT_EQ(echo.Spec.Usage, "!echo <texto>");
  const auto& dice = commands[1];
  EXPECT_EQ(dice.Spec.Name, "dice");
  EXPECT_EQ(dice.Spec.Aliases, std::vector<std::string>{"dado"});
  EXPECT_EQ(dice.Spec.Description, "Lanza un dado (1-6)");
  EXPECT_EQ(dice.Spec.Usage, "!dice");

  auto ctx = core::Context::Background();
  EXPECT_EQ(echo.Handler(ctx, MessageContext{.Args = {"hola", "Mundo", "!"}}), "hola Mundo !");
  EXPECT_EQ(echo.Handler(ctx, MessageContext{}), "Uso: !echo <texto>");

  std::set<std::string> seen;
  // With fair rolls the chance that 600 of them miss some face is about 6 * (5/6)^600, far below
  // 1e-40, so comparing against the full set does not make the test flaky.
  for (int i = 0; i < 600; ++i) seen.insert(dice.Handler(ctx, MessageContext{}));
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST(KnownAgents, RegistrationListMatchesThePackages) {
  auto list = KnownAgentRules();
  EXPECT_EQ(list.size(), 10u);
  std::set<std::string> ids;
  for (const auto& [id, fn] : list) {
    ids.insert(id);
    ASSERT_TRUE(fn) << id;
  }
  // A repeated id would collapse in the set and leave it smaller than the list.
  EXPECT_EQ(ids.size(), list.size());
}

}  // namespace
}  // namespace rules
