// The manager: configuration errors, all-or-nothing start, closing.
#include <gtest/gtest.h>

#include "core/context.h"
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

TEST(MCPManagerTest, SecondServerFailingEndsTheFirst) {
  if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
  const int children = mcp_test::ChildCount();
  llm_test::LogCapture logs;
  auto first = server("everything", "", "node", "");
  first.args = {mcp_test::EverythingServer(), "stdio"};
  auto second = server("broken", "", "/nonexistent/server", "");
  auto m = shell::mcp::Manager::New(core::Context::Background(), {first, second}, logs.logger);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("failed to initialize MCP server \"broken\": failed to create stdio client: ", 0), 0u)
      << m.error().Message();
  EXPECT_EQ(logs.WithMsg("closing MCP client").size(), 1u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return mcp_test::ChildCount() == children; }, 10s));
}

TEST(MCPManagerTest, StartForAgent) {
  if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
  config::AgentConfig cfg;
  auto s = server("everything", "", "node", "");
  s.args = {mcp_test::EverythingServer(), "stdio"};
  cfg.tools.mcp.servers = {s};
  llm_test::LogCapture logs;
  EXPECT_EQ(shell::mcp::StartForAgent(cfg, logs.logger), nullptr);  // not enabled
  cfg.tools.mcp.enabled = true;
  auto m = shell::mcp::StartForAgent(cfg, logs.logger);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->GetClient("everything"), nullptr);
  EXPECT_EQ(m->GetClient("other"), nullptr);
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(logs.WithMsg("MCP manager closed").size(), 1u);
  cfg.tools.mcp.servers[0].command = "/nonexistent/server";
  EXPECT_EQ(shell::mcp::StartForAgent(cfg, logs.logger), nullptr);
  EXPECT_EQ(logs.WithMsg("mcp_manager_init_failed").size(), 1u);
}

}  // namespace
