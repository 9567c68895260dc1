// The client the MCP conformance suite drives: `mcp-conformance-client <server-url>`. It runs
// the real launcher with one agent whose tools.mcp lists the scenario's server (Streamable
// HTTP), against the in-process test homeserver and a fake Messages API that calls every tool
// the agent is offered, once, with arguments made from the tool's schema. A person writes to
// the agent in a direct room; the program ends when the agent has answered.
//
// It judges nothing about MCP itself: the suite's scenario server does that from what it saw.
// The program fails (exit status 1) only when its own part goes wrong: the launcher does not
// start or the agent never answers. The agent's log goes to standard error, which the suite
// keeps with the scenario's results.
//
// The suite names the scenario in MCP_CONFORMANCE_SCENARIO and hands out
// http://localhost:<port> URLs; everything here talks to 127.0.0.1, except for the
// authorization scenarios: their servers name themselves by the URL handed out (the
// protected-resource metadata's resource), which the client must find equal to the URL it
// was given. Those scenarios also get an auth section as an operator would write it for such
// a server, with the credentials the suite hands out in MCP_CONFORMANCE_CONTEXT.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeMessagesReply;
using testsupport::FakeMessagesRequest;

constexpr const char* kAgent = "mcp-conformance";
constexpr const char* kAgentUser = "@mcp-conformance:localhost";
// Every tool of the scenario's server reaches the model with this in front of its name.
constexpr const char* kPrefix = "conformance_";

std::string gServerURL;  // on 127.0.0.1
std::string gGivenURL;   // as the suite handed it out

std::string loopbackURL(std::string url) {
  const std::string from = "://localhost";
  if (auto at = url.find(from); at != std::string::npos) url.replace(at, from.size(), "://127.0.0.1");
  return url;
}

// A value for one property of a tool's input schema: its default when it has one, else the
// first enumerated value, else a plain value of its type.
json sampleValue(const json& prop, int n) {
  if (!prop.is_object()) return "test";
  if (prop.contains("default")) return prop["default"];
  if (prop.contains("enum") && prop["enum"].is_array() && !prop["enum"].empty()) return prop["enum"][0];
  const std::string type = prop.contains("type") && prop["type"].is_string() ? prop["type"].get<std::string>() : "";
  if (type == "number" || type == "integer") return n;
  if (type == "boolean") return true;
  if (type == "array") return json::array();
  if (type == "object") return json::object();
  return "test";
}

json sampleArguments(const json& schema) {
  json args = json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return args;
  int n = 1;
  for (const auto& [name, prop] : schema["properties"].items()) args[name] = sampleValue(prop, n++);
  return args;
}

// The model: asked with tool results, it reports them; otherwise it calls every tool offered
// at once; offered none, it says so.
FakeMessagesReply callEveryTool(const FakeMessagesRequest& req) {
  if (auto result = req.LastToolResult()) return FakeMessagesReply::Text("resultados: " + *result);
  std::vector<testsupport::FakeToolUse> uses;
  if (req.json.is_object() && req.json.contains("tools") && req.json["tools"].is_array()) {
    for (const auto& t : req.json["tools"]) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
      uses.push_back({"", t["name"].get<std::string>(), sampleArguments(t.value("input_schema", json::object()))});
    }
  }
  if (uses.empty()) return FakeMessagesReply::Text("sin herramientas");
  return FakeMessagesReply::ToolUse(std::move(uses));
}

bool isAuthScenario(const char* scenario) {
  return scenario && std::string(scenario).rfind("auth/", 0) == 0;
}

// The auth section of an authorization scenario's server and the environment it names. The
// authorization servers of the suite approve without a person, so the launcher takes the
// authorization request itself.
std::string authSection(const std::string& scenario, std::vector<std::string>& env) {
  json context = json::parse(std::getenv("MCP_CONFORMANCE_CONTEXT") ? std::getenv("MCP_CONFORMANCE_CONTEXT") : "{}",
                             nullptr, false);
  if (!context.is_object()) context = json::object();
  std::string out = "        auth:\n          consent: automatic\n"
                    "          client_metadata_url: https://conformance-test.local/client-metadata.json\n";
  if (scenario.rfind("auth/client-credentials-", 0) == 0) out += "          grant: client_credentials\n";
  if (context.contains("client_id")) out += "          client_id: " + context["client_id"].dump() + "\n";
  if (context.contains("client_secret")) {
    out += "          client_secret_env: CONFORMANCE_CLIENT_SECRET\n";
    env.push_back("CONFORMANCE_CLIENT_SECRET=" + context["client_secret"].get<std::string>());
  }
  if (context.contains("private_key_pem")) {
    out += "          private_key_env: CONFORMANCE_PRIVATE_KEY\n";
    env.push_back("CONFORMANCE_PRIVATE_KEY=" + context["private_key_pem"].get<std::string>());
  }
  if (context.contains("signing_algorithm")) {
    out += "          signing_alg: " + context["signing_algorithm"].get<std::string>() + "\n";
  }
  return out;
}

// The agent's entry for the scenario's server.
std::string serverEntry(const std::string& url, const std::string& auth) {
  return "      - name: conformance\n"
         "        transport: http\n"
         "        url: \"" + url + "\"\n"
         "        prefix: " + kPrefix + "\n"
         "        timeout: 20s\n"
         // Nobody answers in the driver's room: the suite's questions take the defaults at once.
         "        elicitation: defaults\n" + auth;
}

TEST(MCPConformanceClient, AgentCallsTheScenarioTools) {
  ASSERT_FALSE(gServerURL.empty()) << "usage: mcp-conformance-client <server-url>";
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::cerr << "scenario " << (scenario ? scenario : "(not named)") << ", server " << gServerURL << "\n";

  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();
  testsupport::FakeAnthropic model;
  ASSERT_TRUE(model.Start().has_value());
  model.SetResponder(callEveryTool);

  std::vector<std::string> env = {"CONFORMANCE_ANTHROPIC_KEY=sk-ant-conformance"};
  std::string url = gServerURL, auth;
  if (isAuthScenario(scenario)) {
    url = gGivenURL;
    auth = authSection(scenario, env);
  }

  e2e::WorkDir work{"mcp-conformance"};
  work.WriteAgent(kAgent,
                  e2e::AgentSection(kAgent, "MCP Conformance", "agent", "  description: Eres un asistente.\n") +
                      e2e::ModelSection("anthropic", "claude-test", model.BaseURL(), "CONFORMANCE_ANTHROPIC_KEY",
                                        "    max_tokens: 256\n"
                                        "  tool_use:\n    enabled: true\n    max_iterations: 3\n") +
                      "tools:\n  mcp:\n    enabled: true\n    servers:\n" + serverEntry(url, auth) +
                      e2e::MatrixSection(kAgent));

  hs.ClearRequests();
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs, {.env = e2e::WithTokens(env, tokens, {kAgent})}));
  const bool syncing = e2e::WaitSyncing(hs, kAgent, 25s);
  if (syncing) {
    auto sent = hs.SendText(*dm, "alice", "usa todas tus herramientas");
    ASSERT_TRUE(sent.has_value());
    auto answer = e2e::WaitAnswer(hs, *dm, kAgentUser, *sent, 25s);
    EXPECT_TRUE(answer.has_value()) << "the agent did not answer";
    if (answer) std::cerr << "agent answered: " << answer->Body() << "\n";
  }
  EXPECT_EQ(proc.Stop(SIGTERM, 20s), 0);
  std::cerr << "--- agent log ---\n" << work.LogOf(kAgent) << "--- launcher stderr ---\n" << proc.Stderr();
  EXPECT_TRUE(syncing) << "the agent never synced";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    gGivenURL = argv[argc - 1];
    gServerURL = loopbackURL(gGivenURL);
  }
  return RUN_ALL_TESTS();
}
