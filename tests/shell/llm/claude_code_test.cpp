// The Claude Code provider: its arguments, prompt and event parsing; its failure handling
// with a stand-in script; and the real `claude` program against the fake Messages API, in
// both output modes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "config/secret_env.h"
#include "shell/llm/claude_code.h"
#include "shell/llm/from_config.h"
#include "tests/common/process_count.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_anthropic.h"

namespace {

using namespace std::chrono_literals;
using config::ClaudeCodeCfg;
using json = nlohmann::json;
using pkg::llm::StreamEvent;
using shell::llm::BuildClaudeArgs;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClaudeCodeArgs, Order) {
  struct Case {
    const char* name;
    ClaudeCodeCfg cfg;
    std::string system;
    bool stream;
    std::vector<std::string> want;
  };
  ClaudeCodeCfg full;
  full.mcp_config_path = "/tmp/m.json";
  full.allowed_tools = {"Read", "mcp__devicemesh__fs.read"};
  full.disallowed_tools = {"Bash"};
  full.disable_tools = true;  // no effect with allowed_tools
  full.permission_mode = "acceptEdits";
  full.model = "sonnet";
  full.fallback_model = "haiku";
  full.session_id = "s1";
  full.add_dirs = {"/a", "/b"};
  ClaudeCodeCfg noTools;
  noTools.disable_tools = true;
  const std::vector<Case> cases = {
      {"plain json", {}, "", false, {"--print", "--output-format", "json"}},
      {"stream with system prompt", {}, "Eres X.", true,
       {"--print", "--output-format", "stream-json", "--verbose", "--system-prompt", "Eres X."}},
      {"tools disabled", noTools, "", false, {"--print", "--output-format", "json", "--tools", ""}},
      {"everything", full, "S", false,
       {"--print", "--output-format", "json", "--system-prompt", "S", "--mcp-config", "/tmp/m.json",
        "--allowedTools", "Read", "mcp__devicemesh__fs.read", "--disallowedTools", "Bash",
        "--permission-mode", "acceptEdits", "--model", "sonnet", "--fallback-model", "haiku",
        "--session-id", "s1", "--add-dir", "/a", "--add-dir", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildClaudeArgs(c.cfg, c.system, c.stream), c.want);
  }
}

TEST(ClaudeCodeArgs, PromptAndToolInput) {
  EXPECT_EQ(shell::llm::FlattenMessages({{"system", "s"}, {"user", "hola"}}), "User: hola\n\n");
  EXPECT_EQ(shell::llm::FlattenMessages({{"user", "a"},
                                         {"assistant", "b", "", {{"c1", "t", "{}"}}},
                                         {"tool", "r", "c1"},
                                         {"function", "x"}}),
            "User: a\n\nAssistant: b\n\nTool result: r\n\n");
  const std::string long150(150, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {R"({"command":"ls -la"})", "ls -la"},
      {json{{"command", long150}}.dump(), std::string(97, 'x') + "..."},
      {R"({"file_path":"/etc/hosts","other":1})", "/etc/hosts"},
      {R"({"a":1})", R"({"a":1})"},
      {R"("just text")", "just text"},
      {"42", "42"},
      {R"({"command":7})", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::llm::TruncateToolInput(c.in), c.want) << c.in;
}

TEST(ClaudeCodeArgs, StreamLines) {
  struct Case {
    std::string line, kind, toolName, toolInput, content;
    bool isError;
  } cases[] = {
      {R"({"type":"system","subtype":"init"})", "init", "", "", "", false},
      {R"({"type":"result","result":"fin","is_error":true})", "result", "", "", "fin", true},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"tool_use","name":"Bash","input":{"command":"pwd"}}]}})",
       "tool_use", "Bash", "pwd", "", false},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result"}]}})", "tool_result", "", "", "", false},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hola"}]}})", "text", "", "", "hola", false},
      {R"({"type":"assistant"})", "text", "", "", "", false},
      {R"({"type":"user","message":{}})", "text", "", "", "user", false},
  };
  for (const auto& c : cases) {
    auto ev = shell::llm::ParseStreamLine(c.line);
    ASSERT_TRUE(ev) << c.line;
    EXPECT_EQ(ev->Kind, c.kind) << c.line;
    EXPECT_EQ(ev->ToolName, c.toolName);
    EXPECT_EQ(ev->ToolInput, c.toolInput);
    EXPECT_EQ(ev->Content, c.content);
    EXPECT_EQ(ev->IsError, c.isError);
  }
  EXPECT_FALSE(shell::llm::ParseStreamLine("not json"));
}

class FakeClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WarmUp();
    children = testutil::ChildCount();
    threads = testutil::ThreadCount();
  }
  // Every call, failed or not, leaves no child process and no thread behind.
  void TearDown() override {
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ChildCount() == children; }, 10s))
        << testutil::ChildCount() << " children, had " << children;
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadCount() == threads; }, 10s))
        << testutil::ThreadCount() << " threads, had " << threads;
  }

  core::Result<pkg::llm::CompletionResponse> call(const std::string& mode, ClaudeCodeCfg cfg = {},
                                                  pkg::llm::StreamFunc stream = {}) {
    llm_test::ScopedEnv m("FAKE_CLAUDE_MODE", mode);
    llm_test::ScopedEnv r("FAKE_CLAUDE_RECORD", record);
    if (cfg.binary.empty()) cfg.binary = FAKE_CLAUDE;
    auto complete = shell::llm::NewClaudeCodeComplete(cfg, logs.logger);
    pkg::llm::CompletionRequest req{.Messages = {{"user", "hola"}}, .SystemPrompt = "S",
                                    .StreamFunc = std::move(stream)};
    return complete(core::Context::Background(), req);
  }

  testutil::TempDir scratch{"fake-claude"};
  std::string record = scratch.Join("rec");
  llm_test::LogCapture logs;
  int children = 0, threads = 0;
};

TEST_F(FakeClaudeTest, BufferedOutcomes) {
  struct Case {
    std::string mode;
    bool ok;
    std::string want;  // content or error text
    std::string finish;
  } cases[] = {
      {"ok", true, "ok", "stop"},
      {"plain", true, "just text, not JSON", "stop"},
      {"is-error", false, "claude-code error: model refused", ""},
      {"fail-silent", false, "claude-code process failed: boom on stderr", ""},
      {"fail-with-result", true, "partial", "error"},
      {"content-blocks", true, "a\nb", "stop"},
      // Output over the limit is cut: a cut answer is an error, never the answer.
      {"huge", false, "claude-code: output over the limit of 16777216 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto res = call(c.mode);
    ASSERT_EQ(res.has_value(), c.ok) << (res ? res->Content : res.error().Message());
    if (c.ok) {
      EXPECT_EQ(res->Content, c.want);
      EXPECT_EQ(res->FinishReason, c.finish);
      EXPECT_TRUE(res->ToolCalls.empty());
    } else {
      EXPECT_EQ(res.error().Message(), c.want);
    }
  }
}

TEST_F(FakeClaudeTest, EnvironmentPromptAndPrivateWorkingDirectory) {
  // The launcher's own secrets, and every variable a loaded configuration names as one
  // (here another agent's Matrix token), stay out of the program's environment.
  config::RememberSecretEnvNames({"CLAUDE_TEST_OTHER_AGENT_TOKEN"});
  const char* hidden[] = {"ANTHROPIC_API_KEY", "AGENTS_API_KEY", "OLLAMA_API_KEY",
                          "CLAUDE_TEST_OTHER_AGENT_TOKEN"};
  std::vector<std::unique_ptr<llm_test::ScopedEnv>> set;
  for (const char* name : hidden) set.push_back(std::make_unique<llm_test::ScopedEnv>(name, "must-not-pass"));
  llm_test::ScopedEnv other("CLAUDE_TEST_OTHER", "passes");
  auto res = call("ok");
  ASSERT_TRUE(res) << res.error().Message();
  const std::string env = readFile(record + ".env");
  for (const char* name : hidden) EXPECT_EQ(env.find(std::string("\n") + name + "="), std::string::npos) << name;
  EXPECT_EQ(env.find("must-not-pass"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_TEST_OTHER=passes"), std::string::npos);
  EXPECT_EQ(readFile(record + ".stdin"), "User: hola\n\n");
  EXPECT_EQ(readFile(record + ".args"),
            "--print\n--output-format\njson\n--system-prompt\nS\n");
  // A fresh directory of its own, gone once the call ended.
  std::string cwd = readFile(record + ".cwd");
  cwd.pop_back();
  EXPECT_NE(cwd.find("claude-agent-"), std::string::npos) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));
  EXPECT_EQ(readFile(record + ".mode"), "700\n");
  // A configured directory is created and used, and stays.
  ClaudeCodeCfg cfg;
  cfg.working_dir = scratch.Join("work/dir");
  ASSERT_TRUE(call("ok", cfg));
  EXPECT_EQ(readFile(record + ".cwd"), cfg.working_dir + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(cfg.working_dir));
}

// A relative binary is the launcher's (the test's working directory), not the call's fresh
// directory's.
TEST_F(FakeClaudeTest, RelativeBinaryIsTakenFromTheLaunchersDirectory) {
  ClaudeCodeCfg cfg;
  cfg.binary = std::filesystem::relative(FAKE_CLAUDE).string();
  if (cfg.binary.find('/') == std::string::npos) cfg.binary = "./" + cfg.binary;
  auto res = call("ok", cfg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "ok");
  std::string cwd = readFile(record + ".cwd");
  EXPECT_NE(cwd.find("claude-agent-"), std::string::npos) << cwd;
}

TEST_F(FakeClaudeTest, TimeoutKillsTheWholeGroup) {
  ClaudeCodeCfg cfg;
  cfg.timeout = 300ms;
  auto res = call("hang", cfg);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("claude-code process failed: ", 0), 0u) << res.error().Message();
  EXPECT_EQ(logs.WithMsg("killing claude-code process group").size(), 1u);
  // The grandchild (sleep) died with its group.
  std::string pid = readFile(record + ".grandchild");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  EXPECT_TRUE(testutil::WaitUntil([&] {
    std::string state = readFile("/proc/" + pid + "/stat");
    return state.empty() || state.find(") Z ") != std::string::npos;
  }, 5s));
}

TEST_F(FakeClaudeTest, StreamMode) {
  ClaudeCodeCfg cfg;
  cfg.streaming = true;
  std::vector<StreamEvent> events;
  auto res = call("stream", cfg, [&](const StreamEvent& e) { events.push_back(e); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "final");
  EXPECT_EQ(res->Usage.TotalTokens, 15);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"init", "tool_use", "text", "text", "result"}));
  EXPECT_EQ(events[1].ToolName, "Bash");
  EXPECT_EQ(events[1].ToolInput, "ls -la");
  EXPECT_EQ(events[2].Content, "user");
  EXPECT_EQ(events[3].Content, "hecho");
  EXPECT_EQ(logs.WithMsg("stream_line_parse_error").size(), 1u);
  EXPECT_NE(readFile(record + ".args").find("stream-json\n--verbose\n"), std::string::npos);

  auto empty = call("stream-no-result", cfg, [](const StreamEvent&) {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Content, "");
  EXPECT_EQ(empty->FinishReason, "stop");
  auto failed = call("stream-fail", cfg, [](const StreamEvent&) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "claude-code stream process failed: stream broke");
  // streaming without a callback: buffered json mode.
  ASSERT_TRUE(call("ok", cfg));
  EXPECT_EQ(readFile(record + ".args").find("--verbose"), std::string::npos);
}

// The program exits at once but a grandchild of another session keeps its output open: the
// reading ends with the call's time limit, not when the grandchild lets go.
TEST_F(FakeClaudeTest, StreamReadingEndsWithTheTimeLimit) {
  ClaudeCodeCfg cfg;
  cfg.streaming = true;
  cfg.timeout = 500ms;
  std::vector<std::string> kinds;
  auto res = call("stream-orphan", cfg, [&](const StreamEvent& e) { kinds.push_back(e.Kind); });
  std::string pid = readFile(record + ".grandchild");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(res) << res->Content;
  EXPECT_EQ(res.error().Message(), "claude-code stream process failed: context deadline exceeded");
  EXPECT_EQ(kinds, (std::vector<std::string>{"init"}));
  EXPECT_TRUE(logs.WithMsg("stream_scanner_error").empty());
}

// A program that dies in the middle of its stream, or writes a line over the 1 MiB limit.
TEST_F(FakeClaudeTest, StreamBadOutput) {
  ClaudeCodeCfg cfg;
  cfg.streaming = true;
  cfg.timeout = 60s;
  std::vector<std::string> kinds;
  auto died = call("stream-die", cfg, [&](const StreamEvent& e) { kinds.push_back(e.Kind); });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().Message(), "claude-code stream process failed: dying");
  EXPECT_EQ(kinds, (std::vector<std::string>{"init"}));

  // The long line ends the reading; the rest of the output is drained, so the program is not
  // left blocked on a full pipe, and its result after the line is lost.
  kinds.clear();
  auto longLine = call("stream-long-line", cfg, [&](const StreamEvent& e) { kinds.push_back(e.Kind); });
  ASSERT_TRUE(longLine) << longLine.error().Message();
  EXPECT_EQ(longLine->Content, "");
  EXPECT_EQ(longLine->FinishReason, "stop");
  EXPECT_EQ(kinds, (std::vector<std::string>{"init"}));
  EXPECT_EQ(logs.WithMsg("stream_scanner_error").size(), 1u);
  EXPECT_TRUE(logs.WithMsg("killing claude-code process group").empty());
}

// The real program, offline, against the fake Messages API.
class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(CLAUDE_BIN)) GTEST_SKIP() << "run tests/peers/install.sh first";
    ASSERT_TRUE(api.Start());
    env.push_back(std::make_unique<llm_test::ScopedEnv>("ANTHROPIC_BASE_URL", api.RootURL()));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("ANTHROPIC_AUTH_TOKEN", "fake-token"));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("ANTHROPIC_API_KEY", "sk-launcher-own-key"));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("CLAUDE_CODE_MAX_RETRIES", "0"));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("HOME", home.Path()));
    env.push_back(std::make_unique<llm_test::ScopedEnv>("CLAUDE_CONFIG_DIR", home.Join(".claude")));
    // Side requests of the program (titles, quotas) get a short text; the conversation's
    // answer is the echo of its prompt.
    api.SetResponder([](const testsupport::FakeMessagesRequest& r) {
      if (auto result = r.LastToolResult()) {
        return testsupport::FakeMessagesReply::Text("resultado: " + *result);
      }
      const std::string text = r.LastUserText();
      if (text.find("User: ") != std::string::npos) {
        return testsupport::FakeMessagesReply::Text("respuesta de prueba");
      }
      return testsupport::FakeMessagesReply::Text("ok");
    });
  }

  testutil::TempDir home{"claude-home"};
  testsupport::FakeAnthropic api;
  std::vector<std::unique_ptr<llm_test::ScopedEnv>> env;
  llm_test::LogCapture logs;
};

// Both output modes, with the API answering as an event stream or, to a program that asked
// for a stream, as one plain JSON message (the program then asks again without streaming).
TEST_F(RealClaudeTest, OutputModesAndAnswerKinds) {
  struct Case {
    const char* name;
    bool streaming;  // the provider's stream-json mode
    bool plainAnswers;
  } cases[] = {
      {"json, streamed answers", false, false},
      {"json, plain answers", false, true},
      {"stream-json, streamed answers", true, false},
      {"stream-json, plain answers", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearRequests();
    api.SetResponder([&](const testsupport::FakeMessagesRequest& r) {
      std::string text = r.LastUserText().find("User: ") != std::string::npos ? "respuesta de prueba" : "ok";
      return c.plainAnswers ? testsupport::FakeMessagesReply::PlainText(text)
                            : testsupport::FakeMessagesReply::Text(text);
    });
    ClaudeCodeCfg cfg;
    cfg.binary = CLAUDE_BIN;
    cfg.streaming = c.streaming;
    cfg.disable_tools = true;
    cfg.timeout = 120s;
    auto complete = shell::llm::NewClaudeCodeComplete(cfg, logs.logger);
    std::vector<StreamEvent> events;
    pkg::llm::CompletionRequest req{.Messages = {{"user", "hola"}},
                                    .SystemPrompt = "Eres el agente de prueba."};
    if (c.streaming) req.StreamFunc = [&](const StreamEvent& e) { events.push_back(e); };
    auto res = complete(core::Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Content, "respuesta de prueba");
    EXPECT_EQ(res->FinishReason, "stop");
    // The conversation reached the API with our system prompt; the launcher's key did not.
    int asked = 0, askedPlain = 0;
    for (const auto& r : api.Requests()) {
      EXPECT_EQ(r.Header("x-api-key"), "");
      if (r.LastUserText().find("User: hola") != std::string::npos) {
        ++asked;
        if (!r.Streaming()) ++askedPlain;
        EXPECT_NE(r.body.find("Eres el agente de prueba."), std::string::npos);
      }
    }
    EXPECT_GE(asked, 1);
    if (c.plainAnswers) {
      EXPECT_GE(askedPlain, 1);
    } else {
      EXPECT_EQ(askedPlain, 0);
    }
    if (c.streaming) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front().Kind, "init");
      EXPECT_EQ(events.back().Kind, "result");
      EXPECT_EQ(events.back().Content, "respuesta de prueba");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// The model uses one of the program's own tools: the program runs it in the call's working
// directory and sends the result back; in stream-json mode the use shows as a progress event.
TEST_F(RealClaudeTest, ToolUseInBothModes) {
  testutil::TempDir work{"claude-work"};
  const std::string file = work.Write("notas.txt", "contenido de las notas\n");
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "stream-json" : "json");
    api.ClearRequests();
    api.SetResponder([&](const testsupport::FakeMessagesRequest& r) {
      if (r.body.find("User: lee las notas") == std::string::npos) {
        return testsupport::FakeMessagesReply::Text("ok");
      }
      if (auto result = r.LastToolResult()) {
        return testsupport::FakeMessagesReply::Text("leído: " + *result);
      }
      return testsupport::FakeMessagesReply::ToolUse({{"", "Read", json{{"file_path", file}}}},
                                                     "Voy a leerlas.");
    });
    ClaudeCodeCfg cfg;
    cfg.binary = CLAUDE_BIN;
    cfg.streaming = streaming;
    cfg.allowed_tools = {"Read"};
    cfg.working_dir = work.Path();
    cfg.timeout = 120s;
    std::vector<StreamEvent> events;
    pkg::llm::CompletionRequest req{.Messages = {{"user", "lee las notas"}}};
    if (streaming) req.StreamFunc = [&](const StreamEvent& e) { events.push_back(e); };
    auto res = shell::llm::NewClaudeCodeComplete(cfg, logs.logger)(core::Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Content.rfind("leído: ", 0), 0u) << res->Content;
    EXPECT_NE(res->Content.find("contenido de las notas"), std::string::npos) << res->Content;
    // The tool ran inside the program: the provider hands back an answer, no calls.
    EXPECT_TRUE(res->ToolCalls.empty());
    if (streaming) {
      std::vector<std::string> kinds;
      const StreamEvent* use = nullptr;
      for (const auto& e : events) {
        kinds.push_back(e.Kind);
        if (e.Kind == "tool_use") use = &e;
      }
      ASSERT_NE(use, nullptr) << ::testing::PrintToString(kinds);
      EXPECT_EQ(use->ToolName, "Read");
      EXPECT_EQ(use->ToolInput, file);
      EXPECT_EQ(kinds.front(), "init");
      EXPECT_EQ(kinds.back(), "result");
    }
  }
}

TEST_F(RealClaudeTest, APIErrorIsACallError) {
  api.SetResponder([](const testsupport::FakeMessagesRequest&) {
    return testsupport::FakeMessagesReply::Error(400, "bad request from the fake");
  });
  ClaudeCodeCfg cfg;
  cfg.binary = CLAUDE_BIN;
  cfg.disable_tools = true;
  cfg.timeout = 120s;
  auto res = shell::llm::NewClaudeCodeComplete(cfg, logs.logger)(
      core::Context::Background(), {.Messages = {{"user", "hola"}}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("claude-code error: ", 0), 0u) << res.error().Message();
}

}  // namespace
