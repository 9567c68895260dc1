/*
 * Exercises the process-wide table that maps agent ids to rule factories: look-up, registration,
 * concurrent reads and the fatal duplicate check. Tests in one process share that table, so what
 * one registers stays visible to the others.
 */
#include "rules/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rules {
namespace {

const std::vector<std::string> kKnownIDs{
    "assistant-bot", "asistente-2",   "meteorologo",  "test-personality", "wikipedia-bot",
    "exchange-bot",  "reminder-bot",  "father-bot",   "agent-wsl-vexel",  "test-bot"};

TEST(Registry, KnownAgentsAnswerFromTheFirstLookUp) {
  for (const auto& id : kKnownIDs) EXPECT_TRUE(GetRules(id).has_value()) << id;
  EXPECT_FALSE(GetRules("unknown-bot").has_value());
  EXPECT_FALSE(GetRules("").has_value());
  EXPECT_FALSE(GetRules("Assistant-Bot").has_value());
}

TEST(Registry, RegisterAddsANewID) {
  // The entry outlasts this test and a second registration ends the process, so the id must be one
  // that no other test registers.
  Register("registry-test-bot", [] {
    return std::vector<pkg::decision::Rule>{{"custom", nullptr, {}}};
  });
  auto fn = GetRules("registry-test-bot");
  ASSERT_TRUE(fn);
  auto rules = (*fn)();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Name, "custom");
}

TEST(Registry, EachCallBuildsAFreshList) {
  auto fn = *GetRules("assistant-bot");
  auto first = fn();
  // Changes the first list in place; if the factory handed out shared rules, the second list would
  // show the new name and the missing action.
  first[0].Name = "changed";
  first[0].Actions.clear();
  auto second = fn();
  EXPECT_EQ(second[0].Name, "llm-all");
  EXPECT_EQ(second[0].Actions.size(), 1u);
}

TEST(Registry, ConcurrentLookUps) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& id : kKnownIDs) found += GetRules(id).has_value() ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8 * 200 * static_cast<int>(kKnownIDs.size()));
}

TEST(RegistryDeathTest, DuplicateIDStopsTheProgram) {
  // This style runs the test afresh in a new child process instead of only forking the current
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Register("meteorologo", [] { return std::vector<pkg::decision::Rule>{}; }),
               "agents\\.Register: duplicate agent id: meteorologo");
  // Both registrations sit inside the statement, so they happen in the child and "twice" never
  // enters the parent's table.
  EXPECT_DEATH(
      {
        Register("twice", [] { return std::vector<pkg::decision::Rule>{}; });
        Register("twice", [] { return std::vector<pkg::decision::Rule>{}; });
      },
      "agents\\.Register: duplicate agent id: twice");
}

}  // namespace
}  // namespace rules
