// Tool names the model APIs refuse ("fs.read") are offered in an accepted form and the
// model's calls come back under the real names, in both HTTP providers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/llm/anthropic_complete.h"
#include "shell/llm/openai_complete.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/fake_openai.h"

namespace {

using json = nlohmann::json;
using pkg::llm::CompletionRequest;

// The history holds an earlier fs.list call and its result, tied together by "call_0", so renaming
// has to reach past messages as well as the tool list. Two tool names contain a dot; current_time
// is already acceptable and must go through unchanged.
const CompletionRequest kRequest{
    .Model = "m",
    .Messages = {{"user", "lee el fichero"},
                 {"assistant", "", "", {{"call_0", "fs.list", R"({"dir":"/"})"}}},
                 {"tool", "[]", "call_0"}},
    .Tools = {{"fs.read", "Read a file", ""}, {"fs.list", "List a dir", ""},
              {"current_time", "Clock", ""}}};

// What each provider offered, what it sent for the earlier call, and what it returned.
struct Seen {
  std::vector<std::string> offered;
  std::string historyCallName;
  std::vector<std::string> returnedNames;
};

TEST(ToolNamesWire, OpenAI) {
  testsupport::FakeOpenAI server;
  ASSERT_TRUE(server.Start());
  // The scripted model answers with names it was offered, plus "made.up", which matches no tool in
  // the request.
  server.Enqueue(testsupport::FakeChatReply::Calls(
      {{"c1", "fs_read", R"({"path":"/etc/hostname"})"}, {"c2", "current_time", "{}"},
       {"c3", "made.up", "{}"}}));
  llm_test::LogCapture logs;
  auto res = shell::llm::NewOpenAIComplete("", server.BaseURL(), logs.logger)(
      core::Context::Background(), kRequest);
  ASSERT_TRUE(res) << res.error().Message();
  auto sent = server.ChatRequests().at(0).json;
  std::vector<std::string> offered;
  for (const auto& t : sent["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"fs_read", "fs_list", "current_time"}));
  // Index 1 is the assistant turn, as kRequest has no system prompt to come before it. Its old
  // call must carry the same changed name as the tool list.
  EXPECT_EQ(sent["messages"][1]["tool_calls"][0]["function"]["name"], "fs_list");
  ASSERT_EQ(res->ToolCalls.size(), 3u);
  // fs_read has to be turned back, so that the caller can look the tool up under the name it gave.
  EXPECT_EQ(res->ToolCalls[0].Name, "fs.read");
  EXPECT_EQ(res->ToolCalls[1].Name, "current_time");
  EXPECT_EQ(res->ToolCalls[2].Name, "made.up");  // no such tool: passed on as it came
}

TEST(ToolNamesWire, Anthropic) {
  testsupport::FakeAnthropic server;
  ASSERT_TRUE(server.Start());
  // Inputs are JSON objects here, where the OpenAI replies above carry arguments as JSON text.
  server.Enqueue(testsupport::FakeMessagesReply::ToolUse(
      {{"t1", "fs_read", json{{"path", "/etc/hostname"}}}, {"t2", "current_time", json::object()}}));
  llm_test::ScopedEnv key("LLM_TEST_WIRE_KEY", "sk-wire");
  llm_test::LogCapture logs;
  auto res = shell::llm::NewAnthropicComplete("LLM_TEST_WIRE_KEY", server.BaseURL(), logs.logger)(
      core::Context::Background(), kRequest);
  ASSERT_TRUE(res) << res.error().Message();
  auto sent = server.Requests().at(0);
  EXPECT_EQ(sent.ToolNames(), (std::vector<std::string>{"fs_read", "fs_list", "current_time"}));
  // The assistant turn's text is empty, so the tool call is expected as the first content block,
  // with nothing ahead of it.
  EXPECT_EQ(sent.json["messages"][1]["content"][0]["name"], "fs_list");
  ASSERT_EQ(res->ToolCalls.size(), 2u);
  EXPECT_EQ(res->ToolCalls[0].Name, "fs.read");
  EXPECT_EQ(res->ToolCalls[1].Name, "current_time");
}

}  // namespace
