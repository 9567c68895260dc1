// MCP servers that fail an agent's tool calls, through the real launcher binary: one never
// answers a call, the other dies in the middle of one. The model (the fake Messages API in
// this process) sees each failure as the tool's error, the agent answers every message, and
// the launcher keeps no dead server process behind.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/homeserver.h"

#ifndef LAUNCHER_BIN
#error "LAUNCHER_BIN must name the launcher binary"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeMessagesReply;

constexpr const char* kAgent = "mcp-bot";
constexpr const char* kAgentUser = "@mcp-bot:localhost";

// The children of pid (zombies included).
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// Processes still running the server script at path (its copy is unique to this test).
int runningServers(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(path) != std::string::npos) ++n;
  }
  return n;
}

TEST(MCPE2E, FailingServersBecomeToolErrorsAndTheAgentKeepsAnswering) {
  testsupport::Homeserver hs;
  ASSERT_TRUE(hs.Start().has_value());
  std::map<std::string, std::string> tokens;
  ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", kAgent}, tokens));
  auto dm = hs.CreateRoom("alice", {.join = {kAgent}, .direct = true});
  ASSERT_TRUE(dm.has_value());

  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());

  e2e::WorkDir work{"mcp-e2e"};
  const std::string dir = work.Path();
  const std::string server = work.Join("misbehaving_server.js");
  std::filesystem::copy_file(MISBEHAVING_SERVER, server);
  work.Write(std::string("agents/") + kAgent + "/config.yaml",
             std::string("agent:\n  id: mcp-bot\n  name: MCP Bot\n  type: agent\n"
                         "  enabled: true\n  description: Eres un asistente.\n"
                         "llm:\n  primary:\n    provider: anthropic\n    model: claude-test\n"
                         "    base_url: ") +
                 model.BaseURL() +
                 "\n    api_key_env: E2E_ANTHROPIC_KEY\n    max_tokens: 256\n"
                 "  tool_use:\n    enabled: true\n    max_iterations: 3\n"
                 "tools:\n  mcp:\n    enabled: true\n    servers:\n"
                 "      - name: mudo\n        command: node\n        args: [\"" + server +
                 "\", \"silent-call\"]\n        prefix: mudo_\n        timeout: 1s\n"
                 "      - name: fragil\n        command: node\n        args: [\"" + server +
                 "\", \"die-on-call\"]\n        prefix: fragil_\n"
                 "matrix:\n  homeserver: ${MATRIX_HOMESERVER}\n  user_id: \"@mcp-bot:localhost\"\n"
                 "  access_token_env: MCP_BOT_TOKEN\n  filters:\n    command_prefix: \"!\"\n");

  hs.ClearRequests();
  core::SubprocessOptions o;
  o.argv = {LAUNCHER_BIN};
  o.dir = dir;
  o.env_overrides = {"MATRIX_HOMESERVER=" + hs.BaseURL(), "AGENTS_DATA_DIR=" + dir + "/data",
                     "E2E_ANTHROPIC_KEY=sk-ant-e2e", "MCP_BOT_TOKEN=" + tokens[kAgent]};
  o.stdout_mode = core::OutputMode::Discard;
  o.stderr_mode = core::OutputMode::Discard;
  auto proc = core::Subprocess::Start(std::move(o));
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  const int launcher = (*proc)->Pid();
  ASSERT_TRUE(e2e::WaitSyncing(hs, kAgent, 30s)) << work.LogOf(kAgent);
  EXPECT_EQ(runningServers(server), 2);
  const size_t childrenAtStart = childrenOf(launcher).size();

  // Each turn: the model calls tool (or none), the agent's answer to the message is the
  // default reply to what the model got back.
  struct Turn {
    const char* tool;  // "" = no tool call
    std::string wantAnswer;
  } turns[] = {
      {"mudo_echo", "Resultado de la herramienta: error: tool call failed: context deadline exceeded"},
      {"fragil_echo", "Resultado de la herramienta: error: tool call failed: mcp stdio: server closed its output"},
      {"fragil_echo", "Resultado de la herramienta: error: tool call failed: "},
      {"", "eco: "},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.tool);
    if (*t.tool) model.Enqueue(FakeMessagesReply::ToolUse({{"", t.tool, json{{"message", "hola"}}}}));
    auto sent = hs.SendText(*dm, "alice", std::string("usa ") + t.tool);
    ASSERT_TRUE(sent.has_value());
    auto answer = hs.WaitForEvent(
        *dm,
        [&](const testsupport::Event& e) {
          return e2e::IsReplyTo(e, kAgentUser, *sent) && e.Body().rfind("🔨 ", 0) != 0;
        },
        30s);
    ASSERT_TRUE(answer.has_value()) << work.LogOf(kAgent);
    EXPECT_EQ(answer->Body().rfind(t.wantAnswer, 0), 0u) << answer->Body();
  }
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kAgent), "MCP tool call failed"), 3) << work.LogOf(kAgent);
  // The dead server was reaped; the silent one still runs.
  EXPECT_TRUE(testutil::WaitUntil([&] { return childrenOf(launcher).size() == childrenAtStart - 1; }, 10s))
      << childrenOf(launcher).size() << " children, had " << childrenAtStart;
  EXPECT_EQ(runningServers(server), 1);

  ASSERT_TRUE((*proc)->Kill(SIGTERM));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto st = (*proc)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Exited() && st->exit_code == 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return runningServers(server) == 0; }, 10s));
}

}  // namespace
