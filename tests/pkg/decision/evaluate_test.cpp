/*
 * Checks that Evaluate turns one message and a list of rules into a flat list of actions: it tries
 * the rules in order and appends the actions of each rule whose predicate accepts the message.
 * Helpers build constant predicates and reply actions, so a case can tell from the reply text
 * alone which rule produced what. The remaining tests cover the specs carried by the other action
 * kinds and predicates that read the message itself.
 */
#include "pkg/decision/evaluate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::decision {
namespace {

MatchFunc always() {
  return [](const MessageContext&) { return true; };
}
MatchFunc never() {
  return [](const MessageContext&) { return false; };
}

// Fills in the Reply spec and no other, which is what lets a test expect the LLM spec of a reply
// action to be empty.
Action replyAction(std::string text) {
  Action a;
  a.Kind = ActionKind(ActionReply);
  a.Reply = ReplyAction{std::move(text), "$thread", "$event", ""};
  return a;
}

std::vector<std::string> kinds(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Kind);
  return out;
}

TEST(Evaluate, EveryActionKindPassesThroughWithItsSpec) {
  Action llm{.Kind = ActionKind(ActionLLM), .LLM = LLMAction{"!room:x", {"web_search"}}};
  Action ssh{.Kind = ActionKind(ActionSSH),
             .SSH = tools::SSHCommandSpec{"prod", "uptime", "30s"}};
  Action mesh{.Kind = ActionKind(ActionDeviceMesh),
              .DeviceMesh = DeviceMeshAction{"camera_snap", {{"quality", "90"}}, "img"}};
  Action http{.Kind = "http",
              .HTTP = tools::HTTPCallSpec{"GET", "http://h/", {{"A", "b"}}, "", "5s"}};
  Action script{.Kind = "script", .Script = tools::ScriptSpec{"backup", {"-v"}, "1m"}};
  Action file{.Kind = "file_ops", .FileOps = tools::FileOpsSpec{"read", "/tmp/x"}};
  Action mcp{.Kind = "mcp", .MCP = tools::MCPCallSpec{"fs", "list", {{"path", "\"/\""}}}};
  Action del{.Kind = "delegate", .Delegate = DelegateAction{"meteorologo", "forecast", {}}};
  // One rule that matches holds all nine actions, so the result must have them in this same order;
  // the checks below index got[0] to got[8] by it.
  std::vector<Rule> rules{
      {"all", always(), {replyAction("hi"), llm, ssh, mesh, http, script, file, mcp, del}}};

  auto got = Evaluate(MessageContext{}, rules);

  EXPECT_EQ(kinds(got), (std::vector<std::string>{"reply", "llm", "ssh", "device_mesh", "http",
                                                  "script", "file_ops", "mcp", "delegate"}));
  // ASSERT rather than EXPECT before each dereference: it ends the test when the spec was lost, so
  // the next line does not read an empty one.
  ASSERT_TRUE(got[0].Reply);
  EXPECT_EQ(got[0].Reply->Content, "hi");
  EXPECT_EQ(got[0].Reply->InReplyTo, "$event");
  EXPECT_FALSE(got[0].LLM);
  ASSERT_TRUE(got[1].LLM);
  EXPECT_EQ(got[1].LLM->ContextKey, "!room:x");
  ASSERT_TRUE(got[2].SSH);
  EXPECT_EQ(got[2].SSH->Command, "uptime");
  ASSERT_TRUE(got[3].DeviceMesh);
  EXPECT_EQ(got[3].DeviceMesh->Input.at("quality"), "90");
  ASSERT_TRUE(got[4].HTTP);
  EXPECT_EQ(got[4].HTTP->Headers.at("A"), "b");
  ASSERT_TRUE(got[5].Script);
  EXPECT_EQ(got[5].Script->Args, std::vector<std::string>{"-v"});
  ASSERT_TRUE(got[6].FileOps);
  EXPECT_EQ(got[6].FileOps->Path, "/tmp/x");
  ASSERT_TRUE(got[7].MCP);
  EXPECT_EQ(got[7].MCP->ToolName, "list");
  ASSERT_TRUE(got[8].Delegate);
  EXPECT_EQ(got[8].Delegate->TargetAgentID, "meteorologo");
}

TEST(Evaluate, CollectsEveryMatchingRuleInListOrder) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::string> want;  // reply contents
  };
  // A match does not stop the search: a gives a1 and a2, then b adds b1, so the result is a1, a2,
  // b1. A rule with no predicate counts as not matching, and the rules after it still run.
  std::vector<Case> cases{
      {"no rules", {}, {}},
      {"nothing matches", {{"a", never(), {replyAction("a")}}}, {}},
      {"both match, first rule first",
       {{"a", always(), {replyAction("a1"), replyAction("a2")}},
        {"b", always(), {replyAction("b1")}}},
       {"a1", "a2", "b1"}},
      {"non-matching rule between",
       {{"a", always(), {replyAction("a")}},
        {"b", never(), {replyAction("b")}},
        {"c", always(), {replyAction("c")}}},
       {"a", "c"}},
      {"matching rule without actions", {{"a", always(), {}}, {"b", always(), {replyAction("b")}}},
       {"b"}},
      {"rule without predicate never matches",
       {{"a", nullptr, {replyAction("a")}}, {"b", always(), {replyAction("b")}}},
       {"b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Reply can be dereferenced unchecked because the actions in this table all come from
    // replyAction.
    for (const auto& a : Evaluate(MessageContext{}, c.rules)) got.push_back(a.Reply->Content);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Evaluate, PredicatesSeeTheMessage) {
  std::vector<Rule> rules{
      {"dm", [](const MessageContext& m) { return m.IsDirectMsg; }, {replyAction("dm")}},
      {"weather", [](const MessageContext& m) { return m.Content.find("lluvia") != std::string::npos; },
       {replyAction("weather")}},
  };
  // Each message is chosen to hit at most one rule: dm lacks the word "lluvia", rain leaves
  // IsDirectMsg at its default, and other satisfies neither predicate.
  MessageContext dm{.Content = "hola", .IsDirectMsg = true};
  MessageContext rain{.Content = "va a haber lluvia?"};
  MessageContext other{.Content = "hola"};

  ASSERT_EQ(Evaluate(dm, rules).size(), 1u);
  EXPECT_EQ(Evaluate(dm, rules)[0].Reply->Content, "dm");
  ASSERT_EQ(Evaluate(rain, rules).size(), 1u);
  EXPECT_EQ(Evaluate(rain, rules)[0].Reply->Content, "weather");
  EXPECT_TRUE(Evaluate(other, rules).empty());
}

}  // namespace
}  // namespace pkg::decision
