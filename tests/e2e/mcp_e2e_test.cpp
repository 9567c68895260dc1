// MCP servers through the real launcher binary. Servers that fail an agent's tool calls: one
// never answers a call, the other dies in the middle of one. The model (the fake Messages
// API in this process) sees each failure as the tool's error, the agent answers every
// message, and the launcher keeps no dead server process behind. And a server configured
// with secrets from the environment: they reach the server intact and never the logs. And a
// server that asks the agent's own model (sampling) during a call, and one that asks the
// person in the room (elicitation) during a call.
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
#include "tests/shell/mcp/mcp_test_util.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeMessagesReply;

constexpr const char* kMcpAgent = "mcp-bot";
constexpr const char* kMcpAgentUser = "@mcp-bot:localhost";

// The agent file of a model-driven agent on the fake Messages API with the MCP server
// entries in servers (YAML list items under tools.mcp.servers).
std::string mcpAgentWithServers(const std::string& modelURL, const std::string& servers) {
  return e2e::AgentSection(kMcpAgent, "MCP Bot", "agent", "  description: Eres un asistente.\n") +
         e2e::ModelSection("anthropic", "claude-test", modelURL, "E2E_ANTHROPIC_KEY",
                           "    max_tokens: 256\n"
                           "  tool_use:\n    enabled: true\n    max_iterations: 3\n") +
         "tools:\n  mcp:\n    enabled: true\n    servers:\n" + servers +
         e2e::MatrixSection(kMcpAgent);
}

// The same with one MCP server ("srv", Streamable HTTP at serverBase) carrying the further
// keys in more.
std::string mcpAgentFile(const std::string& modelURL, const std::string& serverBase, const std::string& more) {
  return mcpAgentWithServers(modelURL, "      - name: srv\n        transport: http\n        url: " +
                                           serverBase + "/mcp\n        prefix: srv_\n" + more);
}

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
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kMcpAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();

  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());

  e2e::WorkDir work{"mcp-e2e"};
  const std::string server = work.Join("misbehaving_server.js");
  std::filesystem::copy_file(MISBEHAVING_SERVER, server);
  work.WriteAgent(
      kMcpAgent,
      mcpAgentWithServers(
          model.BaseURL(),
          "      - name: mudo\n        command: node\n        args: [\"" + server +
          "\", \"silent-call\"]\n        prefix: mudo_\n        timeout: 1s\n"
          "      - name: fragil\n        command: node\n        args: [\"" + server +
          "\", \"die-on-call\"]\n        prefix: fragil_\n"));

  hs.ClearRequests();
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs,
                         {.env = e2e::WithTokens({"E2E_ANTHROPIC_KEY=sk-ant-e2e"}, tokens, {kMcpAgent}),
                          .captureStderr = false}));
  const int launcher = proc->Pid();
  ASSERT_TRUE(e2e::WaitSyncing(hs, kMcpAgent, 30s)) << work.LogOf(kMcpAgent);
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
    auto answer = e2e::WaitAnswer(hs, *dm, kMcpAgentUser, *sent, 30s);
    ASSERT_TRUE(answer.has_value()) << work.LogOf(kMcpAgent);
    EXPECT_EQ(answer->Body().rfind(t.wantAnswer, 0), 0u) << answer->Body();
  }
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kMcpAgent), "MCP tool call failed"), 3) << work.LogOf(kMcpAgent);
  // The dead server was reaped; the silent one still runs.
  EXPECT_TRUE(testutil::WaitUntil([&] { return childrenOf(launcher).size() == childrenAtStart - 1; }, 10s))
      << childrenOf(launcher).size() << " children, had " << childrenAtStart;
  EXPECT_EQ(runningServers(server), 1);

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return runningServers(server) == 0; }, 10s));
}

// The configuration names secrets as ${NAME}: the file is expanded once, so a value with a
// '$' in it reaches the server whole, and neither the arguments nor the env values are
// written to the agent's log, the launcher's log or its standard error.
TEST(MCPE2E, SecretsInServerConfigurationReachTheServerAndNoLog) {
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kMcpAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();
  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());

  e2e::WorkDir work{"mcp-e2e-secrets"};
  work.WriteAgent(
      kMcpAgent,
      mcpAgentWithServers(
          model.BaseURL(),
          "      - name: srv\n        command: node\n        args: [\"" MISBEHAVING_SERVER
          "\", \"noisy\", \"--token\", \"${GH_TOKEN}\"]\n"
          "        env:\n          DB_PASS: \"${DB_PASS}\"\n        prefix: srv_\n"));

  const std::string token = "ghp_e2e0secret0token";
  const std::string password = "p$ssw0rd-e2e";
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs,
                         {.env = e2e::WithTokens({"E2E_ANTHROPIC_KEY=sk-ant-e2e", "GH_TOKEN=" + token,
                                                  "DB_PASS=" + password},
                                                 tokens, {kMcpAgent})}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, kMcpAgent, 30s)) << work.LogOf(kMcpAgent);

  model.Enqueue(FakeMessagesReply::ToolUse({{"", "srv_env", json{{"name", "DB_PASS"}}}}));
  auto sent = hs.SendText(*dm, "alice", "lee DB_PASS");
  ASSERT_TRUE(sent.has_value());
  auto answer = e2e::WaitAnswer(hs, *dm, kMcpAgentUser, *sent, 30s);
  ASSERT_TRUE(answer.has_value()) << work.LogOf(kMcpAgent);
  EXPECT_EQ(answer->Body(), "Resultado de la herramienta: " + password);

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  const std::string agentLog = work.LogOf(kMcpAgent);
  EXPECT_EQ(e2e::CountMsg(agentLog, "creating stdio MCP client"), 1) << agentLog;
  for (const std::string& secret : {token, password}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(agentLog.find(secret), std::string::npos);
    EXPECT_EQ(work.LogOf("launcher").find(secret), std::string::npos);
    EXPECT_EQ(proc.Stderr().find(secret), std::string::npos);
  }
}

// A legacy SSE server that names an endpoint on another origin would receive every request
// with the configured headers: the connection is refused before anything is posted, the
// credential reaches neither the other origin nor a log, and the agent answers without the
// server's tools.
TEST(MCPE2E, AnSSEEndpointOnAnotherOriginNeverGetsTheHeaders) {
  auto server = mcp_test::StartNodeServer({MISBEHAVING_HTTP_SERVER, "sse", "foreign"});
  ASSERT_TRUE(server) << server.error().Message();
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kMcpAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();
  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());

  e2e::WorkDir work{"mcp-e2e-origin"};
  work.WriteAgent(
      kMcpAgent,
      mcpAgentWithServers(
          model.BaseURL(),
          "      - name: srv\n        transport: sse\n        url: " + server->base + "/sse\n"
          "        headers:\n          Authorization: \"Bearer ${MCP_BEARER}\"\n        prefix: srv_\n"));

  const std::string bearer = "mcp-e2e-bearer-secret";
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs,
                         {.env = e2e::WithTokens({"E2E_ANTHROPIC_KEY=sk-ant-e2e", "MCP_BEARER=" + bearer},
                                                 tokens, {kMcpAgent})}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, kMcpAgent, 30s)) << work.LogOf(kMcpAgent);
  auto sent = hs.SendText(*dm, "alice", "hola");
  ASSERT_TRUE(sent.has_value());
  auto answer = e2e::WaitAnswer(hs, *dm, kMcpAgentUser, *sent, 30s);
  ASSERT_TRUE(answer.has_value()) << work.LogOf(kMcpAgent);
  EXPECT_EQ(answer->Body().rfind("eco: ", 0), 0u) << answer->Body();
  ASSERT_FALSE(model.Requests().empty());
  for (const auto& name : model.Requests().back().ToolNames()) {
    EXPECT_FALSE(name.starts_with("srv_")) << "the refused server's tool " << name << " was offered";
  }
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);

  const std::string agentLog = work.LogOf(kMcpAgent);
  EXPECT_EQ(e2e::CountMsg(agentLog, "mcp_manager_init_failed"), 1) << agentLog;
  EXPECT_NE(agentLog.find("mcp sse: refused the endpoint"), std::string::npos) << agentLog;
  EXPECT_EQ(agentLog.find(bearer), std::string::npos);
  EXPECT_EQ(work.LogOf("launcher").find(bearer), std::string::npos);
  EXPECT_EQ(proc.Stderr().find(bearer), std::string::npos);

  // The server's other listener prints a line for every request it got.
  (void)server->proc->Kill(SIGKILL);
  std::string printed;
  while (true) {
    auto line = server->proc->ReadLine(core::Context::Background(), core::Subprocess::Stream::Stdout);
    if (!line || !*line) break;
    printed += **line + "\n";
  }
  EXPECT_EQ(printed, "");
}

// A Streamable HTTP server whose entry allows sampling asks the agent's own model (the fake
// Messages API) during the agent's call of its tool: twice, as the entry allows per call,
// with the tokens cut to the entry's cap; its request before any call and its third one are
// refused. The tool's result, which lists the answers, reaches the room.
TEST(MCPE2E, ServerSamplesTheAgentsModelDuringACall) {
  auto server = mcp_test::StartNodeServer({STREAMABLE_HTTP_SERVER, "sample"});
  ASSERT_TRUE(server) << server.error().Message();
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kMcpAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();
  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());
  model.SetResponder([](const testsupport::FakeMessagesRequest& req) {
    if (auto result = req.LastToolResult()) return FakeMessagesReply::Text("Resultado: " + *result);
    const std::string text = req.LastUserText();
    if (text.rfind("pregunta", 0) == 0 || text == "fuera") return FakeMessagesReply::Text("muestra de " + text);
    return FakeMessagesReply::ToolUse({{"", "srv_echo", json::object()}});
  });

  e2e::WorkDir work{"mcp-e2e-sampling"};
  work.WriteAgent(kMcpAgent, mcpAgentFile(model.BaseURL(), server->base,
                                          "        sampling:\n          enabled: true\n"
                                          "          max_tokens: 64\n          max_per_call: 2\n"));
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs, {.env = e2e::WithTokens({"E2E_ANTHROPIC_KEY=sk-ant-e2e"}, tokens, {kMcpAgent})}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, kMcpAgent, 30s)) << work.LogOf(kMcpAgent);
  // The server's request outside any call is answered (refused) before the call is made.
  auto outside = server->proc->ReadLine(core::Context::Background(), core::Subprocess::Stream::Stdout);
  ASSERT_TRUE(outside && *outside);

  auto sent = hs.SendText(*dm, "alice", "usa echo");
  ASSERT_TRUE(sent.has_value());
  auto answer = e2e::WaitAnswer(hs, *dm, kMcpAgentUser, *sent, 30s);
  ASSERT_TRUE(answer.has_value()) << work.LogOf(kMcpAgent);
  const std::string body = answer->Body();
  ASSERT_EQ(body.rfind("Resultado: ", 0), 0u) << body;
  auto sample = [](const std::string& text) {
    return json{{"role", "assistant"}, {"content", {{"type", "text"}, {"text", text}}}, {"model", "claude-test"},
                {"stopReason", "endTurn"}};
  };
  EXPECT_EQ(json::parse(body.substr(11), nullptr, false),
            json({{"100", {{"error", -32603}}},
                  {"101", sample("muestra de pregunta 0")},
                  {"102", sample("muestra de pregunta 1")},
                  {"103", {{"error", -32603}}}}))
      << body;
  int sampled = 0;
  for (const auto& r : model.Requests()) {
    if (r.LastUserText().rfind("pregunta", 0) != 0) continue;
    ++sampled;
    EXPECT_EQ(r.json.value("max_tokens", 0), 64);
    EXPECT_TRUE(r.json.value("tools", json::array()).empty());
  }
  EXPECT_EQ(sampled, 2);
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kMcpAgent), "mcp sampling request"), 2) << work.LogOf(kMcpAgent);
}

// One launcher run for the elicitation tests: alice's direct room with the agent, whose one
// HTTP server "srv" (the test server in mode) asks its questions of the person; the fake
// Messages API answers "hola" with text, reports a tool's result as "Resultado: <result>" and
// calls srv_echo for anything else.
class MCPAskingRun : public ::testing::Test {
 protected:
  // more: further keys of the server's entry.
  void StartRun(const std::string& mode, const std::string& more) {
    auto srv = mcp_test::StartNodeServer({STREAMABLE_HTTP_SERVER, mode});
    ASSERT_TRUE(srv) << srv.error().Message();
    server.emplace(std::move(*srv));
    auto room = e2e::StartWithDirectRoom(hs, kMcpAgent, tokens);
    ASSERT_TRUE(room.has_value()) << room.error().Message();
    dm = *room;
    ASSERT_TRUE(model.Start().has_value());
    model.SetResponder([](const testsupport::FakeMessagesRequest& req) {
      if (auto result = req.LastToolResult()) return FakeMessagesReply::Text("Resultado: " + *result);
      if (req.LastUserText() == "hola") return FakeMessagesReply::Text("hola de vuelta");
      return FakeMessagesReply::ToolUse({{"", "srv_echo", json::object()}});
    });
    work.WriteAgent(kMcpAgent, mcpAgentFile(model.BaseURL(), server->base, "        timeout: 90s\n" + more));
    Launch();
  }

  void Launch() {
    ASSERT_TRUE(proc.Start(work, hs, {.env = e2e::WithTokens({"E2E_ANTHROPIC_KEY=sk-ant-e2e"}, tokens, {kMcpAgent})}));
    ASSERT_TRUE(e2e::WaitSyncing(hs, kMcpAgent, 30s)) << work.LogOf(kMcpAgent);
  }

  // The agent's first reply in room to eventID whose body holds text.
  std::optional<testsupport::Event> WaitReply(const std::string& room, const std::string& eventID,
                                              const std::string& text) {
    return hs.WaitForEvent(
        room,
        [&](const testsupport::Event& e) {
          return e2e::IsReplyTo(e, kMcpAgentUser, eventID) && e.Body().find(text) != std::string::npos;
        },
        30s);
  }

  // The agent's messages in room that reply to eventID.
  int RepliesTo(const std::string& room, const std::string& eventID) {
    int n = 0;
    for (const auto& e : hs.Timeline(room)) n += e2e::IsReplyTo(e, kMcpAgentUser, eventID) ? 1 : 0;
    return n;
  }

  std::optional<mcp_test::NodeServer> server;
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  std::string dm;
  testsupport::FakeAnthropic model;
  e2e::WorkDir work{"mcp-e2e-ask"};
  e2e::Launcher proc;
};

TEST_F(MCPAskingRun, ServerAsksThePersonInTheRoomDuringACall) {
  ASSERT_NO_FATAL_FAILURE(StartRun("ask", "        elicitation_timeout: 60s\n"));
  auto other = hs.CreateRoom("alice", {.join = {kMcpAgent}, .direct = true});
  ASSERT_TRUE(other.has_value());

  auto asked = hs.SendText(dm, "alice", "reserva un hotel");
  ASSERT_TRUE(asked.has_value());
  auto question = WaitReply(dm, *asked, "Pregunta de `srv`");
  ASSERT_TRUE(question.has_value()) << work.LogOf(kMcpAgent);
  const std::string q = question->Body();
  EXPECT_NE(q.find("¿Datos del viaje?"), std::string::npos) << q;
  EXPECT_NE(q.find("- `nights`: número entero, mínimo 1, obligatorio"), std::string::npos) << q;
  EXPECT_NE(q.find("- `pets`: sí o no, por defecto `no`"), std::string::npos) << q;

  // The agent's other room is answered while the question waits.
  auto hello = hs.SendText(*other, "alice", "hola");
  ASSERT_TRUE(hello.has_value());
  auto helloAnswer = e2e::WaitAnswer(hs, *other, kMcpAgentUser, *hello, 30s);
  ASSERT_TRUE(helloAnswer.has_value()) << work.LogOf(kMcpAgent);
  EXPECT_EQ(helloAnswer->Body(), "hola de vuelta");

  // A reply that does not fit the form is told what is wrong, and the question waits on.
  auto bad = hs.SendText(dm, "alice", "city: Lima\nnights: cero");
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(WaitReply(dm, *asked, "`nights` debe ser un número entero").has_value()) << work.LogOf(kMcpAgent);

  auto good = hs.SendText(dm, "alice", "city: Lima\nnights: 3");
  ASSERT_TRUE(good.has_value());
  auto result = WaitReply(dm, *asked, "Resultado: ");
  ASSERT_TRUE(result.has_value()) << work.LogOf(kMcpAgent);
  EXPECT_EQ(json::parse(result->Body().substr(11), nullptr, false),
            json({{"action", "accept"}, {"content", {{"city", "Lima"}, {"nights", 3}, {"pets", false}}}}))
      << result->Body();

  // The replies went to the question only: the model never saw them, nobody answered them,
  // and a new run does not take them again.
  auto modelSawAReply = [&] {
    for (const auto& r : model.Requests()) {
      if (r.LastUserText().find("Lima") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(modelSawAReply());
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  hs.ClearRequests();
  ASSERT_NO_FATAL_FAILURE(Launch());
  auto again = hs.SendText(*other, "alice", "hola");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(e2e::WaitAnswer(hs, *other, kMcpAgentUser, *again, 30s).has_value()) << work.LogOf(kMcpAgent);
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  EXPECT_FALSE(modelSawAReply());
  EXPECT_EQ(RepliesTo(dm, *bad), 0);
  EXPECT_EQ(RepliesTo(dm, *good), 0);
  int results = 0;
  for (const auto& e : hs.Timeline(dm)) results += e.sender == kMcpAgentUser && e.Body().rfind("Resultado: ", 0) == 0;
  EXPECT_EQ(results, 1);
  const std::string log = work.LogOf(kMcpAgent);
  EXPECT_EQ(e2e::CountMsg(log, "mcp question reply taken"), 2) << log;
  EXPECT_EQ(log.find("Lima"), std::string::npos) << "a reply's values reached the log";
}

TEST_F(MCPAskingRun, AQuestionNobodyAnswersFallsBackToTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(StartRun("elicit", "        elicitation_timeout: 2s\n"));
  auto asked = hs.SendText(dm, "alice", "usa echo");
  ASSERT_TRUE(asked.has_value());
  auto result = WaitReply(dm, *asked, "Resultado: ");
  ASSERT_TRUE(result.has_value()) << work.LogOf(kMcpAgent);
  const json got = json::parse(result->Body().substr(11), nullptr, false);
  EXPECT_EQ(got.value("answer", json()), json({{"action", "accept"}, {"content", {{"name", "Ana"}, {"age", 7}}}}))
      << result->Body();
  EXPECT_TRUE(WaitReply(dm, *asked, "Pregunta de `srv`").has_value());
  EXPECT_TRUE(WaitReply(dm, *asked, "⏱️ Sin respuesta a tiempo").has_value());
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kMcpAgent), "mcp question timed out"), 1) << work.LogOf(kMcpAgent);
}

}  // namespace
