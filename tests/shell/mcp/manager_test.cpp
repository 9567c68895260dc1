// The manager: configuration errors, all-or-nothing start, closing.
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "shell/mcp/manager.h"
#include "tests/common/wait.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/shell/mcp/mcp_test_util.h"

namespace {

using namespace std::chrono_literals;
using config::MCPServerCfg;

MCPServerCfg server(std::string name, std::string transport, std::string command, std::string url) {
  MCPServerCfg s;
  s.name = std::move(name);
  s.transport = std::move(transport);
  s.command = std::move(command);
  s.url = std::move(url);
  return s;
}

TEST(MCPManagerTest, ConfigurationErrors) {
  // A given transport decides which field is required. Entry b has a url and still fails, because
  // stdio needs a command; entry c has a command and fails, because sse needs a url. With no
  // transport either one would do, and entry a has neither. Messages are compared whole, so their
  // wording and the name quoted twice are fixed here.
  struct Case {
    MCPServerCfg cfg;
    std::string want;
  } cases[] = {
      {server("", "", "node", ""), "failed to initialize MCP server \"\": MCP server must have a name"},
      {server("a", "", "", ""),
       "failed to initialize MCP server \"a\": MCP server \"a\" must specify either command (stdio) or url (sse)"},
      {server("b", "stdio", "", "http://127.0.0.1:1/sse"),
       "failed to initialize MCP server \"b\": MCP server \"b\" with stdio transport must have a command"},
      {server("c", "sse", "node", ""),
       "failed to initialize MCP server \"c\": MCP server \"c\" with sse transport must have a url"},
      {server("d", "websocket", "node", ""),
       "failed to initialize MCP server \"d\": unknown transport \"websocket\" for MCP server \"d\" "
       "(must be stdio, sse or http)"},
  };
  for (const auto& c : cases) {
    auto m = shell::mcp::Manager::New(core::Context::Background(), {c.cfg}, core::Logger::Discard());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

// The first server really starts before the second one fails, so New has a running child to end
// before it can return the error.
TEST(MCPManagerTest, SecondServerFailingEndsTheFirst) {
  if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
  // Taken before New, so children this process already had do not upset the comparison at the end.
  const int children = mcp_test::ChildCount();
  llm_test::LogCapture logs;
  auto first = server("everything", "", "node", "");
  first.args = {mcp_test::EverythingServer(), "stdio"};
  auto second = server("broken", "", "/nonexistent/server", "");
  auto m = shell::mcp::Manager::New(core::Context::Background(), {first, second}, logs.logger);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("failed to initialize MCP server \"broken\": failed to create stdio client: ", 0), 0u)
      << m.error().Message();
  // One closing line, not two: the broken server never had a client to close.
  EXPECT_EQ(logs.WithMsg("closing MCP client").size(), 1u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return mcp_test::ChildCount() == children; }, 10s));
}

// A null result means either that MCP is not enabled or that starting failed; the log is what
// tells the two apart.
TEST(MCPManagerTest, StartForAgent) {
  if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
  config::AgentConfig cfg;
  auto s = server("everything", "", "node", "");
  s.args = {mcp_test::EverythingServer(), "stdio"};
  cfg.tools.mcp.servers = {s};
  llm_test::LogCapture logs;
  EXPECT_EQ(shell::mcp::StartForAgent(cfg, "", logs.logger), nullptr);  // not enabled
  cfg.tools.mcp.enabled = true;
  auto m = shell::mcp::StartForAgent(cfg, "", logs.logger);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->GetClient("everything"), nullptr);
  EXPECT_EQ(m->GetClient("other"), nullptr);
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(logs.WithMsg("MCP manager closed").size(), 1u);
  // The entry stays enabled, so this null comes from the failed start. The capture still holds the
  // lines of the earlier starts, so a count of one also shows that they logged no failure.
  cfg.tools.mcp.servers[0].command = "/nonexistent/server";
  EXPECT_EQ(shell::mcp::StartForAgent(cfg, "", logs.logger), nullptr);
  EXPECT_EQ(logs.WithMsg("mcp_manager_init_failed").size(), 1u);
}

// A server whose entry allows sampling may ask the agent's model during a tool call, as many
// times as the entry allows per call, with the tokens cut to the entry's cap; outside a call
// and beyond the limit it is refused, and a server whose entry does not allow it is never
// offered sampling.
TEST(MCPManagerTest, SamplingByTheAgentsModelDuringCalls) {
  using nlohmann::json;
  // want is what the echo tool returns: the client's answers to sampling requests 100 to 103, by
  // request id. With sampling allowed, 100 is refused as it falls outside a call, 101 and 102 use
  // up the two permitted, and 103 is one too many. Without it all four get -32601, the JSON-RPC
  // code for an unknown method.
  struct Case {
    bool enabled;
    json want;
  } cases[] = {
      {true,
       {{"100", {{"error", -32603}}},
        {"101", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "modelo: pregunta 0"}}}, {"model", "m-test"}, {"stopReason", "endTurn"}}},
        {"102", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "modelo: pregunta 1"}}}, {"model", "m-test"}, {"stopReason", "endTurn"}}},
        {"103", {{"error", -32603}}}}},
      {false, {{"100", {{"error", -32601}}}, {"101", {{"error", -32601}}}, {"102", {{"error", -32601}}}, {"103", {{"error", -32601}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    auto proc = mcp_test::StartNodeServer({STREAMABLE_HTTP_SERVER, "sample"});
    ASSERT_TRUE(proc) << proc.error().Message();

    // The model may be called from a thread of the client, so asked is written and read under this
    // lock.
    std::mutex mu;
    std::vector<pkg::llm::CompletionRequest> asked;
    // Repeats the question it was given, so an answer such as "modelo: pregunta 1" shows which
    // request it belongs to. The finish reason "stop" is expected back as "endTurn".
    shell::mcp::SamplingModel model{[&](const core::Context&, const pkg::llm::CompletionRequest& req)
                                        -> core::Result<pkg::llm::CompletionResponse> {
                                      std::lock_guard lock(mu);
                                      asked.push_back(req);
                                      pkg::llm::CompletionResponse r;
                                      r.Content = "modelo: " + req.Messages.back().Content;
                                      r.FinishReason = "stop";
                                      return r;
                                    },
                                    "m-test"};
    auto s = server("sampler", "http", "", proc->base + "/mcp");
    s.sampling.enabled = c.enabled;
    s.sampling.max_per_call = 2;
    s.sampling.max_tokens = 64;
    auto m = shell::mcp::Manager::New(core::Context::Background(), {s}, core::Logger::Discard(), model);
    ASSERT_TRUE(m) << m.error().Message();
    // Waiting for this line before CallTool makes sure that the request outside a call has been
    // answered while no call was running.
    auto outside = proc->proc->ReadLine(core::Context::Background(), core::Subprocess::Stream::Stdout);
    ASSERT_TRUE(outside && *outside);
    EXPECT_EQ(**outside, "answered outside a call");
    auto r = (*m)->GetClient("sampler")->CallTool(core::Context::Background(), "echo", "{}", 10s);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Content.size(), 1u);
    EXPECT_EQ(json::parse(r->Content[0].Text), c.want) << r->Content[0].Text;
    {
      std::lock_guard lock(mu);
      // Refused requests never reach the model: four were sent, two arrive.
      ASSERT_EQ(asked.size(), c.enabled ? 2u : 0u);
      for (const auto& req : asked) {
        EXPECT_EQ(req.MaxTokens, 64);
        EXPECT_EQ(req.SystemPrompt, "Sé breve.");
      }
    }
    EXPECT_TRUE((*m)->Close());
  }
}

}  // namespace
