// How NewOpenAIComplete reads answers and reports failures, against the fake server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/task_group.h"
#include "shell/llm/openai_complete.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_openai.h"

namespace {

using pkg::llm::CompletionRequest;
using pkg::llm::CompletionResponse;
using pkg::llm::ToolCall;
using testsupport::FakeChatReply;

// Each test gets its own server, log capture and key from this fixture. A failed ASSERT in SetUp
// makes gtest skip the test body, so the tests can rely on a running server.
class OpenAIResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // Queues the reply before the request goes out, since the server answers from its queue, then
  // builds a new completion function and runs one fixed request through it. Logs go to whatever
  // logs.logger is at that moment, so a test that swaps the logger must do so before calling.
  core::Result<CompletionResponse> call(FakeChatReply reply,
                                        const core::Context& ctx = core::Context::Background()) {
    server.Enqueue(std::move(reply));
    auto complete =
        shell::llm::NewOpenAIComplete("LLM_TEST_RESP_KEY", server.BaseURL(), logs.logger);
    return complete(ctx, CompletionRequest{.Model = "m-1", .Messages = {{"user", "hola"}}});
  }

  testsupport::FakeOpenAI server;
  llm_test::LogCapture logs;
  // The variable name must match the one passed to NewOpenAIComplete in these tests, and the
  // redaction test searches messages and logs for this exact value.
  llm_test::ScopedEnv key{"LLM_TEST_RESP_KEY", "sk-resp-secret"};
};

TEST_F(OpenAIResponseTest, ResponseMapping) {
  struct Case {
    const char* name;
    FakeChatReply reply;
    CompletionResponse want;
  };
  // Both helpers take the reply by value and return the changed copy, so they can be nested around
  // a factory call, as the "length" case does.
  auto withUsage = [](FakeChatReply r, int in, int out, int total) {
    r.usage = testsupport::FakeUsage{in, out, total};
    return r;
  };
  auto withFinish = [](FakeChatReply r, std::string finish) {
    r.finishReason = std::move(finish);
    return r;
  };
  const std::vector<Case> cases = {
      {"text with usage", withUsage(FakeChatReply::Text("¡Hola!"), 12, 3, 15),
       {"¡Hola!", {}, {12, 3, 15}, "stop"}},
      {"tool calls in order, content null",
       withUsage(FakeChatReply::Calls({{"call_a", "current_time", "{}"},
                                       {"call_b", "get_weather", R"({"city":"Madrid"})"}}),
                 20, 9, 29),
       {"",
        {{"call_a", "current_time", "{}"}, {"call_b", "get_weather", R"({"city":"Madrid"})"}},
        {20, 9, 29},
        "tool_calls"}},
      {"finish reason exactly as reported",
       withUsage(withFinish(FakeChatReply::Text("cut"), "length"), 1, 1, 2),
       {"cut", {}, {1, 1, 2}, "length"}},
      {"first of several choices; nulls read as empty, odd token counts as 0",
       FakeChatReply::Raw(200,
                          R"({"choices":[{"index":0,"message":{"role":"assistant","content":null},
                                "finish_reason":null},
                               {"index":1,"message":{"role":"assistant","content":"second"},
                                "finish_reason":"stop"}],
                              "usage":{"prompt_tokens":4.0,"completion_tokens":"x",
                                       "total_tokens":1e30}})",
                          "application/json"),
       {"", {}, {4, 0, 0}, ""}},
      {"no usage at all", FakeChatReply::Raw(200, R"({"choices":[{"message":{"content":"a"}}]})",
                                             "application/json"),
       {"a", {}, {0, 0, 0}, ""}},
      {"arguments sent as an object are kept as JSON text",
       FakeChatReply::Raw(200,
                          R"({"choices":[{"message":{"role":"assistant","tool_calls":[
                                {"id":"c1","type":"function",
                                 "function":{"name":"f","arguments":{"a":1}}}]},
                                "finish_reason":"tool_calls"}],
                              "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                          "application/json"),
       {"", {{"c1", "f", R"({"a":1})"}}, {1, 2, 3}, "tool_calls"}},
      {"invalid UTF-8 and a lone surrogate become U+FFFD",
       FakeChatReply::Raw(200, "{\"choices\":[{\"message\":{\"content\":\"a\xC3(b \\udc00\"}}]}",
                          "application/json"),
       {"a\xEF\xBF\xBD(b \xEF\xBF\xBD", {}, {0, 0, 0}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.reply);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Content, c.want.Content);
    EXPECT_EQ(res->ToolCalls, c.want.ToolCalls);
    EXPECT_EQ(res->Usage, c.want.Usage);
    EXPECT_EQ(res->FinishReason, c.want.FinishReason);
  }
}

// A success must leave one INFO record and no llm_error. The usage 7, 4, 11 shows which count goes
// where: the total in tokens_used, prompt tokens in input_tokens and completion tokens in
// output_tokens.
TEST_F(OpenAIResponseTest, ResponseLogRecord) {
  auto r = FakeChatReply::Calls({{"c1", "current_time", "{}"}});
  r.usage = testsupport::FakeUsage{7, 4, 11};
  ASSERT_TRUE(call(r));
  auto recs = logs.WithMsg("llm_response");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(llm_test::LogCapture::FieldKeys(recs[0]),
            (std::vector<std::string>{"provider", "model", "duration_ms", "tokens_used",
                                      "input_tokens", "output_tokens", "tool_calls",
                                      "finish_reason"}));
  EXPECT_EQ(recs[0]["provider"], "openai");
  EXPECT_EQ(recs[0]["model"], "m-1");
  EXPECT_EQ(recs[0]["tokens_used"], 11);
  EXPECT_EQ(recs[0]["input_tokens"], 7);
  EXPECT_EQ(recs[0]["output_tokens"], 4);
  EXPECT_EQ(recs[0]["tool_calls"], 1);
  EXPECT_EQ(recs[0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(logs.WithMsg("llm_error").empty());
}

// An HTTP 200 whose body can't be used is a failure just as an error status is: each case must
// return an error, log one llm_error and log no llm_response.
TEST_F(OpenAIResponseTest, FailedAnswers) {
  struct Case {
    const char* name;
    FakeChatReply reply;
    std::string wantErrPrefix;  // of the returned error
    // The logged text lacks the leading "openai completion: " or "openai: " of the returned error;
    // a returned "openai completion: status 503" is logged as "status 503".
    std::string wantLoggedErrPrefix;
  };
  // Bodies are quoted in the error after trimming, so "  slow down\n" shows as "slow down". The
  // nesting case has 100000 opening brackets matched by as many closing ones and a usable content
  // field, so depth is the sole reason to refuse it.
  const std::vector<Case> cases = {
      {"no choices", FakeChatReply::NoChoices(), "openai: empty choices", "empty choices"},
      {"choices null", FakeChatReply::Raw(200, R"({"choices":null})", "application/json"),
       "openai: empty choices", "empty choices"},
      {"not JSON", FakeChatReply::Raw(200, "<html>gateway</html>", "text/html"),
       "openai completion: decode response: not valid JSON: <html>gateway</html>",
       "decode response: not valid JSON"},
      {"empty body", FakeChatReply::Raw(200, "", "application/json"),
       "openai completion: decode response: not valid JSON: (empty body)", "decode response"},
      {"wrong member type",
       FakeChatReply::Raw(200, R"({"choices":[{"message":{"content":5}}]})", "application/json"),
       "openai completion: decode response: choices[0].message.content: expected a string",
       "decode response: choices[0].message.content"},
      {"HTTP 500 with the API's error document", FakeChatReply::Error(500, "The server is on fire"),
       R"(openai completion: status 500: {"error":{"message":"The server is on fire")",
       "status 500: "},
      {"HTTP 429 with a plain body", FakeChatReply::Raw(429, "  slow down\n"),
       "openai completion: status 429: slow down", "status 429"},
      {"HTTP 503 with no body", FakeChatReply::Raw(503, ""), "openai completion: status 503",
       "status 503"},
      {"nested far too deep",
       FakeChatReply::Raw(200,
                          R"({"choices":[{"message":{"content":"x","odd":)" +
                              std::string(100000, '[') + std::string(100000, ']') + "}}]}",
                          "application/json"),
       "openai completion: decode response: JSON nested deeper than 64 levels",
       "decode response: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case keeps the count of one llm_error below from including earlier cases.
    // The logger has to be rebuilt with it, since the old one still writes to the old sink.
    logs.sink = std::make_shared<core::MemoryLogSink>();
    logs.logger = core::Logger::JSON(logs.sink, core::LogLevel::Debug);
    auto res = call(c.reply);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message().substr(0, c.wantErrPrefix.size()), c.wantErrPrefix)
        << res.error().Message();
    auto errs = logs.WithMsg("llm_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["level"], "ERROR");
    EXPECT_EQ(llm_test::LogCapture::FieldKeys(errs[0]),
              (std::vector<std::string>{"provider", "duration_ms", "err"}));
    EXPECT_EQ(errs[0]["err"].get<std::string>().substr(0, c.wantLoggedErrPrefix.size()),
              c.wantLoggedErrPrefix);
    EXPECT_TRUE(logs.WithMsg("llm_response").empty());
  }
}

TEST_F(OpenAIResponseTest, LongErrorBodyIsCutAndTheKeyNeverShows) {
  // The key stands within the first 44 of 4044 characters, ahead of where the text is cut, so its
  // absence below must come from redaction and not from shortening.
  std::string body = "Incorrect API key provided: sk-resp-secret. " + std::string(4000, 'x');
  auto res = call(FakeChatReply::Raw(401, body));
  ASSERT_FALSE(res);
  const std::string& msg = res.error().Message();
  EXPECT_EQ(msg.find("sk-resp-secret"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Incorrect API key provided: [REDACTED]."), std::string::npos) << msg;
  EXPECT_LT(msg.size(), 700u);
  EXPECT_EQ(msg.substr(msg.size() - 3), "...");
  EXPECT_EQ(logs.sink->Text().find("sk-resp-secret"), std::string::npos);
}

TEST_F(OpenAIResponseTest, UnreachableServerIsATransportError) {
  // Read while the server still runs. After Stop the request is expected to fail without any HTTP
  // status, which is what makes it a transport error.
  const int port = server.Port();
  server.Stop();
  auto complete = shell::llm::NewOpenAIComplete(
      "LLM_TEST_RESP_KEY", "http://127.0.0.1:" + std::to_string(port) + "/v1", logs.logger);
  auto res = complete(core::Context::Background(), {.Model = "m"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("openai completion: POST http://127.0.0.1:", 0), 0u)
      << res.error().Message();
  EXPECT_TRUE(res.error().Is(core::ErrorKind::Unavailable)) << res.error().Message();
  EXPECT_EQ(logs.WithMsg("llm_error").size(), 1u);
}

TEST_F(OpenAIResponseTest, CancelledContextAbortsPromptly) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::TaskGroup tasks;
  std::chrono::steady_clock::time_point cancelledAt;
  // Waits until the request has reached the server, so the cancel hits a call in progress and not
  // one yet to start. The init-capture gives the task its own copy of cancel, which is a
  // structured binding.
  tasks.Go([&, cancel = cancel] {
    server.WaitForChatRequests(1, std::chrono::seconds(10));
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  // The reply is held back 30 seconds, so a return within the 2-second limit below can't come from
  // the answer arriving.
  auto res = call(FakeChatReply::Text("too late").After(std::chrono::seconds(30)), ctx);
  const auto returnedAt = std::chrono::steady_clock::now();
  // cancelledAt is written by the task, so it may be read only after this wait; returnedAt is
  // taken earlier to keep the wait out of the measurement.
  tasks.Wait();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ErrorKind::Cancelled)) << res.error().Message();
  EXPECT_EQ(res.error().Message().rfind("openai completion: ", 0), 0u);
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(2));
  EXPECT_EQ(logs.WithMsg("llm_error").size(), 1u);
}

}  // namespace
