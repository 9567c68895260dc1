// What NewOpenAIComplete sends: the chat-completions body and headers, as the fake server
// received them over real HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/llm/openai_complete.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_openai.h"

namespace {

using json = nlohmann::json;
using pkg::llm::CompletionRequest;
using pkg::llm::Message;
using pkg::llm::ToolCall;
using pkg::llm::ToolSpec;

// Checks the exact HTTP request the client produces for a completion request, by sending it to a
// fake server and inspecting what arrived. The fixture owns the server, a log capture and a scoped
// key variable. Its send helper clears old requests, queues a reply, makes one call and returns
// the single recorded request. Most tests compare that result with expected JSON, headers or path,
// and the last one reads the log written along the way.
class OpenAIRequestTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that never started.
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // Sends req and returns the one request the server recorded.
  testsupport::FakeChatRequest send(const CompletionRequest& req) {
    // Needed because the table test calls this helper repeatedly on one server, and the count
    // below expects exactly one request.
    server.ClearRequests();
    server.Enqueue(testsupport::FakeChatReply::Text("ok"));
    // The client is given the name of the variable, not the key itself.
    auto complete = shell::llm::NewOpenAIComplete("LLM_TEST_REQ_KEY", server.BaseURL(),
                                                  logs.logger);
    auto res = complete(core::Context::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    auto got = server.ChatRequests();
    EXPECT_EQ(got.size(), 1u);
    // With nothing recorded, an empty request is returned, so the caller's checks fail normally
    // where front() on an empty vector would be undefined.
    return got.empty() ? testsupport::FakeChatRequest{} : got.front();
  }

  testsupport::FakeOpenAI server;
  llm_test::LogCapture logs;
  // Set for the whole test and restored when the fixture is destroyed.
  llm_test::ScopedEnv key{"LLM_TEST_REQ_KEY", "sk-test-key"};
};

// Each case pairs a request with the complete body expected for it, so a member that should be
// left out is checked as well as those that should be there.
TEST_F(OpenAIRequestTest, BodyMapping) {
  struct Case {
    const char* name;
    CompletionRequest req;
    const char* want;  // the whole body
  };
  // The schema is held as text but must arrive as a nested JSON object, not as a quoted string.
  ToolSpec weather{"get_weather", "Weather for a city",
                   R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"};
  // Shows that one bad schema does not fail the call: the tool is still sent, with empty
  // parameters.
  ToolSpec broken{"broken", "Schema text that is not JSON", "{not json"};

  const std::vector<Case> cases = {
      {"no system prompt, zero limits left out",
       {.Model = "m1", .Messages = {{"user", "hola"}}},
       R"({"model":"m1","messages":[{"role":"user","content":"hola"}]})"},
      {"system prompt goes first",
       {.Model = "m1", .Messages = {{"user", "hola"}}, .SystemPrompt = "Eres útil."},
       R"({"model":"m1","messages":[{"role":"system","content":"Eres útil."},
                                   {"role":"user","content":"hola"}]})"},
      {"roles: tool, system and assistant kept, anything else is user",
       {.Model = "m1",
        .Messages = {{"function", "f"}, {"", "e"}, {"system", "s"}, {"assistant", "a"},
                     {"tool", "out", "call_1"}, {"USER", "u"}}},
       R"({"model":"m1","messages":[{"role":"user","content":"f"},{"role":"user","content":"e"},
           {"role":"system","content":"s"},{"role":"assistant","content":"a"},
           {"role":"tool","content":"out","tool_call_id":"call_1"},
           {"role":"user","content":"u"}]})"},
      {"tool calls sent only for assistant messages",
       {.Model = "m1",
        .Messages = {{"user", "q", "", {{"x", "dropped", "{}"}}},
                     {"assistant", "", "",
                      {{"call_a", "current_time", "{}"},
                       {"call_b", "get_weather", R"({"city":"Madrid"})"}}},
                     {"tool", "12:00", "call_a"}}},
       R"({"model":"m1","messages":[{"role":"user","content":"q"},
           {"role":"assistant","content":"","tool_calls":[
              {"id":"call_a","type":"function","function":{"name":"current_time","arguments":"{}"}},
              {"id":"call_b","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Madrid\"}"}}]},
           {"role":"tool","content":"12:00","tool_call_id":"call_a"}]})"},
      {"limits and tools; an unreadable schema becomes {}",
       {.Model = "m2",
        .Messages = {{"user", "x"}},
        .Tools = {weather, broken},
        .MaxTokens = 256,
        .Temperature = 0.7},
       R"({"model":"m2","messages":[{"role":"user","content":"x"}],"max_tokens":256,
           "temperature":0.7,"tools":[
             {"type":"function","function":{"name":"get_weather","description":"Weather for a city",
               "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}},
             {"type":"function","function":{"name":"broken","description":"Schema text that is not JSON",
               "parameters":{}}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.req);
    // Compares parsed values, so spacing and member order do not matter, while an extra or missing
    // member fails. Array order does count, which fixes the sequence of messages and tools. The
    // raw body is printed on a mismatch.
    EXPECT_EQ(got.json, json::parse(c.want)) << got.body;
  }
}

// Looks at the raw text for the temperature, because the digits matter: 0.7 held as a 32-bit float
// and widened to double would print as 0.699999988079071.
TEST_F(OpenAIRequestTest, EndpointHeadersAndFloatTemperature) {
  auto got = send({.Model = "m", .Messages = {{"user", "hi"}}, .Temperature = 0.7});
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The 32-bit float goes out with its shortest digits.
  EXPECT_NE(got.body.find(R"("temperature":0.7)"), std::string::npos) << got.body;
  // A search of the whole body, so the model name and message used here must not contain this
  // word.
  EXPECT_EQ(got.body.find("stream"), std::string::npos) << got.body;
}

// Builds its own client because the send helper passes the base URL unchanged. Plain joining would
// give a double slash before "chat", which the exact path comparison would catch.
TEST_F(OpenAIRequestTest, TrailingSlashOfBaseURLIsIgnored) {
  server.Enqueue(testsupport::FakeChatReply::Text("ok"));
  auto complete =
      shell::llm::NewOpenAIComplete("LLM_TEST_REQ_KEY", server.BaseURL() + "/", logs.logger);
  ASSERT_TRUE(complete(core::Context::Background(), {.Model = "m"}));
  ASSERT_EQ(server.ChatRequests().size(), 1u);
  EXPECT_EQ(server.ChatRequests()[0].path, "/v1/chat/completions");
}

TEST_F(OpenAIRequestTest, RequestLogCountsMessagesWithoutSystemPrompt) {
  // Only the log matters here, so the returned request is dropped. The helper still checks that
  // the call succeeded.
  send({.Model = "gpt-x",
        .Messages = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}},
        .Tools = {{"t1", "", ""}, {"t2", "", ""}},
        .SystemPrompt = "sys"});
  auto recs = logs.WithMsg("llm_request");
  ASSERT_EQ(recs.size(), 1u);
  // The keys are compared in the order they were written, so reordering the log fields fails this
  // too.
  EXPECT_EQ(llm_test::LogCapture::FieldKeys(recs[0]),
            (std::vector<std::string>{"provider", "model", "messages", "tools"}));
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["provider"], "openai");
  EXPECT_EQ(recs[0]["model"], "gpt-x");
  // Three entries in the list; the system prompt goes out as a fourth message but is not counted.
  EXPECT_EQ(recs[0]["messages"], 3);
  EXPECT_EQ(recs[0]["tools"], 2);
  // Searches everything captured, at debug level and up, so the key may not appear in any record
  // of this call.
  EXPECT_EQ(logs.sink->Text().find("sk-test-key"), std::string::npos);
}

}  // namespace
