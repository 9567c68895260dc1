// Device-mesh tools against the fake device agent over real HTTP: the client's wire format,
// refusals, the adapter's definitions and results, and the MCP server's answers.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "shell/devicemesh/client.h"
#include "tests/support/fake_device_agent.h"
#include "tools/devicemesh/device_mesh_tools.h"
#include "tools/devicemesh/mcp_server.h"

namespace {

using json = nlohmann::json;

// Gives each test its own agent and a registry whose calls go to it. The agent has to be started
// first, because the client is built from its BaseURL. It is also declared first, so it is
// destroyed after the registry.
class DeviceMeshToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    agent.SetFile("/home/u/notes.txt", "hola desde el dispositivo");
    reg = pkg::devicemesh::NewToolRegistry(shell::devicemesh::NewClient(agent.BaseURL()));
    pkg::devicemesh::RegisterBuiltins(*reg, "all");
  }
  testsupport::FakeDeviceAgent agent;
  std::shared_ptr<pkg::devicemesh::ToolRegistry> reg;
};

TEST_F(DeviceMeshToolsTest, ClientWireFormat) {
  auto r = reg->Call(core::Context::Background(), "fs.read", json{{"path", "/home/u/notes.txt"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "hola desde el dispositivo");
  auto sent = agent.Requests();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent[0].items()) keys.push_back(k);
  // Sorted so that the comparison is about the exact set of fields: one more or one fewer fails,
  // their order does not matter.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "capability", "nonce", "request_id", "ts"}));
  // 24 hex digits are the length of 12 bytes; 22 base64 characters without padding are the length
  // of 16 bytes (128 bits / 6, rounded up).
  EXPECT_TRUE(std::regex_match(sent[0]["request_id"].get<std::string>(), std::regex("req_[0-9a-f]{24}")));
  EXPECT_TRUE(std::regex_match(sent[0]["nonce"].get<std::string>(), std::regex("[A-Za-z0-9+/]{22}")));
  EXPECT_EQ(sent[0]["capability"], "fs.read");
  EXPECT_EQ(sent[0]["args"], json({{"path", "/home/u/notes.txt"}}));
  // Two calls never share an id or a nonce.
  ASSERT_TRUE(reg->Call(core::Context::Background(), "fs.stat", json{{"path", "/home/u/notes.txt"}}));
  // Fetched again, since the first copy was taken before the second call and holds one request.
  sent = agent.Requests();
  EXPECT_NE(sent[0]["request_id"], sent[1]["request_id"]);
  EXPECT_NE(sent[0]["nonce"], sent[1]["nonce"]);
}

TEST_F(DeviceMeshToolsTest, RefusalsAndBadAnswers) {
  auto denied = reg->Call(core::Context::Background(), "pkg.install", json{{"name", "nmap"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "devicemesh: pkg.install: approval denied by operator");
  // The body parses and carries an error text, so that text becomes the message and the status 500
  // does not show.
  agent.Script("fs.stat", 500, R"({"request_id":"req_1","ok":false,"error":"denied"})");
  EXPECT_EQ(reg->Call(core::Context::Background(), "fs.stat", json{{"path", "/"}}).error().Message(),
            "devicemesh: fs.stat: denied");
  // 313 characters in all. The message quotes the first 200, which are the 6 of "<html>" and 194
  // x's, and then "...".
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  agent.Script("fs.stat", 502, html);
  auto bad = reg->Call(core::Context::Background(), "fs.stat", json{{"path", "/"}});
  ASSERT_FALSE(bad);
  // Compared as a prefix, because the JSON library's own wording follows the last colon.
  EXPECT_EQ(bad.error().Message().rfind("devicemesh: dispatch \"fs.stat\": decode response (status=502, body=\"<html>" +
                                            std::string(194, 'x') + "...\"): ",
                                        0),
            0u)
      << bad.error().Message();
  // Valid JSON that refuses without saying why: the message falls back to the status and the raw
  // body.
  agent.Script("fs.stat", 503, R"({"ok":false})");
  EXPECT_EQ(reg->Call(core::Context::Background(), "fs.stat", json{{"path", "/"}}).error().Message(),
            R"(devicemesh: dispatch "fs.stat": http 503: {"ok":false})");
  auto health = shell::devicemesh::NewClient(agent.BaseURL())->CheckHealth(core::Context::Background());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->device_id, "fake-device");
  // A client without an address can be built; the error comes from Call.
  EXPECT_EQ(shell::devicemesh::NewClient("")->Call(core::Context::Background(), {.capability = "x"}).error().Message(),
            "devicemesh.Client: BaseURL is empty");
}

TEST_F(DeviceMeshToolsTest, AdaptedTools) {
  auto list = tools::devicemesh::ToolsForLLM(reg);
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0].Def.Name, "docker.exec");  // name order
  const tools::Tool* kill = nullptr;
  const tools::Tool* exec = nullptr;
  // The pointers lead into list, which must not change while they are in use.
  for (const auto& t : list) {
    if (t.Def.Name == "proc.kill") kill = &t;
    if (t.Def.Name == "exec") exec = &t;
  }
  ASSERT_TRUE(kill && exec);
  EXPECT_EQ(kill->Def.Description,
            "Send a signal to a process. Signal default TERM. Killing destructive signals on processes owned "
            "by another uid requires approval. [device_mesh: proc.kill] (approval required)");
  std::vector<std::string> params;
  // One string per parameter, with "!" for required: a required array argv becomes "argv:array!".
  for (const auto& p : exec->Def.Parameters) params.push_back(p.Name + ":" + p.Type + (p.Required ? "!" : ""));
  EXPECT_EQ(params, (std::vector<std::string>{"argv:array!", "cwd:string", "timeout_s:integer"}));
  auto out = exec->Exec(core::Context::Background(), json{{"argv", {"echo", "hola"}}});
  ASSERT_FALSE(out.Failed()) << out.Err->Message();
  EXPECT_EQ(out.Output, R"({"duration_ms":1,"exit_code":0,"stderr":"","stdout":"hola\n"})");
  auto refused = exec->Exec(core::Context::Background(), json{{"argv", {"rm", "-rf"}}});
  ASSERT_TRUE(refused.Failed());
  // The tool is called "exec" but the error names the capability it is sent as, "shell.exec".
  EXPECT_EQ(refused.Err->Message(), "devicemesh: shell.exec: program not allowed on this device");
  EXPECT_TRUE(tools::devicemesh::ToolsForLLM(nullptr).empty());
}

TEST_F(DeviceMeshToolsTest, MCPServer) {
  // Ten input lines, nine replies: the notification has no id and gets no answer, while the
  // garbage line is answered with an error. That error takes index 1, so from index 2 on a reply's
  // index equals its request id.
  std::stringstream in, out;
  in << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" << "\n"
     << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
     << "garbage\n"
     << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" << "\n"
     << R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fs.read","arguments":{"path":"/home/u/notes.txt"}}})" << "\n"
     << R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fs.read","arguments":{}}})" << "\n"
     << R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" << "\n"
     // Unknown tools: one the device offers but the filter leaves out, one nobody has, none.
     << R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"exec","arguments":{}}})" << "\n"
     << R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no.such","arguments":{}}})" << "\n"
     << R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})" << "\n";
  // The server sees the filtered registry alone, which is why "exec" is unknown to it further down
  // although the device offers it.
  auto filtered = pkg::devicemesh::FilterByAllowed(reg, {"fs.read", "fs.list"});
  tools::devicemesh::ServeMCP(in, out, filtered, {});
  std::vector<json> replies;
  // One reply per line, so a reply broken over several lines would fail to parse here.
  for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  // JSON-RPC codes: -32700 for text that does not parse, -32601 below for an unknown method and
  // -32602 for a bad tool name.
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  ASSERT_EQ(replies[2]["result"]["tools"].size(), 2u);
  // The list comes in name order: fs.list, then fs.read.
  EXPECT_EQ(replies[2]["result"]["tools"][1]["name"], "fs.read");
  EXPECT_EQ(replies[3]["result"]["isError"], false);
  EXPECT_NE(replies[3]["result"]["content"][0]["text"].get<std::string>().find("hola desde el dispositivo"),
            std::string::npos);
  // Arguments that do not fit a known tool give a normal result marked isError, with the reason as
  // its text. An unknown tool, checked in the loop below, gives a protocol error and no result.
  EXPECT_EQ(replies[4]["result"]["isError"], true);
  EXPECT_EQ(replies[4]["result"]["content"][0]["text"],
            "devicemesh: invalid input for \"fs.read\": input.path: required field missing");
  EXPECT_EQ(replies[5]["error"]["code"], -32601);
  for (size_t i = 6; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["id"], i);  // the parse error has no id
    EXPECT_EQ(replies[i]["error"]["code"], -32602);
    EXPECT_FALSE(replies[i].contains("result"));
  }
  EXPECT_EQ(replies[7]["error"]["message"], "Unknown tool: no.such");
}

}  // namespace
