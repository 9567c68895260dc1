// Model conversations through the real launcher binary: the test homeserver and scriptable
// OpenAI-compatible model servers run in this process, the launcher in a temporary working
// directory. Assertions read what arrives in the rooms, what the model was sent, the memory
// database, the audit file and the agent's log.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/sqlite.h"
#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_openai.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
using testsupport::FakeToolCall;

constexpr const char* kModelAgent = "model-bot";
constexpr const char* kModelAgentUser = "@model-bot:localhost";
constexpr const char* kModelError = "Sorry, I encountered an error.";
constexpr const char* kMaxIterations =
    "I've reached the maximum number of tool iterations. Here's what I found so far.";
// agent.description followed by the personality block built from role, tone, humor and
// verbosity.
constexpr const char* kSystemPrompt =
    "Eres el asistente de pruebas.\n\n"
    "## Tu personalidad\n\n"
    "**Rol**: asistente.\n"
    "\n**Como te comunicas**:\n"
    "- Tono: amable\n"
    "- Humor: seco\n"
    "- Verbosidad: concise\n";

struct AgentOptions {
  int windowSize = 20;
  int maxIterations = 2;
  std::string llmExtra;  // more keys of the llm section (fallback, reasoning)
  std::string extra;     // more keys of the security section
  bool auditToRoom = false;
};

class ModelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "bob", kModelAgent}, tokens));
    auto shared = hs.CreateRoom("alice", {.join = {"bob", kModelAgent}});
    ASSERT_TRUE(shared.has_value());
    room = *shared;
    auto direct = hs.CreateRoom("alice", {.join = {kModelAgent}, .direct = true});
    ASSERT_TRUE(direct.has_value());
    dm = *direct;
    auto auditRoom = hs.CreateRoom("alice", {.join = {kModelAgent}});
    ASSERT_TRUE(auditRoom.has_value());
    auditRoomID = *auditRoom;

    ASSERT_TRUE(model.Start().has_value());
    // Once the scripted replies are used up the model echoes the last user turn.
    model.SetResponder(
        [](const FakeChatRequest& r) { return FakeChatReply::Text("eco: " + r.LastUserText()); });
    ASSERT_FALSE(dir.empty());
  }

  void TearDown() override {
    proc.Kill();
    if (HasFailure()) {
      std::cerr << "--- agent log\n" << logOf(kModelAgent) << "--- launcher log\n" << logOf("launcher");
    }
    model.Stop();
    fallback.Stop();
  }

  void write(const std::string& rel, const std::string& text) { work.Write(rel, text); }

  void writeAgent(const AgentOptions& o = {}) {
    work.WriteAgent(
        kModelAgent,
        e2e::AgentSection(kModelAgent, "Model Bot", "agent",
                          "  description: Eres el asistente de pruebas.\n") +
            "personality:\n  tone: amable\n  verbosity: concise\n  role: asistente\n"
            "  communication:\n    humor: seco\n" +
            e2e::ModelSection("openai", "primary-model", model.BaseURL(), "E2E_MODEL_KEY",
                              "    max_tokens: 300\n    temperature: 0.5\n"
                              "  tool_use:\n    enabled: true\n    max_iterations: " +
                                  std::to_string(o.maxIterations) + "\n" + o.llmExtra) +
            e2e::MatrixSection(kModelAgent, "  threads:\n    enabled: true\n") +
            "memory:\n  enabled: true\n  window_size: " + std::to_string(o.windowSize) +
            "\ntools:\n  memory:\n    enabled: true\n"
            "security:\n  audit:\n    enabled: true\n    log_file: audit/model-bot.jsonl\n" +
            (o.auditToRoom ? "    log_to_room: \"" + auditRoomID + "\"\n" : std::string()) +
            o.extra);
  }

  void startLauncher() {
    hs.ClearRequests();
    // A zone three hours east of UTC, named ABC: local times show it, stored and audited
    // times must not.
    auto env = e2e::WithTokens({"E2E_MODEL_KEY=sk-e2e-primary", "TZ=ABC-3"}, tokens, {kModelAgent});
    ASSERT_TRUE(proc.Start(work, hs, {.env = std::move(env)}));
    ASSERT_TRUE(waitSyncing()) << "the agent never synced";
  }

  // SIGTERM and wait: the launcher must end cleanly.
  void stopLauncher() { EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0); }

  bool launcherAlive() { return proc.Alive(); }

  bool waitSyncing() { return e2e::WaitSyncing(hs, kModelAgent, 30s); }

  std::string logOf(const std::string& id) const { return work.LogOf(id); }

  bool waitLog(const std::string& needle, std::chrono::seconds timeout = 20s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (logOf(kModelAgent).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static bool isReplyTo(const testsupport::Event& e, const std::string& eventID) {
    return e2e::IsReplyTo(e, kModelAgentUser, eventID);
  }

  // Sends body to the room as sender and returns the agent's answer to it: its first reply
  // that is not a tool notice.
  std::string ask(const std::string& in, const std::string& body,
                  const std::string& sender = "alice") {
    return ask(in, json{{"msgtype", "m.text"}, {"body", body}}, sender);
  }
  std::string ask(const std::string& in, const json& content, const std::string& sender) {
    const std::string body = content.value("body", "");
    auto sent = hs.Send(in, sender, content);
    if (!sent) return "<send failed>";
    lastEvent = *sent;
    auto ev = e2e::WaitAnswer(hs, in, kModelAgentUser, *sent, 30s);
    return ev ? ev->Body() : "<no answer to " + body + ">";
  }

  // Every reply of the agent to the last message asked, in order.
  std::vector<std::string> replies(const std::string& in) const {
    std::vector<std::string> out;
    for (const auto& e : hs.Timeline(in))
      if (isReplyTo(e, lastEvent)) out.push_back(e.Body());
    return out;
  }

  // The messages of a chat request, without the system prompt.
  static json turns(const FakeChatRequest& r) {
    json out = json::array();
    for (const auto& m : r.json["messages"])
      if (m["role"] != "system") out.push_back(m);
    return out;
  }
  static json userAndAssistant(std::initializer_list<std::pair<const char*, std::string>> list) {
    json out = json::array();
    for (const auto& [role, content] : list) out.push_back({{"role", role}, {"content", content}});
    return out;
  }

  std::vector<json> auditLines() const {
    std::vector<json> out;
    std::ifstream in(fs::path(dir) / "audit" / "model-bot.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The audit lines of one type, as "sender|room|detail".
  std::vector<std::string> audit(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& l : auditLines())
      if (l["event_type"] == type)
        out.push_back(l.value("sender_id", "") + "|" + l.value("room_id", "") + "|" +
                      l.value("detail", ""));
    return out;
  }

  // (role, content) of the stored turns of a conversation, oldest first.
  std::vector<std::pair<std::string, std::string>> storedTurns(const std::string& key) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = core::Database::Open(dir + "/data/model-bot/memory.db", {.create = false});
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      return out;
    }
    auto rows = db->Query(
        "SELECT role, content FROM messages WHERE agent_id = ? AND room_id = ? ORDER BY id",
        {std::string(kModelAgent), key});
    if (!rows) {
      ADD_FAILURE() << rows.error().Message();
      return out;
    }
    for (const auto& r : *rows) out.emplace_back(r.Text(0), r.Text(1));
    return out;
  }

  testsupport::Homeserver hs;
  testsupport::FakeOpenAI model, fallback;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"model-e2e"};
  const std::string dir = work.Path();
  std::string room, dm, auditRoomID, lastEvent;
  e2e::Launcher proc;
};

TEST_F(ModelE2E, DirectMessagesAndMentionsAreAnsweredWithThePromptAndTheWindow) {
  writeAgent({.auditToRoom = true});
  startLauncher();

  model.Enqueue(FakeChatReply::Text("primera respuesta"));
  EXPECT_EQ(ask(dm, "hola"), "primera respuesta");
  EXPECT_EQ(ask(dm, "¿y después?"), "eco: ¿y después?");
  std::string mention = std::string(kModelAgentUser) + " ¿quién eres?";
  EXPECT_EQ(ask(room, mention), "eco: " + mention);
  // A message in the shared room that names nobody reaches no model.
  ASSERT_TRUE(hs.SendText(room, "bob", "charla entre humanos").has_value());
  EXPECT_EQ(ask(room, mention + " otra vez", "bob"), "eco: " + mention + " otra vez");

  auto reqs = model.ChatRequests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-e2e-primary");
    EXPECT_EQ(r.json["model"], "primary-model");
    EXPECT_EQ(r.json["max_tokens"], 300);
    EXPECT_EQ(r.json["temperature"], 0.5);
    ASSERT_GE(r.json["messages"].size(), 2u);
    EXPECT_EQ(r.json["messages"][0], json({{"role", "system"}, {"content", kSystemPrompt}}));
    std::vector<std::string> tools;
    for (const auto& t : r.json["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_TRUE(std::find(tools.begin(), tools.end(), "current_time") != tools.end());
    EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
  }
  // Each conversation sees its own turns: the direct room's, then the shared room's.
  EXPECT_EQ(turns(reqs[0]), userAndAssistant({{"user", "hola"}}));
  EXPECT_EQ(turns(reqs[1]), userAndAssistant({{"user", "hola"},
                                              {"assistant", "primera respuesta"},
                                              {"user", "¿y después?"}}));
  EXPECT_EQ(turns(reqs[2]), userAndAssistant({{"user", mention}}));
  EXPECT_EQ(turns(reqs[3]), userAndAssistant({{"user", mention},
                                              {"assistant", "eco: " + mention},
                                              {"user", mention + " otra vez"}}));

  // One message_received per handled message (the unaddressed one included), one
  // llm_request per model call.
  std::string alice = hs.UserID("alice"), bob = hs.UserID("bob");
  // bob's two messages are handled in tasks of their own and may be recorded in any order.
  auto received = audit("message_received");
  std::sort(received.begin(), received.end());
  std::vector<std::string> want{alice + "|" + dm + "|is_dm=true is_mention=false",
                                alice + "|" + dm + "|is_dm=true is_mention=false",
                                alice + "|" + room + "|is_dm=false is_mention=true",
                                bob + "|" + room + "|is_dm=false is_mention=false",
                                bob + "|" + room + "|is_dm=false is_mention=true"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(received, want);
  auto calls = audit("llm_request");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "||provider=openai model=primary-model content_len=17 tool_calls=0");
  std::string firstLine;
  std::getline(std::ifstream(fs::path(dir) / "audit" / "model-bot.jsonl"), firstLine);
  auto first = nlohmann::ordered_json::parse(firstLine);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "agent_id", "event_type", "sender_id",
                                            "room_id", "detail"}));
  EXPECT_EQ(first["agent_id"], kModelAgent);
  std::string time = first["time"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << time;

  // The same events as short lines in the audit room; empty fields print as nothing.
  auto posted = [&](const std::string& line) {
    return hs
        .WaitForEvent(
            auditRoomID,
            [&](const testsupport::Event& e) { return e.sender == kModelAgentUser && e.Body() == line; },
            10s)
        .has_value();
  };
  EXPECT_TRUE(posted("**[audit]** `message_received` | agent=model-bot sender=" + alice +
                     " room=" + dm + " | is_dm=true is_mention=false"));
  EXPECT_TRUE(posted("**[audit]** `llm_request` | agent=model-bot sender= room= | "
                     "provider=openai model=primary-model content_len=17 tool_calls=0"));

  // Messages handled at the same time each get their answer and each user turn is stored.
  std::vector<std::string> sentIDs;
  for (int i = 0; i < 4; ++i) {
    auto id = hs.SendText(dm, "alice", "a la vez " + std::to_string(i));
    ASSERT_TRUE(id.has_value());
    sentIDs.push_back(*id);
  }
  for (const auto& id : sentIDs) {
    EXPECT_TRUE(hs.WaitForEvent(dm, [&](const testsupport::Event& e) { return isReplyTo(e, id); },
                                30s)
                    .has_value());
  }
  std::multiset<std::string> storedUser;
  for (const auto& [role, content] : storedTurns(dm))
    if (role == "user" && content.starts_with("a la vez ")) storedUser.insert(content);
  EXPECT_EQ(storedUser, (std::multiset<std::string>{"a la vez 0", "a la vez 1", "a la vez 2",
                                                     "a la vez 3"}));
  EXPECT_EQ(storedTurns(dm).size(), 12u) << "two earlier exchanges and four new ones";
}

TEST_F(ModelE2E, SystemPromptFileIsReadOnEveryCallAndFallsBackToTheDescription) {
  writeAgent({.llmExtra = "  reasoning:\n    system_prompt_file: prompt.md\n"});
  startLauncher();
  const std::string personality = std::string(kSystemPrompt).substr(
      std::string_view(kSystemPrompt).find("## Tu personalidad"));

  EXPECT_EQ(ask(dm, "uno"), "eco: uno");
  EXPECT_EQ(model.ChatRequests().back().json["messages"][0]["content"], std::string(kSystemPrompt));
  EXPECT_TRUE(waitLog("\"msg\":\"failed to load system_prompt_file, using description\""));
  EXPECT_TRUE(waitLog("\"path\":\"agents/model-bot/prompt.md\""));

  // Written while the agent runs: the next call uses it, unchanged, before the personality.
  write("agents/model-bot/prompt.md", "Prompt desde fichero.\n");
  EXPECT_EQ(ask(dm, "dos"), "eco: dos");
  EXPECT_EQ(model.ChatRequests().back().json["messages"][0]["content"],
            "Prompt desde fichero.\n\n\n" + personality);
}

TEST_F(ModelE2E, ToolCallsRunWithNoticesDenialsErrorsAndTheIterationLimit) {
  write("security/permissions.yaml",
        "policies:\n  - agent_group: model-bot\n    permissions:\n"
        "      - user_group: \"@alice:localhost\"\n        actions: [\"*\"]\n"
        "      - user_group: \"@bob:localhost\"\n        actions: [\"ask\", \"tool:memory_*\"]\n");
  writeAgent();
  startLauncher();

  // current_time: notice, tool result for the model, final answer.
  model.Enqueue(FakeChatReply::Calls({{"call_t1", "current_time", "{}"}}, "miro el reloj"));
  model.Enqueue(FakeChatReply::Text("son las tantas"));
  EXPECT_EQ(ask(dm, "¿hora?"), "son las tantas");
  EXPECT_EQ(replies(dm), (std::vector<std::string>{"🔨 current_time", "son las tantas"}));
  auto reqs = model.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  json second = turns(reqs[1]);
  ASSERT_EQ(second.size(), 3u) << second.dump();
  EXPECT_EQ(second[0], json({{"role", "user"}, {"content", "¿hora?"}}));
  EXPECT_EQ(second[1], json::parse(R"({"role":"assistant","content":"miro el reloj",
      "tool_calls":[{"id":"call_t1","type":"function",
                     "function":{"name":"current_time","arguments":"{}"}}]})"));
  EXPECT_EQ(second[2]["role"], "tool");
  EXPECT_EQ(second[2]["tool_call_id"], "call_t1");
  std::string output = second[2]["content"];
  EXPECT_TRUE(std::regex_match(
      output, std::regex(R"(Current time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+03:00\nTimezone: ABC)")))
      << output;
  auto execs = audit("tool_exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].rfind("||tool=current_time duration_ms=", 0), 0u) << execs[0];

  // A tool that does not exist and arguments that are no JSON object: the model gets the
  // errors as tool results and goes on; the user sees the notices and the final answer.
  model.ClearRequests();
  model.Enqueue(FakeChatReply::Calls({{"call_x", "no_such_tool", "{}"},
                                      {"call_y", "current_time", "[1, 2]"},
                                      {"call_z", "current_time", "not json"}}));
  model.Enqueue(FakeChatReply::Text("sin herramientas"));
  EXPECT_EQ(ask(dm, "prueba rara"), "sin herramientas");
  EXPECT_EQ(replies(dm), (std::vector<std::string>{"🔨 no_such_tool",
                                                   "🔨 current_time",
                                                   "🔨 current_time",
                                                   "sin herramientas"}));
  reqs = model.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  json t = turns(reqs[1]);
  ASSERT_GE(t.size(), 3u);
  json results(t.end() - 3, t.end());
  EXPECT_EQ(results[0], json({{"role", "tool"},
                              {"content", "error: tool \"no_such_tool\" not found"},
                              {"tool_call_id", "call_x"}}));
  for (int i : {1, 2}) {
    std::string out = results[i]["content"];
    EXPECT_EQ(out.rfind("error: parse args for \"current_time\": ", 0), 0u) << out;
  }
  EXPECT_EQ(audit("tool_exec").size(), 1u) << "failed look-ups and parses are not audited";

  // A model that keeps calling tools is stopped at max_iterations (2) with the fixed text,
  // which becomes the conversation's answer.
  model.ClearRequests();
  for (int i = 0; i < 2; ++i) model.Enqueue(FakeChatReply::Calls({{"", "current_time", ""}}));
  EXPECT_EQ(ask(dm, "no pares"), kMaxIterations);
  EXPECT_EQ(model.ChatRequests().size(), 2u);
  EXPECT_EQ(replies(dm), (std::vector<std::string>{"🔨 current_time",
                                                   "🔨 current_time", kMaxIterations}));
  EXPECT_EQ(ask(dm, "¿sigues?"), "eco: ¿sigues?");
  json after = turns(model.ChatRequests().back());
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], json({{"role", "assistant"}, {"content", kMaxIterations}}));

  // bob may ask but not use current_time: no notice, no execution, the model is told.
  model.ClearRequests();
  const size_t execsBefore = audit("tool_exec").size();
  model.Enqueue(FakeChatReply::Calls({{"call_d", "current_time", "{}"}}));
  model.Enqueue(FakeChatReply::Text("no puedo mirar la hora"));
  EXPECT_EQ(ask(room, std::string(kModelAgentUser) + " ¿hora?", "bob"), "no puedo mirar la hora");
  EXPECT_EQ(replies(room), (std::vector<std::string>{"no puedo mirar la hora"}));
  reqs = model.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(turns(reqs[1]).back(),
            json({{"role", "tool"},
                  {"content", "error: permission denied for tool current_time"},
                  {"tool_call_id", "call_d"}}));
  EXPECT_EQ(audit("tool_exec").size(), execsBefore);
  EXPECT_TRUE(waitLog("\"msg\":\"tool_denied\"") &&
              waitLog("\"tool\":\"current_time\",\"sender\":\"@bob:localhost\""));
}

TEST_F(ModelE2E, MalformedModelAnswersGetTheErrorReplyAndTheAgentKeepsRunning) {
  writeAgent();
  startLauncher();

  struct Case {
    const char* name;
    FakeChatReply reply;
    const char* auditError;  // start of the error in the llm_error detail
  };
  std::vector<Case> cases;
  cases.push_back({"not JSON", FakeChatReply::Raw(200, "esto no es json"),
                   "openai completion: decode response: not valid JSON: esto no es json"});
  cases.push_back({"no choices", FakeChatReply::NoChoices(), "openai: empty choices"});
  cases.push_back({"error status", FakeChatReply::Error(503, "overloaded"),
                   "openai completion: status 503: "});
  // A server that echoes the refused key: the key must not reach any log or audit line.
  cases.push_back({"refused key", FakeChatReply::Error(401, "Incorrect API key: sk-e2e-primary"),
                   "openai completion: status 401: "});
  cases.push_back({"choices not a list", FakeChatReply::Raw(200, R"({"choices": {"a": 1}})",
                                                            "application/json"),
                   "openai completion: decode response: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.Enqueue(std::move(c.reply));
    EXPECT_EQ(ask(dm, c.name), kModelError);
    auto errors = audit("llm_error");
    ASSERT_FALSE(errors.empty());
    std::string prefix = std::string("||provider=openai model=primary-model error=") + c.auditError;
    EXPECT_EQ(errors.back().rfind(prefix, 0), 0u) << errors.back();
  }
  ASSERT_TRUE(launcherAlive());
  // The failed questions stay in the conversation; no answer was added for them.
  model.ClearRequests();
  EXPECT_EQ(ask(dm, "¿sigues ahí?"), "eco: ¿sigues ahí?");
  EXPECT_EQ(turns(model.ChatRequests().at(0)),
            userAndAssistant({{"user", "not JSON"},
                              {"user", "no choices"},
                              {"user", "error status"},
                              {"user", "refused key"},
                              {"user", "choices not a list"},
                              {"user", "¿sigues ahí?"}}));
  EXPECT_EQ(audit("llm_error").size(), cases.size());
  for (const auto& e : audit("llm_error")) EXPECT_EQ(e.find("sk-e2e-primary"), std::string::npos) << e;
  EXPECT_EQ(logOf(kModelAgent).find("sk-e2e-primary"), std::string::npos);
  EXPECT_NE(logOf(kModelAgent).find("Incorrect API key: [REDACTED]"), std::string::npos);

  // A model that does not answer does not hold up shutdown: the call is cancelled.
  model.ClearRequests();
  model.Enqueue(FakeChatReply::Text("demasiado tarde").After(120s));
  ASSERT_TRUE(hs.SendText(dm, "alice", "¿hay alguien?").has_value());
  ASSERT_TRUE(model.WaitForChatRequests(1, 30s));
  const auto stopping = std::chrono::steady_clock::now();
  stopLauncher();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
}

TEST_F(ModelE2E, FallbackModelAnswersWhenThePrimaryFails) {
  ASSERT_TRUE(fallback.Start().has_value());
  fallback.SetResponder([](const FakeChatRequest& r) {
    return FakeChatReply::Text("respaldo: " + r.LastUserText());
  });
  writeAgent({.llmExtra = "  fallback:\n    provider: openai\n    model: fallback-model\n"
                          "    max_tokens: 100\n    base_url: " +
                          fallback.BaseURL() + "\n    api_key_env: E2E_FALLBACK_KEY\n"});
  startLauncher();

  model.Enqueue(FakeChatReply::Error(500, "primary down"));
  EXPECT_EQ(ask(dm, "hola"), "respaldo: hola");
  ASSERT_EQ(fallback.ChatRequests().size(), 1u);
  FakeChatRequest got = fallback.ChatRequests()[0];
  EXPECT_EQ(got.json["model"], "fallback-model");
  EXPECT_EQ(got.json["max_tokens"], 100);
  EXPECT_EQ(got.json["temperature"], 0.5);
  EXPECT_EQ(got.json["messages"][0]["content"], std::string(kSystemPrompt));
  EXPECT_EQ(got.Header("Authorization"), "Bearer qubrit") << "unset key variable";
  EXPECT_TRUE(waitLog("\"msg\":\"llm_fallback_triggered\""));
  EXPECT_TRUE(waitLog("\"primary_err\":\"openai completion: status 500: "));

  // A healthy primary is tried first on every call; when both fail the user gets the error.
  EXPECT_EQ(ask(dm, "otra"), "eco: otra");
  EXPECT_EQ(fallback.ChatRequests().size(), 1u);
  model.Enqueue(FakeChatReply::Error(500, "primary down"));
  fallback.Enqueue(FakeChatReply::Raw(200, "roto"));
  EXPECT_EQ(ask(dm, "ambos caídos"), kModelError);
  auto errors = audit("llm_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("||provider=openai model=primary-model error=openai completion: "
                            "decode response: not valid JSON: roto",
                            0),
            0u)
      << errors[0];

  // A fallback that cannot be built leaves the agent running on its primary alone.
  stopLauncher();
  writeAgent({.llmExtra = "  fallback:\n    provider: bogus\n"});
  startLauncher();
  EXPECT_TRUE(waitLog("\"msg\":\"fallback LLM config error\""));
  EXPECT_TRUE(waitLog("\"err\":\"unknown LLM provider: bogus\""));
  model.Enqueue(FakeChatReply::Error(500, "primary down"));
  EXPECT_EQ(ask(dm, "sin respaldo"), kModelError);
  EXPECT_EQ(ask(dm, "de nuevo"), "eco: de nuevo");
  EXPECT_EQ(fallback.ChatRequests().size(), 2u);
}

// !metrics at the launcher's default log level counts what happened today: the messages
// received (the command itself among them), the model calls with their latency and tokens.
TEST_F(ModelE2E, MetricsCountMessagesAndModelCallsAtTheDefaultLogLevel) {
  writeAgent();
  startLauncher();
  auto reply = FakeChatReply::Text("hola a ti");
  reply.usage = testsupport::FakeUsage{30, 12, 42};
  model.Enqueue(std::move(reply).After(20ms));
  EXPECT_EQ(ask(dm, "hola"), "hola a ti");
  std::string table = ask(dm, "!metrics");
  // The log is written by a background writer: the !metrics message's own records may or may
  // not be in the file when the command reads it, so its message and command may be missing
  // from the counts; the earlier question's records always are there.
  for (const char* row : {R"(\| Mensajes recibidos \| [12] \|)", R"(\| Comandos ejecutados \| [01] \|)",
                          R"(\| Llamadas LLM \| 1 \|)", R"(\| Tokens LLM \(total\) \| 42 \|)"}) {
    EXPECT_TRUE(std::regex_search(table, std::regex(row))) << row << "\n" << table;
  }
  std::smatch latency;
  ASSERT_TRUE(std::regex_search(table, latency, std::regex(R"(\| Latencia LLM \(media\) \| (\d+) ms \|)")))
      << table;
  EXPECT_GE(std::stoi(latency[1]), 20) << "the model took at least 20 ms to answer";
  stopLauncher();
}

TEST_F(ModelE2E, MemoryIsStoredClearedAndReloadedAfterARestart) {
  writeAgent({.windowSize = 3});
  startLauncher();

  EXPECT_EQ(ask(dm, "uno"), "eco: uno");
  EXPECT_EQ(ask(dm, "dos"), "eco: dos");
  EXPECT_EQ(turns(model.ChatRequests().back()),
            userAndAssistant({{"user", "uno"}, {"assistant", "eco: uno"}, {"user", "dos"}}));
  std::string mention = std::string(kModelAgentUser) + " sala";
  EXPECT_EQ(ask(room, mention), "eco: " + mention);
  using Turns = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(storedTurns(dm), (Turns{{"user", "uno"},
                                    {"assistant", "eco: uno"},
                                    {"user", "dos"},
                                    {"assistant", "eco: dos"}}));

  {
    // Stamped in UTC whatever the launcher's zone.
    auto utc = [](std::chrono::system_clock::time_point t) {
      std::time_t tt = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return std::string(buf);
    };
    auto db = core::Database::Open(dir + "/data/model-bot/memory.db", {.create = false});
    ASSERT_TRUE(db.has_value());
    auto newest = db->QueryRow("SELECT created_at FROM messages ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(newest.has_value());
    std::string stamp = newest->Text(0);
    auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(stamp.ends_with(" +0000 UTC")) << stamp;
    EXPECT_GE(stamp.substr(0, 19), utc(now - 5min)) << stamp;
    EXPECT_LE(stamp.substr(0, 19), utc(now + 1min)) << stamp;
  }

  // A thread is a conversation of its own, stored under its root's event id.
  const std::string root = hs.Timeline(dm).back().event_id;
  json inThread = {{"msgtype", "m.text"},
                   {"body", "en hilo"},
                   {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", root}}}};
  EXPECT_EQ(ask(dm, inThread, "alice"), "eco: en hilo");
  EXPECT_EQ(turns(model.ChatRequests().back()), userAndAssistant({{"user", "en hilo"}}));
  EXPECT_EQ(storedTurns(root), (Turns{{"user", "en hilo"}, {"assistant", "eco: en hilo"}}));
  EXPECT_EQ(storedTurns(dm).size(), 4u);

  // The memory tools write facts; a failing one is audited with its error.
  model.Enqueue(FakeChatReply::Calls(
      {{"m1", "memory_save", R"({"subject":"alice","key":"color","value":"azul"})"},
       {"m2", "memory_save", R"({"subject":"alice"})"}}));
  model.Enqueue(FakeChatReply::Text("anotado"));
  EXPECT_EQ(ask(room, std::string(kModelAgentUser) + " recuerda: azul"), "anotado");
  json results = turns(model.ChatRequests().back());
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[results.size() - 2]["content"], "saved: alice.color = azul");
  EXPECT_EQ(results.back()["content"],
            "error: memory_save: subject, key, and value are required");
  {
    auto db = core::Database::Open(dir + "/data/model-bot/memory.db", {.create = false});
    ASSERT_TRUE(db.has_value());
    auto fact = db->QueryRow("SELECT value FROM facts WHERE agent_id = ? AND subject = ? AND key = ?",
                             {std::string(kModelAgent), std::string("alice"), std::string("color")});
    ASSERT_TRUE(fact.has_value()) << fact.error().Message();
    EXPECT_EQ(fact->Text(0), "azul");
  }
  auto execs = audit("tool_exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_TRUE(execs[1].starts_with("||tool=memory_save duration_ms=") &&
              execs[1].ends_with(" error=memory_save: subject, key, and value are required"))
      << execs[1];

  // After a restart the window is refilled with the newest stored turns.
  stopLauncher();
  const size_t auditBefore = auditLines().size();
  model.ClearRequests();
  startLauncher();
  EXPECT_EQ(ask(dm, "tres"), "eco: tres");
  EXPECT_EQ(turns(model.ChatRequests().back()),
            userAndAssistant({{"user", "dos"}, {"assistant", "eco: dos"}, {"user", "tres"}}));
  EXPECT_GT(auditLines().size(), auditBefore) << "the audit file is appended to";

  // !clear empties the window and deletes the room's stored turns, no other room's.
  EXPECT_EQ(ask(dm, "!clear"), "Ventana de conversacion limpiada.");
  EXPECT_TRUE(storedTurns(dm).empty());
  EXPECT_FALSE(storedTurns(room).empty());
  EXPECT_EQ(ask(dm, "cuatro"), "eco: cuatro");
  EXPECT_EQ(turns(model.ChatRequests().back()), userAndAssistant({{"user", "cuatro"}}));
  EXPECT_EQ(storedTurns(dm), (Turns{{"user", "cuatro"}, {"assistant", "eco: cuatro"}}));
  EXPECT_EQ(audit("command_exec").back(),
            hs.UserID("alice") + "|" + dm + "|command=clear");

  // The model may clear the conversation itself; its answer then starts the new window.
  model.Enqueue(FakeChatReply::Calls({{"c1", "memory_clear_context", "{}"}}));
  model.Enqueue(FakeChatReply::Text("olvidado"));
  EXPECT_EQ(ask(dm, "olvida todo"), "olvidado");
  EXPECT_EQ(turns(model.ChatRequests().back()).back()["content"],
            "conversation context cleared for room " + dm);
  EXPECT_EQ(storedTurns(dm), (Turns{{"assistant", "olvidado"}}));
  EXPECT_EQ(ask(dm, "cinco"), "eco: cinco");
  EXPECT_EQ(turns(model.ChatRequests().back()),
            userAndAssistant({{"assistant", "olvidado"}, {"user", "cinco"}}));
}

TEST_F(ModelE2E, ToolCommandAndModelToolCallsShareTheRoomRateLimit) {
  writeAgent({.extra = "  tool_rate_limit:\n    enabled: true\n    max_calls_per_min: 2\n"});
  startLauncher();

  for (int i = 0; i < 2; ++i) {
    std::string got = ask(room, "!tool current_time");
    EXPECT_EQ(got.rfind("current_time:\nCurrent time: ", 0), 0u) << got;
  }
  const std::string limited =
      "rate limit exceeded for room " + room + ": too many tool calls per minute";
  EXPECT_EQ(ask(room, "!tool current_time"), "Error ejecutando current_time: " + limited);
  // Another room has its own budget.
  EXPECT_EQ(ask(dm, "!tool current_time format=%Y").rfind("current_time:\nCurrent time: 2", 0),
            0u);

  // The model's calls in the limited room are refused the same way, without stopping the loop.
  model.Enqueue(FakeChatReply::Calls({{"call_r", "current_time", "{}"}}));
  model.Enqueue(FakeChatReply::Text("límite alcanzado"));
  EXPECT_EQ(ask(room, std::string(kModelAgentUser) + " ¿hora?"), "límite alcanzado");
  EXPECT_EQ(turns(model.ChatRequests().back()).back()["content"], "error: " + limited);
  EXPECT_TRUE(waitLog("\"msg\":\"tool_rate_limited\""));

  // The limit is checked before the look-up: a call of an unknown tool spends a slot too.
  model.Enqueue(FakeChatReply::Calls({{"call_u", "no_such_tool", "{}"}}));
  model.Enqueue(FakeChatReply::Text("no existe"));
  EXPECT_EQ(ask(dm, "prueba"), "no existe");
  EXPECT_EQ(ask(dm, "!tool current_time"),
            "Error ejecutando current_time: rate limit exceeded for room " + dm +
                ": too many tool calls per minute");

  // Two executions in the shared room and one in the direct room were audited.
  EXPECT_EQ(audit("tool_exec").size(), 3u);
  auto commands = audit("command_exec");
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0], hs.UserID("alice") + "|" + room + "|command=tool");
}

}  // namespace
