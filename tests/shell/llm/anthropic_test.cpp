// NewAnthropicComplete against the fake Messages API over real HTTP: the body and headers
// sent, the answer read back, the error texts, and the key kept out of logs and errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/llm/anthropic_complete.h"
#include "shell/llm/from_config.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_anthropic.h"

namespace {

using json = nlohmann::json;
using pkg::llm::CompletionRequest;
using testsupport::FakeMessagesReply;
using testsupport::FakeToolUse;

constexpr char kKeyEnv[] = "LLM_TEST_ANTHROPIC_KEY";
constexpr char kKey[] = "sk-ant-test-secret-123";

class AnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  core::Result<pkg::llm::CompletionResponse> call(const CompletionRequest& req) {
    auto complete = shell::llm::NewAnthropicComplete(kKeyEnv, server.BaseURL(), logs.logger);
    return complete(core::Context::Background(), req);
  }

  testsupport::FakeAnthropic server;
  llm_test::LogCapture logs;
  llm_test::ScopedEnv key{kKeyEnv, kKey};
};

TEST_F(AnthropicTest, RequestBody) {
  struct Case {
    const char* name;
    CompletionRequest req;
    const char* want;
  };
  const std::string weather =
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
  const std::vector<Case> cases = {
      {"max_tokens 0 sends the default, empty system left out",
       {.Model = "claude-x", .Messages = {{"user", "hola"}}},
       R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"hola"}]})"},
      {"system prompt in system; system messages dropped",
       {.Model = "m", .Messages = {{"system", "no"}, {"user", "u"}}, .MaxTokens = 100,
        .SystemPrompt = "Eres útil."},
       R"({"model":"m","max_tokens":100,"system":"Eres útil.",
           "messages":[{"role":"user","content":"u"}]})"},
      {"assistant with calls, its tool results in one user message, other roles unchanged",
       {.Model = "m",
        .Messages = {{"user", "q"},
                     {"assistant", "ok", "", {{"toolu_1", "search", R"({"q":"x"})"},
                                              {"toolu_2", "clock", "{}"},
                                              {"toolu_3", "odd", "[1]"}}},
                     {"tool", "r1", "toolu_1"},
                     {"tool", "r2", "toolu_2"},
                     {"assistant", "plain"},
                     {"function", "f"}}},
       R"({"model":"m","max_tokens":4096,"messages":[
           {"role":"user","content":"q"},
           {"role":"assistant","content":[{"type":"text","text":"ok"},
              {"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"x"}},
              {"type":"tool_use","id":"toolu_2","name":"clock","input":{}},
              {"type":"tool_use","id":"toolu_3","name":"odd","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"r1"},
                                     {"type":"tool_result","tool_use_id":"toolu_2","content":"r2"}]},
           {"role":"assistant","content":"plain"},
           {"role":"function","content":"f"}]})"},
      {"results of two turns stay apart; a user text after results is its own message",
       {.Model = "m",
        .Messages = {{"assistant", "", "", {{"a", "clock", "{}"}}},
                     {"tool", "r1", "a"},
                     {"assistant", "", "", {{"b", "clock", "{}"}, {"c", "clock", "{}"}}},
                     {"tool", "r2", "b"},
                     {"tool", "r3", "c"},
                     {"user", "u"}}},
       R"({"model":"m","max_tokens":4096,"messages":[
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"clock","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r1"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"b","name":"clock","input":{}},
                                          {"type":"tool_use","id":"c","name":"clock","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"r2"},
                                     {"type":"tool_result","tool_use_id":"c","content":"r3"}]},
           {"role":"user","content":"u"}]})"},
      {"assistant with calls and no text has no text block",
       {.Model = "m", .Messages = {{"assistant", "", "", {{"t", "clock", "{}"}}}}},
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"t","name":"clock","input":{}}]}]})"},
      {"tools with their schemas unchanged",
       {.Model = "m", .Messages = {{"user", "x"}},
        .Tools = {{"get_weather", "Weather", weather}, {"none", "No schema", ""}}},
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"x"}],"tools":[
           {"name":"get_weather","description":"Weather","input_schema":
             {"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}},
           {"name":"none","description":"No schema","input_schema":{}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    auto res = call(c.req);
    ASSERT_TRUE(res) << res.error().Message();
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, json::parse(c.want)) << got[0].body;
    // Key order of the record: model, max_tokens, system, messages, tools.
    EXPECT_EQ(got[0].body.rfind(R"({"model":)", 0), 0u) << got[0].body;
  }
}

TEST_F(AnthropicTest, EndpointAndHeaders) {
  ASSERT_TRUE(call({.Model = "m", .Messages = {{"user", "hi"}}}));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/messages");
  EXPECT_EQ(got[0].Header("x-api-key"), kKey);
  EXPECT_EQ(got[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_FALSE(got[0].Streaming());
}

TEST_F(AnthropicTest, ResponseConversion) {
  FakeMessagesReply reply;
  reply.rawBody = R"({"id":"msg_1","type":"message","role":"assistant","content":[
      {"type":"text","text":"a"},{"type":"thinking","thinking":"hidden"},
      {"type":"tool_use","id":"toolu_9","name":"search","input":{"q":"x","n":2}},
      {"type":"text","text":"b"}],
      "stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":5}})";
  reply.contentType = "application/json";
  server.Enqueue(reply);
  auto res = call({.Model = "m", .Messages = {{"user", "q"}}, .Tools = {{"search", "", ""}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "ab");
  ASSERT_EQ(res->ToolCalls.size(), 1u);
  EXPECT_EQ(res->ToolCalls[0].ID, "toolu_9");
  EXPECT_EQ(res->ToolCalls[0].Name, "search");
  EXPECT_EQ(json::parse(res->ToolCalls[0].Arguments), json::parse(R"({"q":"x","n":2})"));
  EXPECT_EQ(res->FinishReason, "tool_use");
  EXPECT_EQ(res->Usage.InputTokens, 12);
  EXPECT_EQ(res->Usage.OutputTokens, 5);
  EXPECT_EQ(res->Usage.TotalTokens, 17);

  auto recs = logs.WithMsg("llm_response");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(llm_test::LogCapture::FieldKeys(recs[0]),
            (std::vector<std::string>{"provider", "model", "duration_ms", "tokens_used",
                                      "input_tokens", "output_tokens", "tool_calls",
                                      "finish_reason"}));
  EXPECT_EQ(recs[0]["provider"], "anthropic");
  EXPECT_EQ(recs[0]["tokens_used"], 17);
  EXPECT_EQ(recs[0]["tool_calls"], 1);
  auto reqs = logs.WithMsg("llm_request");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(llm_test::LogCapture::FieldKeys(reqs[0]),
            (std::vector<std::string>{"provider", "model", "messages", "tools"}));
}

TEST_F(AnthropicTest, Failures) {
  struct Case {
    const char* name;
    FakeMessagesReply reply;
    std::string wantErr;
    std::string wantLogKey;  // the llm_error record carries this key
  };
  const std::string doc429 =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  const std::vector<Case> cases = {
      {"status other than 200 carries the API's document",
       FakeMessagesReply::Raw(429, doc429, "application/json"),
       "anthropic error 429: " + doc429, "status"},
      {"an echoed key is redacted",
       FakeMessagesReply::Raw(401, std::string("invalid x-api-key ") + kKey),
       "anthropic error 401: invalid x-api-key [REDACTED]", "status"},
      {"a body that is not JSON",
       FakeMessagesReply::Raw(200, "<html>", "text/html"),
       "unmarshal response: not valid JSON", "err"},
      {"a body of the wrong shape",
       FakeMessagesReply::Raw(200, R"({"content":"text"})", "application/json"),
       "unmarshal response: content: expected an array", "err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm_test::LogCapture local;
    server.Enqueue(c.reply);
    auto complete = shell::llm::NewAnthropicComplete(kKeyEnv, server.BaseURL(), local.logger);
    auto res = complete(core::Context::Background(), {.Model = "m", .Messages = {{"user", "x"}}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.wantErr);
    auto errs = local.WithMsg("llm_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["level"], "ERROR");
    EXPECT_EQ(llm_test::LogCapture::FieldKeys(errs[0]),
              (std::vector<std::string>{"provider", "duration_ms", c.wantLogKey}));
    EXPECT_EQ(local.sink->Text().find(kKey), std::string::npos);
  }
}

TEST_F(AnthropicTest, MissingKeySendsAndLogsNothing) {
  for (const auto& value : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    llm_test::ScopedEnv unset(kKeyEnv, value);
    server.ClearRequests();
    llm_test::LogCapture local;
    auto complete = shell::llm::NewAnthropicComplete(kKeyEnv, server.BaseURL(), local.logger);
    auto res = complete(core::Context::Background(), {.Model = "m", .Messages = {{"user", "x"}}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), std::string("env var ") + kKeyEnv + " is not set");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(local.sink->Lines().empty());
  }
}

TEST_F(AnthropicTest, TransportFailureAndCancel) {
  // A port nobody listens on: the server is stopped after learning its port.
  const std::string base = server.BaseURL();
  server.Stop();
  auto complete = shell::llm::NewAnthropicComplete(kKeyEnv, base, logs.logger);
  auto res = complete(core::Context::Background(), {.Model = "m"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("anthropic request: ", 0), 0u) << res.error().Message();
  EXPECT_EQ(res.error().Message().find(kKey), std::string::npos);
  EXPECT_EQ(logs.sink->Text().find(kKey), std::string::npos);

  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto res2 = complete(cancelled, {.Model = "m"});
  ASSERT_FALSE(res2);
  EXPECT_TRUE(res2.error().Is(core::ErrorKind::Cancelled)) << res2.error().Message();
}

TEST_F(AnthropicTest, FromConfigDefaultsAndBaseURL) {
  // base_url set: requests go there, with the section's key variable.
  auto fn = shell::llm::FromConfig(
      {.provider = "anthropic", .model = "claude", .api_key_env = kKeyEnv,
       .base_url = server.BaseURL() + "/"},
      logs.logger);
  ASSERT_TRUE(fn);
  auto res = (*fn)(core::Context::Background(), {.Model = "claude", .Messages = {{"user", "hola"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "eco: hola");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/v1/messages");
  EXPECT_EQ(std::string(shell::llm::kAnthropicDefaultBaseURL), "https://api.anthropic.com/v1");
}

}  // namespace
