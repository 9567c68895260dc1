// Several agents of one launcher in shared rooms, and agents on a timetable, through the real
// launcher binary: the test homeserver and a scripted OpenAI-compatible model run in this
// process. The orchestrator reads the prompts shipped in examples/.
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_openai.h"
#include "tests/support/free_port.h"
#include "tests/support/homeserver.h"
#include "tests/support/nats_server.h"

#ifndef LAUNCHER_FASTCLOCK_BIN
#error "LAUNCHER_FASTCLOCK_BIN must name the fast-clock launcher binary"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;

const fs::path kPrompts = fs::path(LAUNCHER_SOURCE_DIR) / "examples/agents/specials/orchestrator/prompts";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Which call a model request is: one of the orchestrator's three, or an agent's answer.
class ScriptedModel {
 public:
  ScriptedModel() {
    routing_ = firstLine(readFile(kPrompts / "routing.md"));
    quality_ = firstLine(readFile(kPrompts / "quality.md"));
    refinement_ = firstLine(readFile(kPrompts / "refinement.md"));
  }

  static std::string systemOf(const FakeChatRequest& r) {
    if (!r.json.is_object() || !r.json.contains("messages")) return "";
    for (const auto& m : r.json["messages"]) {
      if (m.value("role", "") == "system") return m.value("content", "");
    }
    return "";
  }

  std::string KindOf(const FakeChatRequest& r) const {
    std::string s = systemOf(r);
    if (s.starts_with(routing_)) return "routing";
    if (s.starts_with(quality_)) return "quality";
    if (s.starts_with(refinement_)) return "refinement";
    if (s.find("Soy Sabio") != std::string::npos) return "sabio";
    if (s.find("Soy Poeta") != std::string::npos) return "poeta";
    return "other";
  }

  void Push(const std::string& kind, std::string text) {
    std::lock_guard lock(mu_);
    script_[kind].push_back(std::move(text));
  }

  FakeChatReply Answer(const FakeChatRequest& r) {
    std::string kind = KindOf(r);
    std::lock_guard lock(mu_);
    auto& q = script_[kind];
    if (!q.empty()) {
      std::string text = q.front();
      q.pop_front();
      return FakeChatReply::Text(text);
    }
    if (kind == "routing") return FakeChatReply::Text(R"({"bot_id":"sabio","confidence":0.9,"reason":"general"})");
    if (kind == "quality") return FakeChatReply::Text(R"({"score":1,"continue":false,"reason":"ok"})");
    if (kind == "refinement") return FakeChatReply::Text(R"({"bot_id":"sabio","confidence":0.5,"reason":"x"})");
    return FakeChatReply::Text(kind + " dice: " + r.LastUserText());
  }

 private:
  std::string routing_, quality_, refinement_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> script_;
};

// An agent's file: its description names it for the scripted model, its tag is its id.
void writeFleetAgent(const e2e::WorkDir& work, const std::string& modelURL, const std::string& id,
                     const std::string& description, const std::string& extra = "") {
  work.WriteAgent(id, e2e::AgentSection(id, "", "",
                                        "  description: \"" + description + "\"\n  tags: [" +
                                            id + "]\n") +
                          e2e::ModelSection("openai", "agent-model", modelURL, "E2E_MODEL_KEY") +
                          e2e::MatrixSection(id) + "memory:\n  enabled: false\n" + extra);
}

// The orchestrator's file (enabled) and the shipped prompts.
void writeFleetOrchestrator(const e2e::WorkDir& work, const std::string& modelURL,
                            const std::string& rooms = "[]") {
  work.Write("agents/_specials/orchestrator/config.yaml",
             "special:\n  id: orchestrator\n  type: orchestrator\n  enabled: true\n"
             "llm:\n  primary:\n    provider: openai\n    model: orch-model\n    base_url: " +
                 modelURL +
                 "\n    api_key_env: E2E_MODEL_KEY\n    max_tokens: 200\n"
                 "orchestration:\n  max_iterations: 3\n  quality_threshold: 0.7\n"
                 "  delegation_timeout: 20s\n  rooms: " + rooms + "\n");
  for (auto f : {"routing.md", "quality.md", "refinement.md"}) {
    work.Write(std::string("agents/specials/orchestrator/prompts/") + f, readFile(kPrompts / f));
  }
}

// The messages of the given bots in room after eventID, in order.
std::vector<testsupport::Event> fleetBotMessages(const testsupport::Homeserver& hs,
                                                 const std::string& room,
                                                 const std::string& after,
                                                 const std::vector<std::string>& bots) {
  std::vector<testsupport::Event> out;
  bool seen = after.empty();
  for (const auto& e : hs.Timeline(room)) {
    if (e.event_id == after) {
      seen = true;
      continue;
    }
    if (!seen || e.type != "m.room.message") continue;
    for (const auto& b : bots) {
      if (e.sender == hs.UserID(b)) out.push_back(e);
    }
  }
  return out;
}

class FleetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "sabio", "poeta"}, tokens));
    ASSERT_TRUE(model.Start().has_value());
    model.SetResponder([this](const FakeChatRequest& r) { return scripted.Answer(r); });
  }

  void TearDown() override {
    proc.Kill();
    if (HasFailure()) {
      for (auto id : {"launcher", "sabio", "poeta"}) std::cerr << "--- " << id << "\n" << work.LogOf(id);
    }
    model.Stop();
  }

  void writeAgent(const std::string& id, const std::string& description,
                  const std::string& extra = "") {
    writeFleetAgent(work, model.BaseURL(), id, description, extra);
  }

  void writeOrchestrator(const std::string& rooms = "[]") {
    writeFleetOrchestrator(work, model.BaseURL(), rooms);
  }

  void startLauncher(const std::vector<std::string>& agents, const char* bin = LAUNCHER_BIN,
                     std::vector<std::string> env = {}) {
    hs.ClearRequests();
    auto all = e2e::WithTokens({"E2E_MODEL_KEY=sk-e2e"}, tokens, {"sabio", "poeta"});
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_TRUE(proc.Start(work, hs,
                           {.args = {"--log-level", "debug"},
                            .env = std::move(all),
                            .program = bin,
                            .captureStderr = false}));
    for (const auto& a : agents) ASSERT_TRUE(e2e::WaitSyncing(hs, a, 30s)) << a << " never synced";
  }

  void stopLauncher() { EXPECT_EQ(proc.Stop(SIGTERM, 60s), 0); }

  bool waitLog(const std::string& id, const std::string& msg, int count = 1,
               std::chrono::milliseconds timeout = 30s) {
    return e2e::WaitLogged(work, id, msg, count, timeout);
  }

  // The bots' messages of the room after eventID, in order.
  std::vector<testsupport::Event> botMessages(const std::string& room, const std::string& after) {
    return fleetBotMessages(hs, room, after, {"sabio", "poeta"});
  }

  // How many messages with text in them the orchestrator routed.
  int routedCount(const std::string& text) {
    int n = 0;
    std::istringstream in(work.LogOf("launcher"));
    for (std::string line; std::getline(in, line);) {
      n += line.find("\"msg\":\"orchestrating message\"") != std::string::npos &&
           line.find(text) != std::string::npos;
    }
    return n;
  }

  int requests(const std::string& kind) {
    int n = 0;
    for (const auto& r : model.ChatRequests()) n += scripted.KindOf(r) == kind;
    return n;
  }

  testsupport::Homeserver hs;
  testsupport::FakeOpenAI model;
  ScriptedModel scripted;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work;
  e2e::Launcher proc;
};

TEST_F(FleetE2E, SharedRoomIsRoutedRefinedAndStoppedOnRepetition) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio", "poeta"}});
  ASSERT_TRUE(room.has_value());
  writeAgent("sabio", "Soy Sabio, explico ciencia.");
  writeAgent("poeta", "Soy Poeta, escribo versos.");
  writeOrchestrator();
  startLauncher({"sabio", "poeta"});
  ASSERT_TRUE(waitLog("launcher", "room discovery complete"));
  EXPECT_NE(work.LogOf("launcher").find("\"msg\":\"auto-managing room\""), std::string::npos);

  // 1. A good first answer: exactly one agent answers.
  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.8,"reason":"versos"})");
  scripted.Push("poeta", "El cielo se viste de azul cada mañana.");
  scripted.Push("quality", R"({"score":0.9,"continue":false,"reason":"bonito"})");
  auto q1 = hs.SendText(*room, "alice", "Escribe un verso sobre el cielo");
  ASSERT_TRUE(q1.has_value());
  ASSERT_TRUE(waitLog("launcher", "pipeline complete", 1));
  auto first = botMessages(*room, *q1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender, hs.UserID("poeta"));
  EXPECT_EQ(first[0].Body(), "El cielo se viste de azul cada mañana.");
  EXPECT_FALSE(first[0].content.contains("m.relates_to"));

  // 2. A weak answer is refined by the other agent; the weak one mentions sabio, whose
  // listener must leave it alone (bots are answered by nobody in a managed room).
  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.6,"reason":"quizá"})");
  scripted.Push("poeta", "Porque sí, @sabio:localhost.");
  scripted.Push("quality", R"({"score":0.2,"continue":true,"reason":"vaga"})");
  scripted.Push("refinement", R"({"bot_id":"sabio","confidence":0.9,"reason":"ciencia"})");
  scripted.Push("sabio", "La luz azul se dispersa más en el aire: dispersión de Rayleigh.");
  scripted.Push("quality", R"({"score":0.95,"continue":false,"reason":"exacta"})");
  auto q2 = hs.SendText(*room, "alice", "¿Por qué el cielo es azul?");
  ASSERT_TRUE(q2.has_value());
  ASSERT_TRUE(waitLog("launcher", "pipeline complete", 2));
  auto second = botMessages(*room, *q2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].sender, hs.UserID("poeta"));
  EXPECT_EQ(second[1].sender, hs.UserID("sabio"));
  EXPECT_EQ(second[1].Body(), "La luz azul se dispersa más en el aire: dispersión de Rayleigh.");
  // What sabio was asked: the earlier answer, then the question.
  bool sawRefinementTask = false;
  for (const auto& r : model.ChatRequests()) {
    if (scripted.KindOf(r) != "sabio") continue;
    sawRefinementTask = r.LastUserText() ==
                        "[Previous response from poeta]: Porque sí, @sabio:localhost.\n\n"
                        "Original question: ¿Por qué el cielo es azul?\n\n"
                        "Please provide an improved or complementary answer.";
  }
  EXPECT_TRUE(sawRefinementTask);

  // 3. A refinement that repeats the first answer stops the pipeline before judging it.
  scripted.Push("routing", R"({"bot_id":"sabio","confidence":0.7,"reason":"x"})");
  scripted.Push("sabio", "El agua hierve a 100 grados al nivel del mar.");
  scripted.Push("quality", R"({"score":0.3,"continue":true,"reason":"incompleta"})");
  scripted.Push("refinement", R"({"bot_id":"poeta","confidence":0.5,"reason":"y"})");
  scripted.Push("poeta", "El agua hierve a 100 grados al nivel del mar!");
  auto q3 = hs.SendText(*room, "alice", "¿A qué temperatura hierve el agua?");
  ASSERT_TRUE(q3.has_value());
  ASSERT_TRUE(waitLog("launcher",
                      "repetition detected, stopping pipeline to prevent circular conversation"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return botMessages(*room, *q3).size() == 2; }, 30s));

  // Every model call is accounted for: nobody answered a bot's message on its own.
  stopLauncher();
  EXPECT_EQ(requests("routing"), 3);
  EXPECT_EQ(requests("quality"), 4);
  EXPECT_EQ(requests("refinement"), 2);
  EXPECT_EQ(requests("sabio"), 2);
  EXPECT_EQ(requests("poeta"), 3);
  EXPECT_EQ(requests("other"), 0);
  EXPECT_GE(e2e::CountMsg(work.LogOf("sabio"), "event intercepted by orchestrator"), 3);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("sabio"), "handling orchestrated task"), 2);
}

TEST_F(FleetE2E, RoomIsManagedWhileTwoAgentsAreInIt) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio"}});
  ASSERT_TRUE(room.has_value());
  writeAgent("sabio", "Soy Sabio, explico ciencia.");
  writeAgent("poeta", "Soy Poeta, escribo versos.");
  writeOrchestrator();
  startLauncher({"sabio", "poeta"});
  ASSERT_TRUE(waitLog("launcher", "room discovery complete"));

  // One agent: the room is not managed and a mention is answered as usual, as a reply.
  auto m1 = hs.SendText(*room, "alice", "@sabio:localhost hola");
  ASSERT_TRUE(m1.has_value());
  auto reply = hs.WaitForEvent(*room, [&](const testsupport::Event& e) {
    return e2e::IsReplyTo(e, hs.UserID("sabio"), *m1);
  }, 30s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(requests("routing"), 0);

  // A second agent joins: the orchestrator takes over. (The joining agent may also be handed
  // the room's earlier messages by its first sync of the room; those are routed as well, so
  // the checks below look at the new question only.)
  ASSERT_TRUE(hs.Invite(*room, "alice", "poeta").has_value());
  ASSERT_TRUE(waitLog("launcher", "auto-managing room"));
  auto m2 = hs.SendText(*room, "alice", "@sabio:localhost ¿qué es un átomo?");
  ASSERT_TRUE(m2.has_value());
  auto answersTo = [&](const std::string& after, const std::string& text) {
    std::vector<testsupport::Event> out;
    for (auto& e : botMessages(*room, after)) {
      if (e.Body().find(text) != std::string::npos) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return !answersTo(*m2, "átomo").empty(); }, 30s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return routedCount("átomo") == 1; }, 30s));
  auto answers = answersTo(*m2, "átomo");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].content.contains("m.relates_to"));  // posted by the task, not a reply

  // One leaves again: back to ordinary handling. (While poeta joined, the agents' syncs may
  // have reported its membership in different orders, so the room can already have been
  // unmanaged and managed again once: wait for a new line.)
  const int unmanaged = e2e::CountMsg(work.LogOf("launcher"), "stopped managing room");
  ASSERT_TRUE(hs.Leave(*room, "poeta").has_value());
  ASSERT_TRUE(waitLog("launcher", "stopped managing room", unmanaged + 1));
  auto m3 = hs.SendText(*room, "alice", "@sabio:localhost adiós");
  ASSERT_TRUE(m3.has_value());
  ASSERT_TRUE(hs.WaitForEvent(*room, [&](const testsupport::Event& e) {
    return e2e::IsReplyTo(e, hs.UserID("sabio"), *m3);
  }, 30s).has_value());
  stopLauncher();
  EXPECT_EQ(routedCount("átomo"), 1);
  EXPECT_EQ(routedCount("adiós"), 0);
}

// An agent stopped through the management API leaves the bus at once: the orchestrator hands
// the next question to the agent still running instead of waiting out the delegation time
// limit (20 s here) on the stopped one, which the model would have picked.
TEST_F(FleetE2E, AnAgentStoppedThroughTheApiIsNoLongerAskedInASharedRoom) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio", "poeta"}});
  ASSERT_TRUE(room.has_value());
  writeAgent("sabio", "Soy Sabio, explico ciencia.");
  writeAgent("poeta", "Soy Poeta, escribo versos.");
  writeOrchestrator();
  const int port = testsupport::FreePort();
  const std::string key = "e2e-fleet-key";
  hs.ClearRequests();
  auto env = e2e::WithTokens({"E2E_MODEL_KEY=sk-e2e", "AGENTS_API_KEY=" + key,
                              "AGENTS_API_ADDR=127.0.0.1"},
                             tokens, {"sabio", "poeta"});
  ASSERT_TRUE(proc.Start(work, hs,
                         {.args = {"--log-level", "debug", "--api-port", std::to_string(port)},
                          .env = std::move(env),
                          .captureStderr = false}));
  for (auto id : {"sabio", "poeta"}) ASSERT_TRUE(e2e::WaitSyncing(hs, id, 30s)) << id;
  ASSERT_TRUE(waitLog("launcher", "room discovery complete"));

  httplib::Client api("127.0.0.1", port);
  api.set_default_headers({{"Authorization", "Bearer " + key}});
  api.set_read_timeout(30, 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return api.Get("/health"); }, 15s));
  auto stopped = api.Post("/agents/poeta/stop");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200) << stopped->body;
  ASSERT_TRUE(waitLog("launcher", "bus_unsubscribe"));

  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.9,"reason":"versos"})");
  scripted.Push("sabio", "Un verso de ciencia.");
  auto q = hs.SendText(*room, "alice", "Escribe un verso");
  ASSERT_TRUE(q.has_value());
  // Well inside the 20 s the orchestrator would wait for the stopped agent.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !botMessages(*room, *q).empty(); }, 15s))
      << work.LogOf("launcher");
  auto answers = botMessages(*room, *q);
  EXPECT_EQ(answers[0].sender, hs.UserID("sabio"));
  EXPECT_EQ(answers[0].Body(), "Un verso de ciencia.");
  stopLauncher();
  EXPECT_EQ(e2e::CountMsg(work.LogOf("launcher"), "bus_timeout"), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("poeta"), "handling orchestrated task"), 0);
}

// An every-minute entry fires through the real launcher; its clock runs 30 times faster.
TEST_F(FleetE2E, ScheduledMessagesAreSentEveryMinute) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio"}});
  ASSERT_TRUE(room.has_value());
  writeAgent("sabio", "Soy Sabio, explico ciencia.",
             "schedules:\n"
             "  - name: tic\n    cron: \"* * * * *\"\n    output_room: \"" + *room + "\"\n"
             "    action:\n      kind: send_message\n      message: \"tic tac\"\n"
             "  - name: pregunta\n    cron: \"CRON_TZ=Europe/Madrid */1 * * * *\"\n"
             "    output_room: \"" + *room + "\"\n"
             "    action:\n      kind: llm_prompt\n      prompt: \"Di la hora\"\n"
             "  - name: roto\n    cron: \"0 0 * * * *\"\n    output_room: \"" + *room + "\"\n"
             "    action:\n      kind: send_message\n      message: nunca\n");
  startLauncher({"sabio"}, LAUNCHER_FASTCLOCK_BIN, {"LAUNCHER_TEST_CLOCK_SCALE=30"});
  ASSERT_TRUE(testutil::WaitUntil([&] {
    int tics = 0, answers = 0;
    for (const auto& e : botMessages(*room, "")) {
      tics += e.Body() == "tic tac";
      answers += e.Body() == "other dice: Di la hora";
    }
    return tics >= 2 && answers >= 1;
  }, 60s));
  std::string log = work.LogOf("sabio");
  EXPECT_EQ(e2e::CountMsg(log, "cron scheduler configured"), 1);
  EXPECT_EQ(e2e::CountMsg(log, "schedule registered"), 2);
  EXPECT_EQ(e2e::CountMsg(log, "failed to register schedule"), 1);
  EXPECT_NE(log.find("\"name\":\"roto\",\"cron\":\"0 0 * * * *\",\"err\":\"expected exactly 5 "
                     "fields, found 6: 0 0 * * * *\""),
            std::string::npos);
  for (const auto& e : botMessages(*room, "")) EXPECT_NE(e.Body(), "nunca");
  stopLauncher();
  log = work.LogOf("sabio");
  EXPECT_EQ(e2e::CountMsg(log, "cron scheduler stopped"), 1);
}


// Launchers of one fleet on one broker, each with a working directory of its own (its
// agents' files, logs and data), the test homeserver and the scripted model shared.
class FleetAcrossLaunchersE2E : public ::testing::Test {
 protected:
  struct Node {
    std::string name;
    std::vector<std::string> agents;
    std::unique_ptr<e2e::WorkDir> work = std::make_unique<e2e::WorkDir>();
    std::unique_ptr<e2e::Launcher> proc = std::make_unique<e2e::Launcher>();
    std::string Log() const { return work->LogOf("launcher"); }
  };

  void SetUp() override {
    if (!testsupport::TestNatsServer::Available()) {
      GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
    }
    ASSERT_EQ(broker.Start(), "");
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "sabio", "poeta"}, tokens));
    ASSERT_TRUE(model.Start().has_value());
    model.SetResponder([this](const FakeChatRequest& r) { return scripted.Answer(r); });
  }

  void TearDown() override {
    for (auto& n : nodes) n->proc->Kill();
    if (HasFailure()) {
      for (auto& n : nodes) {
        std::cerr << "--- " << n->name << " launcher\n" << n->Log();
        for (const auto& a : n->agents) std::cerr << "--- " << n->name << " " << a << "\n" << n->work->LogOf(a);
      }
    }
    model.Stop();
  }

  // A launcher with the given agents and, when asked, an orchestrator; started at once.
  Node& start(const std::string& name, std::vector<std::string> agents, bool orchestrator) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->agents = std::move(agents);
    for (const auto& a : n->agents) {
      writeFleetAgent(*n->work, model.BaseURL(), a,
                      a == "sabio" ? "Soy Sabio, explico ciencia." : "Soy Poeta, escribo versos.");
    }
    if (orchestrator) writeFleetOrchestrator(*n->work, model.BaseURL());
    hs.ClearRequests();
    std::vector<std::string> env = {"E2E_MODEL_KEY=sk-e2e", "AGENTS_BUS_URL=" + broker.URL(),
                                    "AGENTS_FLEET=e2e"};
    for (const auto& a : n->agents) env.push_back(e2e::TokenVar(a) + "=" + tokens[a]);
    EXPECT_TRUE(n->proc->Start(*n->work, hs,
                               {.args = {"--log-level", "debug"},
                                .env = std::move(env),
                                .captureStderr = false}));
    for (const auto& a : n->agents) EXPECT_TRUE(e2e::WaitSyncing(hs, a, 30s)) << a << " never synced";
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  bool waitLog(const Node& n, const std::string& msg, int count = 1,
               std::chrono::milliseconds timeout = 30s) {
    return e2e::WaitLogged(*n.work, "launcher", msg, count, timeout);
  }

  std::vector<testsupport::Event> answers(const std::string& room, const std::string& after) {
    return fleetBotMessages(hs, room, after, {"sabio", "poeta"});
  }

  int requests(const std::string& kind) {
    int n = 0;
    for (const auto& r : model.ChatRequests()) n += scripted.KindOf(r) == kind;
    return n;
  }

  // How many records of n's launcher log carry msg and have text in them.
  int logged(const Node& n, const std::string& msg, const std::string& text) {
    int count = 0;
    std::istringstream in(n.Log());
    for (std::string line; std::getline(in, line);) {
      count += line.find("\"msg\":\"" + msg + "\"") != std::string::npos &&
               line.find(text) != std::string::npos;
    }
    return count;
  }
  // How many messages with text in them n's orchestrator routed.
  int routed(const Node& n, const std::string& text) {
    return logged(n, "orchestrating message", text);
  }

  testutil::TempDir brokerDir{"e2e-nats"};
  testsupport::TestNatsServer broker{brokerDir.Path()};
  testsupport::Homeserver hs;
  testsupport::FakeOpenAI model;
  ScriptedModel scripted;
  std::map<std::string, std::string> tokens;
  std::vector<std::unique_ptr<Node>> nodes;
};

// Three launchers: one with only the orchestrator (it starts first and leads), one with
// sabio and an orchestrator that stands by, one with poeta and none. Every question of the
// shared room is routed once and answered once, refined across launchers; after the leader
// is killed the standby routes the next one.
TEST_F(FleetAcrossLaunchersE2E, ASharedRoomIsAnsweredOnceAndSurvivesTheLeadersDeath) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio", "poeta"}});
  ASSERT_TRUE(room.has_value());
  Node& lead = start("lead", {}, true);
  ASSERT_TRUE(waitLog(lead, "orchestrator leader"));
  Node& two = start("two", {"poeta"}, false);
  Node& one = start("one", {"sabio"}, true);
  ASSERT_TRUE(waitLog(one, "orchestrator standing by"));
  // sabio's launcher finds the room managed once it knows poeta from the fleet; poeta's
  // launcher learns it from the bucket.
  ASSERT_TRUE(waitLog(one, "auto-managing room"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(two, "fleet managed rooms", *room) > 0; },
                                  30s));

  // 1. Routed by the leader to the agent of another launcher: one answer.
  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.8,"reason":"versos"})");
  scripted.Push("poeta", "El cielo se viste de azul cada mañana.");
  scripted.Push("quality", R"({"score":0.9,"continue":false,"reason":"bonito"})");
  auto q1 = hs.SendText(*room, "alice", "Escribe un verso sobre el cielo");
  ASSERT_TRUE(q1.has_value());
  ASSERT_TRUE(waitLog(lead, "pipeline complete", 1));
  auto first = answers(*room, *q1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender, hs.UserID("poeta"));

  // 2. Refined by the agent of a third launcher; the weak answer mentions sabio, whose
  // launcher must leave it alone (it is an agent's message, not a person's).
  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.6,"reason":"quizá"})");
  scripted.Push("poeta", "Porque sí, @sabio:localhost.");
  scripted.Push("quality", R"({"score":0.2,"continue":true,"reason":"vaga"})");
  scripted.Push("refinement", R"({"bot_id":"sabio","confidence":0.9,"reason":"ciencia"})");
  scripted.Push("sabio", "La luz azul se dispersa más en el aire: dispersión de Rayleigh.");
  scripted.Push("quality", R"({"score":0.95,"continue":false,"reason":"exacta"})");
  auto q2 = hs.SendText(*room, "alice", "¿Por qué el cielo es azul?");
  ASSERT_TRUE(q2.has_value());
  ASSERT_TRUE(waitLog(lead, "pipeline complete", 2));
  auto second = answers(*room, *q2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].sender, hs.UserID("poeta"));
  EXPECT_EQ(second[1].sender, hs.UserID("sabio"));

  // 3. The leader dies without a word; the standby takes the lease and routes the next
  // question, answered once.
  EXPECT_EQ(lead.proc->Stop(SIGKILL, 30s), -SIGKILL);
  ASSERT_TRUE(waitLog(one, "orchestrator leader", 1, 30s));
  scripted.Push("routing", R"({"bot_id":"sabio","confidence":0.9,"reason":"ciencia"})");
  scripted.Push("sabio", "El agua hierve a 100 grados al nivel del mar.");
  scripted.Push("quality", R"({"score":0.9,"continue":false,"reason":"bien"})");
  auto q3 = hs.SendText(*room, "alice", "¿A qué temperatura hierve el agua?");
  ASSERT_TRUE(q3.has_value());
  ASSERT_TRUE(waitLog(one, "pipeline complete", 1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !answers(*room, *q3).empty(); }, 30s));

  for (auto* n : {&two, &one}) EXPECT_EQ(n->proc->Stop(SIGTERM, 60s), 0) << n->name;
  EXPECT_EQ(answers(*room, *q1).size(), 4u);  // 1 + 2 + 1: nothing came late
  EXPECT_EQ(routed(lead, "cielo") + routed(one, "cielo"), 2);
  EXPECT_EQ(routed(one, "hierve"), 1);
  EXPECT_EQ(routed(two, ""), 0);  // no orchestrator there
  EXPECT_EQ(requests("routing"), 3);
  EXPECT_EQ(requests("refinement"), 1);
  EXPECT_EQ(requests("sabio"), 2);
  EXPECT_EQ(requests("poeta"), 2);
  EXPECT_EQ(requests("other"), 0);  // no agent answered the room on its own
}

// The broker restarted in the middle of a conversation: a question asked while it is away
// waits for it and is answered once; the next one as well.
TEST_F(FleetAcrossLaunchersE2E, ABrokerRestartIsSurvived) {
  auto room = hs.CreateRoom("alice", {.join = {"sabio", "poeta"}});
  ASSERT_TRUE(room.has_value());
  Node& one = start("one", {"sabio"}, true);
  ASSERT_TRUE(waitLog(one, "orchestrator leader"));
  Node& two = start("two", {"poeta"}, false);
  ASSERT_TRUE(waitLog(one, "auto-managing room"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(two, "fleet managed rooms", *room) > 0; },
                                  30s));

  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.8,"reason":"versos"})");
  scripted.Push("poeta", "Primera respuesta.");
  auto q1 = hs.SendText(*room, "alice", "Primera pregunta");
  ASSERT_TRUE(q1.has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return answers(*room, *q1).size() == 1; }, 30s));

  broker.Stop();
  ASSERT_TRUE(waitLog(one, "agent bus broker unreachable, reconnecting in the background"));
  ASSERT_TRUE(waitLog(two, "agent bus broker unreachable, reconnecting in the background"));
  scripted.Push("routing", R"({"bot_id":"sabio","confidence":0.8,"reason":"ciencia"})");
  scripted.Push("sabio", "Segunda respuesta.");
  auto q2 = hs.SendText(*room, "alice", "Segunda pregunta");
  ASSERT_TRUE(q2.has_value());
  // Nobody answers on their own while the orchestrator is away.
  ASSERT_TRUE(waitLog(one, "orchestrator unreachable, the message waits for the broker"));
  EXPECT_TRUE(answers(*room, *q1).size() == 1);

  ASSERT_EQ(broker.Start(), "");
  ASSERT_TRUE(testutil::WaitUntil([&] { return answers(*room, *q1).size() == 2; }, 60s));
  scripted.Push("routing", R"({"bot_id":"poeta","confidence":0.8,"reason":"versos"})");
  scripted.Push("poeta", "Tercera respuesta.");
  auto q3 = hs.SendText(*room, "alice", "Tercera pregunta");
  ASSERT_TRUE(q3.has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return answers(*room, *q3).size() == 1; }, 60s));

  for (auto* n : {&two, &one}) EXPECT_EQ(n->proc->Stop(SIGTERM, 60s), 0) << n->name;
  auto all = answers(*room, *q1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Body(), "Primera respuesta.");
  EXPECT_EQ(all[1].Body(), "Segunda respuesta.");
  EXPECT_EQ(all[2].Body(), "Tercera respuesta.");
  EXPECT_EQ(requests("routing"), 3);
  EXPECT_EQ(requests("other"), 0);
}

}  // namespace
