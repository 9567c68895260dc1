// The fake model server as the local demo and end-to-end tests use it: the deterministic
// local model in process, and the standalone program with a script.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/http.h"
#include "core/subprocess.h"
#include "shell/llm/openai_complete.h"
#include "tests/support/fake_openai.h"

namespace {

using pkg::llm::CompletionRequest;
using pkg::llm::Message;

// Drives the fake model server in two ways: in process, through a client built on its base URL,
// and as a separate program fed a YAML script. The in-process test follows one tool round trip,
// where each request extends the message list of the one before. The program tests write a script,
// start the binary and, for a good script, talk to the URL it prints. Both ways end by reading
// back recorded requests, so order and count of calls matter.
const pkg::llm::ToolSpec kClock{"current_time", "Returns the current time", R"({"type":"object"})"};

TEST(LocalModel, AnswersAndCallsTheClock) {
  testsupport::FakeOpenAI server;
  ASSERT_TRUE(server.Start());
  auto complete = shell::llm::NewOpenAIComplete("", server.BaseURL(), core::Logger::Discard());
  const auto ctx = core::Context::Background();

  auto hello = complete(ctx, {.Model = "local", .Messages = {{"user", "Hola, ¿cómo estás?"}}});
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->Content, "¡Hola! Soy el modelo local de prueba. Me escribiste: «Hola, ¿cómo estás?»");
  EXPECT_EQ(hello->FinishReason, "stop");
  EXPECT_GT(hello->Usage.TotalTokens, 0);

  // Without the clock on offer the question gets a plain answer.
  auto noTool = complete(ctx, {.Model = "local", .Messages = {{"user", "¿Qué hora es?"}}});
  ASSERT_TRUE(noTool);
  EXPECT_TRUE(noTool->ToolCalls.empty());

  // Kept in a variable because the same request grows below: the question, then the assistant turn
  // with its call, then the tool result.
  CompletionRequest ask{.Model = "local", .Messages = {{"user", "¿Qué hora es?"}}, .Tools = {kClock}};
  auto call = complete(ctx, ask);
  ASSERT_TRUE(call) << call.error().Message();
  // Fatal, because the lines below index the first call.
  ASSERT_EQ(call->ToolCalls.size(), 1u);
  EXPECT_EQ(call->ToolCalls[0].Name, "current_time");
  EXPECT_EQ(call->ToolCalls[0].Arguments, "{}");
  EXPECT_FALSE(call->ToolCalls[0].ID.empty());
  EXPECT_EQ(call->FinishReason, "tool_calls");

  // The call goes back exactly as received, so its generated ID reaches the server in both the
  // assistant turn and the tool result.
  ask.Messages.push_back({"assistant", "", "", call->ToolCalls});
  ask.Messages.push_back({"tool", "Current time: 2025-03-01T10:00:00Z\nTimezone: UTC",
                          call->ToolCalls[0].ID});
  // The clock is still on offer here, yet the trailing tool message makes the model answer in
  // text. It quotes only the timestamp from that message, not the timezone line.
  auto answer = complete(ctx, ask);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Content, "Según mi reloj, ahora es 2025-03-01T10:00:00Z.");

  // The server saw the tool round trip as the API carries it.
  const auto requests = server.ChatRequests();
  // A reference into the local copy of the requests, which has to outlive it. The last request
  // holds three messages: user, assistant, tool.
  const auto& last = requests.back().json["messages"];
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[1]["tool_calls"][0]["id"], call->ToolCalls[0].ID);
  EXPECT_EQ(last[2]["role"], "tool");
  EXPECT_EQ(last[2]["tool_call_id"], call->ToolCalls[0].ID);
}

// Gives each test a scratch directory for its script. The process id in the name keeps parallel
// runs of the binary apart, and removal in TearDown lets tests of one process reuse the same path.
class FakeModelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("fake-model-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string writeFile(const std::string& name, const std::string& text) {
    auto path = (dir / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the child
    // process finds the whole text when it opens the path.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir;
};

TEST_F(FakeModelProgram, ServesAScript) {
  // Two queued replies and one rule. The first question below contains "clima" as well, which is
  // what shows the queue winning over the rule.
  const std::string script = writeFile("script.yaml", R"(
replies:
  - content: "primera respuesta"
    usage: {prompt_tokens: 5, completion_tokens: 2, total_tokens: 7}
  - status: 500
    error: "scripted failure"
rules:
  - match: clima
    reply:
      tool_calls:
        - {id: call_w, name: get_weather, arguments: '{"city":"Madrid"}'}
)");
  core::SubprocessOptions opts;
  opts.argv = {FAKE_MODEL_SERVER_BIN, "--script", script};
  // The program announces its address on stdout, so the test needs that stream as a pipe.
  opts.stdout_mode = core::OutputMode::Pipe;
  auto child = core::Subprocess::Start(opts);
  ASSERT_TRUE(child) << child.error().Message();
  // One 20-second deadline covers everything that follows, from reading the URL to waiting for the
  // exit.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto line = (*child)->ReadLine(ctx, core::Subprocess::Stream::Stdout);
  // Two checks in one: the read succeeded, and it produced a line. That is why the next line
  // dereferences twice.
  ASSERT_TRUE(line && *line) << "no base URL printed";
  const std::string base = **line;
  // A prefix test: rfind limited to position 0. Passing it also guarantees enough characters for
  // the substr below.
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  ASSERT_EQ(base.substr(base.size() - 3), "/v1");

  auto complete = shell::llm::NewOpenAIComplete("", base, core::Logger::Discard());
  auto first = complete(ctx, {.Model = "m", .Messages = {{"user", "¿qué tal el clima?"}}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Content, "primera respuesta");  // the queue comes before rules
  EXPECT_EQ(first->Usage.TotalTokens, 7);
  auto second = complete(ctx, {.Model = "m", .Messages = {{"user", "hola"}}});
  // The scripted 500 comes back as an error value carrying both the status and the script's
  // message.
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("status 500"), std::string::npos);
  EXPECT_NE(second.error().Message().find("scripted failure"), std::string::npos);
  for (int i = 0; i < 2; ++i) {  // rules answer every time
    auto weather = complete(ctx, {.Model = "m", .Messages = {{"user", "¿y el clima mañana?"}}});
    ASSERT_TRUE(weather) << weather.error().Message();
    ASSERT_EQ(weather->ToolCalls.size(), 1u);
    EXPECT_EQ(weather->ToolCalls[0], (pkg::llm::ToolCall{"call_w", "get_weather", R"({"city":"Madrid"})"}));
  }
  // The queue is used up and "adiós" matches no rule, so the reply comes from the built-in model,
  // which quotes the user's text.
  auto fallback = complete(ctx, {.Model = "m", .Messages = {{"user", "adiós"}}});
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->Content.find("«adiós»"), std::string::npos);

  // The control surface lists what the program received.
  core::HttpRequest get;
  // The control path sits beside /v1, not under it, so the three-character suffix is cut off
  // first.
  get.url = base.substr(0, base.size() - 3) + "/_fake/requests";
  auto recorded = core::HttpClient::Shared().Do(ctx, get);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  auto list = nlohmann::json::parse(recorded->body);
  // Two queued replies, two rule replies and one fallback make five, so the failed call was sent
  // only once. Index 4 is the latest.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["body"]["messages"][0]["content"], "adiós");

  ASSERT_TRUE((*child)->Kill(SIGTERM));
  auto status = (*child)->Wait(ctx);
  ASSERT_TRUE(status);
  // An exit code of 0 means the program handles SIGTERM and shuts down in order.
  EXPECT_EQ(status->exit_code, 0);
}

// The status is a list where a single number belongs, so the program has to stop with code 1. The
// message names the faulty entry by its zero-based position, replies[0].
TEST_F(FakeModelProgram, RejectsABadScript) {
  const std::string script = writeFile("bad.yaml", "replies:\n  - status: [1, 2]\n");
  core::SubprocessOptions opts;
  opts.argv = {FAKE_MODEL_SERVER_BIN, "--script", script};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto run = core::Run(ctx, opts);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ExitCode(), 1);
  EXPECT_NE(run->stderr_text.find("replies[0]"), std::string::npos) << run->stderr_text;
}

}  // namespace
