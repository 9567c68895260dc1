// MCP tools in the registry: names with prefix and filter, parameters from the server's
// schema, results and errors as the model sees them, against the real server-everything and
// server-filesystem.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/mcp/manager.h"
#include "tests/common/temp_dir.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/shell/mcp/mcp_test_util.h"
#include "tools/mcptools/mcp_tools.h"
#include "tools/registry.h"

namespace {

using namespace std::chrono_literals;
using tools::mcptools::ConvertSchema;
using tools::mcptools::ExtractTextFromResult;

// Shows how incomplete schemas are read. In the first case b has no type and a numeric
// description, so it becomes a string with empty text; c has a list of types and becomes a string
// too; x is required but has no property, so it yields nothing. Input that is not a usable object
// schema gives an empty list instead of an error.
TEST(MCPToolsTest, ConvertSchema) {
  struct Case {
    const char* name;
    const char* schema;
    std::vector<std::string> want;  // "name:type:required:description"
  } cases[] = {
      {"object with properties",
       R"({"type":"object","properties":{"a":{"type":"integer","description":"A"},
           "b":{"description":7},"c":{"type":["string","null"]}},"required":["a","x"]})",
       {"a:integer:1:A", "b:string:0:", "c:string:0:"}},
      {"not an object schema", R"({"type":"string"})", {}},
      {"object without properties", R"({"type":"object"})", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Each parameter is flattened to one string so that a mismatch prints readably.
    for (const auto& p : ConvertSchema(c.schema)) {
      got.push_back(p.Name + ":" + p.Type + ":" + (p.Required ? "1" : "0") + ":" + p.Description);
    }
    // Sorting keeps the test independent of the order in which the properties come out.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// Text parts are joined without a separator, "ab" and "cd" giving "abcd". A part of another kind
// leaves a placeholder line with its type, the flag after the parts adds the "[ERROR] " mark, and
// a null result gives empty text.
TEST(MCPToolsTest, ExtractText) {
  shell::mcp::CallResult two{{{"text", "ab"}, {"text", "cd"}}, false};
  EXPECT_EQ(ExtractTextFromResult(&two), "abcd");
  shell::mcp::CallResult err{{{"text", "x"}}, true};
  EXPECT_EQ(ExtractTextFromResult(&err), "[ERROR] x");
  shell::mcp::CallResult mixed{{{"image", ""}, {"text", "t"}}, false};
  EXPECT_EQ(ExtractTextFromResult(&mixed), "[non-text content: image]\nt");
  EXPECT_EQ(ExtractTextFromResult(nullptr), "");
}

// Starts two Node servers over real connections, so it is skipped where they are not installed.
// The steps share one manager, and closing it has to come last among the calls.
TEST(MCPToolsTest, RegisteredToolsCallTheServer) {
  if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
  testutil::TempDir dir("mcp-tools");
  dir.Write("nota.txt", "hola");
  llm_test::LogCapture logs;
  std::vector<config::MCPServerCfg> servers(2);
  servers[0].name = "everything";
  servers[0].command = "node";
  servers[0].args = {mcp_test::EverythingServer(), "stdio"};
  servers[0].prefix = "ev_";
  // The filter uses the server's own names, without the prefix: "echo" is selected here and
  // registered as "ev_echo".
  servers[0].tools = {"echo", "get-sum"};
  servers[1].name = "files";
  servers[1].command = "node";
  // The temporary directory is the one the file server may read, which makes nota.txt readable and
  // the later path outside it a refusal.
  servers[1].args = {mcp_test::FilesystemServer(), dir.Path()};
  servers[1].tools = {"read_text_file"};
  servers[1].timeout = 20s;
  auto m = shell::mcp::Manager::New(core::Context::Background(), servers, logs.logger);
  ASSERT_TRUE(m) << m.error().Message();

  tools::Registry reg(logs.logger);
  tools::mcptools::RegisterMCPTools(reg, m->get(), servers, logs.logger);
  // The exact list shows that tools left out by the filters are not registered, and that a server
  // without a prefix keeps its names as they are.
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"ev_echo", "ev_get-sum", "read_text_file"}));
  auto echo = reg.Get("ev_echo");
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->Def.Parameters.size(), 1u);
  EXPECT_EQ(echo->Def.Parameters[0].Name, "message");
  EXPECT_TRUE(echo->Def.Parameters[0].Required);

  auto r = reg.Execute(core::Context::Background(), "ev_echo", R"({"message":"hi"})");
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output, "Echo: hi");
  auto file = reg.Execute(core::Context::Background(), "read_text_file",
                          nlohmann::json{{"path", dir.Join("nota.txt")}}.dump());
  ASSERT_FALSE(file.Failed()) << file.Err->Message();
  EXPECT_EQ(file.Output, "hola");
  // The server's refusal reaches the model as a tool error.
  auto refused = reg.Execute(core::Context::Background(), "read_text_file", R"({"path":"/etc/passwd"})");
  ASSERT_TRUE(refused.Failed());
  // A result of 0 from rfind with start 0 means that the message begins with the mark, the same
  // one that ExtractTextFromResult puts before a failed result.
  EXPECT_EQ(refused.Err->Message().rfind("[ERROR] ", 0), 0u) << refused.Err->Message();

  // After the manager closed, calls fail with the call error and are logged.
  EXPECT_TRUE((*m)->Close());
  auto closed = reg.Execute(core::Context::Background(), "ev_echo", R"({"message":"hi"})");
  ASSERT_TRUE(closed.Failed());
  EXPECT_EQ(closed.Err->Message().rfind("tool call failed: ", 0), 0u);
  // One record, although two calls failed: the server's refusal was a completed call and is not
  // logged under this message, while the call after Close is.
  EXPECT_EQ(logs.WithMsg("MCP tool call failed").size(), 1u);
  // One record for each configured server.
  EXPECT_EQ(logs.WithMsg("registered MCP tools").size(), 2u);
}

}  // namespace
