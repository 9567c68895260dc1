// An agent on the Anthropic Messages provider, through the real launcher binary: the test
// homeserver and the fake Messages API run in this process. The model calls the clock tool
// and then answers with its result; the key stays out of the agent's log.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeMessagesReply;

constexpr const char* kClaudeAgent = "claude-bot";
constexpr const char* kClaudeAgentUser = "@claude-bot:localhost";
constexpr const char* kAnthropicKey = "sk-ant-e2e-secret-key";

TEST(AnthropicE2E, AgentAnswersThroughTheMessagesAPIWithATool) {
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kClaudeAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();

  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());
  model.Enqueue(FakeMessagesReply::ToolUse({{"toolu_e2e", "current_time", json::object()}},
                                           "Miro el reloj."));

  e2e::WorkDir work{"anthropic-e2e"};
  work.WriteAgent(kClaudeAgent,
                  e2e::AgentSection(kClaudeAgent, "Claude Bot", "agent",
                                    "  description: Eres un asistente.\n") +
                      e2e::ModelSection("anthropic", "claude-test", model.BaseURL(),
                                        "E2E_ANTHROPIC_KEY",
                                        "    max_tokens: 256\n"
                                        "  tool_use:\n    enabled: true\n    max_iterations: 3\n") +
                      e2e::MatrixSection(kClaudeAgent));

  hs.ClearRequests();
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(
      work, hs,
      {.env = e2e::WithTokens({std::string("E2E_ANTHROPIC_KEY=") + kAnthropicKey}, tokens, {kClaudeAgent}),
       .captureStderr = false}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, kClaudeAgent, 30s)) << work.LogOf(kClaudeAgent);

  auto sent = hs.SendText(*dm, "alice", "¿qué hora es?");
  ASSERT_TRUE(sent.has_value());
  auto answer = e2e::WaitAnswer(hs, *dm, kClaudeAgentUser, *sent, 30s);
  ASSERT_TRUE(answer.has_value()) << work.LogOf(kClaudeAgent);
  EXPECT_EQ(answer->Body().rfind("Resultado de la herramienta: Current time: ", 0), 0u)
      << answer->Body();

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.Header("x-api-key"), kAnthropicKey);
    EXPECT_EQ(r.json["model"], "claude-test");
    EXPECT_EQ(r.json["max_tokens"], 256);
    EXPECT_EQ(r.json["system"].get<std::string>().rfind("Eres un asistente.", 0), 0u);
  }
  // The second call carries the tool's answer to the model's call.
  const auto& msgs = reqs[1].json["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 2]["content"][1]["type"], "tool_use");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"][1]["name"], "current_time");
  EXPECT_EQ(msgs.back()["content"][0]["tool_use_id"], "toolu_e2e");

  // The log line of the second answer may reach the file just after the reply reaches the room.
  EXPECT_TRUE(testutil::WaitUntil([&] { return e2e::CountMsg(work.LogOf(kClaudeAgent), "llm_response") >= 2; }, 10s))
      << work.LogOf(kClaudeAgent);
  const std::string log = work.LogOf(kClaudeAgent);
  EXPECT_NE(log.find("\"provider\":\"anthropic\""), std::string::npos);
  EXPECT_EQ(log.find(kAnthropicKey), std::string::npos);

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
}

}  // namespace
