// The real launcher binary in a temporary working directory against the in-process test
// homeserver: what arrives in the room, what the launcher logs, how it exits.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUnknownEcho =
    "Comando desconocido: `!echo`. Usa `!help` para ver comandos disponibles.";

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "bob", "test-bot", "guard"}, tokens));
    auto r = hs.CreateRoom("alice", {.join = {"bob", "test-bot", "guard"}});
    ASSERT_TRUE(r.has_value());
    room = *r;
    ASSERT_FALSE(dir.empty());
  }

  void TearDown() override {
    proc.Kill();
    if (HasFailure()) {
      std::cerr << "--- launcher log\n" << logOf("launcher") << "--- stderr\n"
                << proc.Stderr();
    }
  }

  void write(const std::string& rel, const std::string& text) { work.Write(rel, text); }

  // A robot or a full agent whose model is never reached, with its secret in an environment
  // variable.
  void writeAgent(const std::string& id, const std::string& type, const std::string& extra = "") {
    work.WriteAgent(id, e2e::AgentSection(id, "", type) + e2e::MatrixSection(id) +
                            (type == "robot" ? ""
                                             : e2e::ModelSection("openai", "m", "http://127.0.0.1:1/v1",
                                                                 "E2E_MODEL_KEY")) +
                            extra);
  }

  void startLauncher(std::vector<std::string> args = {}) {
    auto env = e2e::WithTokens({"E2E_MODEL_KEY=unused"}, tokens, {"test-bot", "guard"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    ASSERT_TRUE(proc.Start(work, hs, {.args = std::move(args), .env = std::move(env)}));
  }

  // The launcher's exit status once it has ended (within the timeout).
  int waitExit(std::chrono::seconds timeout = 30s) { return proc.WaitExit(timeout); }

  std::string logOf(const std::string& id) const { return work.LogOf(id); }
  static int count(const std::string& text, const std::string& msg) {
    return e2e::CountMsg(text, msg);
  }
  // Waits until id's log holds msg at least n times.
  bool waitLog(const std::string& id, const std::string& msg, int n = 1,
               std::chrono::seconds timeout = 15s) {
    return e2e::WaitLogged(work, id, msg, n, timeout);
  }
  bool waitSyncing(const std::string& user) { return e2e::WaitSyncing(hs, user, 15s); }

  // The answer of agent to a message from sender, matched by its reply relation.
  std::string ask(const std::string& body, const std::string& agent = "test-bot",
                  const std::string& sender = "alice") {
    auto sent = hs.SendText(room, sender, body);
    if (!sent) return "<send failed>";
    std::string id = *sent, me = hs.UserID(agent);
    auto ev = hs.WaitForEvent(
        room, [&](const testsupport::Event& e) { return e2e::IsReplyTo(e, me, id); }, 10s);
    return ev ? ev->Body() : "<no answer to " + body + ">";
  }

  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"launcher-e2e"};
  const std::string dir = work.Path();
  std::string room;
  std::vector<std::string> extraEnv;  // more NAME=value for the launcher
  e2e::Launcher proc;
};

TEST_F(LauncherE2E, RobotAnswersCommandsAndABrokenConfigIsSkipped) {
  writeAgent("test-bot", "robot");
  write("agents/broken/config.yaml", "agent: {id: broken, enabled: true\n");
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));

  EXPECT_EQ(ask("!ping").rfind("pong — ", 0), 0u);
  EXPECT_EQ(ask("!echo hola"), "hola");
  EXPECT_EQ(ask("!echo"), "Uso: !echo <texto>");
  for (auto cmd : {"!dice", "!dado"}) {
    std::string roll = ask(cmd);
    EXPECT_TRUE(roll.size() == 1 && roll[0] >= '1' && roll[0] <= '6') << roll;
  }
  std::string launcher = logOf("launcher");
  EXPECT_EQ(count(launcher, "failed to load config"), 1);
  EXPECT_NE(launcher.find("\"path\":\"agents/broken/config.yaml\""), std::string::npos);
  EXPECT_EQ(count(launcher, "orchestrator not started"), 1) << "no orchestrator file";
  EXPECT_TRUE(waitLog("test-bot", "created robot"));
}

// Two robots whose encryption stores are one file (both store_path empty: the working
// directory): the second is refused at load naming both files, and the first keeps its
// store across restarts instead of the two wiping each other's at every start.
TEST_F(LauncherE2E, TwoAgentsOnOneCryptoStoreAreRefusedAtLoad) {
  for (const char* id : {"guard", "test-bot"}) {
    work.WriteAgent(id, e2e::AgentSection(id, "", "robot") +
                            e2e::MatrixSection(id, "  encryption:\n    enabled: true\n"));
  }
  const std::string store = work.Path() + "/crypto.db";
  ino_t inode = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    startLauncher();
    ASSERT_TRUE(waitLog("guard", "e2ee ready", run + 1, 30s));
    ASSERT_TRUE(waitSyncing("guard"));
    const std::string launcher = logOf("launcher");
    EXPECT_EQ(count(launcher, "failed to load config"), run + 1);
    EXPECT_NE(launcher.find("crypto store " + fs::canonical(work.Path()).string() +
                            "/crypto.db of agents/test-bot/config.yaml is already used by "
                            "agents/guard/config.yaml"),
              std::string::npos)
        << launcher;
    EXPECT_EQ(count(logOf("test-bot"), "initializing e2ee"), 0);
    EXPECT_EQ(proc.Stop(SIGTERM, 60s), 0);
    struct stat st;
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    if (run == 0) inode = st.st_ino;
    EXPECT_EQ(st.st_ino, inode) << "the store was replaced";
    EXPECT_EQ(proc.Stderr().find("auto-recovery"), std::string::npos) << proc.Stderr();
  }
}

TEST_F(LauncherE2E, AgentHonoursTheSecurityPolicyAndIgnoresUnaddressedQuestions) {
  writeAgent("guard", "agent");
  write("security/user-groups.yaml", "groups:\n  team:\n    members: [\"@bob:localhost\"]\n");
  write("security/permissions.yaml",
        "policies:\n  - agent_group: guard\n    permissions:\n"
        "      - user_group: team\n        actions: [\"ask\", \"command:*\"]\n");
  startLauncher({"--log-level", "debug"});
  ASSERT_TRUE(waitSyncing("guard"));

  // bob may ask, but a question in a shared room that addresses nobody matches no rule.
  auto question = hs.SendText(room, "bob", "¿qué tiempo hace?");
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(ask("@guard:localhost hola", "guard", "alice"),
            "No tienes permisos para interactuar con este agente.");
  EXPECT_TRUE(waitLog("guard", "no actions, ignoring message"));
  int answers = 0;
  for (const auto& ev : hs.Timeline(room))
    answers += ev.sender == hs.UserID("guard") && ev.type == "m.room.message";
  EXPECT_EQ(answers, 1) << "only alice's message got an answer";
  EXPECT_TRUE(waitLog("guard", "ask_denied"));
  EXPECT_EQ(ask("!ping", "guard", "alice"), "No tienes permisos para ejecutar este comando.");
  EXPECT_EQ(ask("!ping", "guard", "bob").rfind("pong", 0), 0u);

  std::string launcher = logOf("launcher");
  EXPECT_NE(launcher.find("\"msg\":\"security policy loaded\",\"agent_id\":\"launcher\","
                          "\"user_groups\":1,\"agent_groups\":0,\"policies\":1"),
            std::string::npos)
      << launcher;
  EXPECT_EQ(count(launcher, "no rules registered for agent, using empty ruleset (command-only)"),
            1);
}

TEST_F(LauncherE2E, HangUpReloadsOneAgentOrAllAndTermStopsEverything) {
  writeAgent("test-bot", "robot");
  writeAgent("guard", "agent");
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  ASSERT_TRUE(waitSyncing("guard"));
  EXPECT_EQ(ask("!echo uno"), "uno");

  // One agent: the test commands come with the first build only.
  write("run/reload.txt", "  test-bot \n");
  hs.ClearRequests();
  ASSERT_TRUE(proc->Kill(SIGHUP));
  ASSERT_TRUE(waitLog("test-bot", "runner_reloaded"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "run/reload.txt"));
  EXPECT_EQ(count(logOf("launcher"), "sighup: reloading agent"), 1);
  EXPECT_EQ(count(logOf("guard"), "runner_reloaded"), 0);
  ASSERT_TRUE(waitSyncing("test-bot"));
  EXPECT_EQ(ask("!echo dos"), kUnknownEcho);

  // No file: every agent.
  ASSERT_TRUE(proc->Kill(SIGHUP));
  ASSERT_TRUE(waitLog("launcher", "sighup: reloading all agents"));
  EXPECT_TRUE(waitLog("test-bot", "runner_reloaded", 2));
  EXPECT_TRUE(waitLog("guard", "runner_reloaded", 1));

  // Termination, with a second signal during shutdown that must change nothing.
  ASSERT_TRUE(proc->Kill(SIGTERM));
  std::this_thread::sleep_for(5ms);
  (void)proc->Kill(SIGINT);
  EXPECT_EQ(waitExit(), 0);
  for (auto user : {"test-bot", "guard"}) {
    auto p = hs.Presence(user);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->presence, "offline") << user;
  }
  EXPECT_EQ(count(logOf("launcher"), "launcher shutting down"), 1);
}

// A token written where a variable's name belongs (a ${VAR} that expanded to it) makes the
// agent fail with a clear error, and neither that token nor any other reaches a log line.
TEST_F(LauncherE2E, TokenShapedValuesNeverReachTheLogs) {
  writeAgent("test-bot", "robot");
  const std::string leaked = "syt_Z3VhcmQ_" + std::string(20, 'q') + "_0AbC12";
  work.WriteAgent("guard", e2e::AgentSection("guard", "", "robot") +
                               "matrix:\n  homeserver: ${MATRIX_HOMESERVER}\n"
                               "  user_id: \"@guard:localhost\"\n"
                               "  access_token_env: ${E2E_LEAKED_TOKEN}\n");
  extraEnv = {"E2E_LEAKED_TOKEN=" + leaked};
  startLauncher({"--log-level", "debug"});
  ASSERT_TRUE(waitSyncing("test-bot"));
  // The agent is refused, by the configuration's loader or when its robot is built.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return count(logOf("guard"), "failed to create robot") + count(logOf("launcher"), "failed to load config") > 0;
  }, 15s));
  EXPECT_EQ(ask("!ping").rfind("pong — ", 0), 0u);  // debug lines of a handled message too

  std::string all = proc.Stderr();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/logs", ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  EXPECT_EQ(all.find(leaked), std::string::npos);
  EXPECT_EQ(all.find(tokens["test-bot"]), std::string::npos);
  EXPECT_EQ(all.find("syt_"), std::string::npos);
  EXPECT_NE(all.find("[REDACTED]"), std::string::npos) << "the refusal names the value";
}

TEST_F(LauncherE2E, StartWithoutConfigurationsEndsAtOnce) {
  startLauncher();
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(count(logOf("launcher"), "no agent configs found — nothing to start"), 1);
}

TEST_F(LauncherE2E, UnreadablePolicyStopsBeforeAnyAgentIsBuilt) {
  writeAgent("test-bot", "robot");
  write("security/permissions.yaml", "policies: {not: [a list\n");
  startLauncher();
  EXPECT_EQ(waitExit(), 1);
  std::string launcher = logOf("launcher");
  EXPECT_EQ(count(launcher, "failed to load security policy"), 1) << launcher;
  EXPECT_EQ(logOf("test-bot"), "");
  EXPECT_TRUE(hs.Requests("*/sync").empty());
}

// Optional parts switched on in a configuration that cannot be built: each leaves one line
// that names the part and says why, and the agent (or the launcher, for the orchestrator)
// runs on without it. One agent per row, each in a room of its own, all in one launcher.
TEST_F(LauncherE2E, BrokenOptionalPartsAreLoggedAndTheAgentRunsWithoutThem) {
  struct Case {
    std::string agent;  // empty: the row is the orchestrator's, logged by the launcher
    std::string yaml;   // added to the agent's configuration
    std::string msg;
    std::string reason;  // part of the logged error
  };
  write("blocker", "a file where a directory is expected\n");
  const std::vector<Case> cases = {
      {"p-cron",
       "schedules:\n  - name: roto\n    cron: \"0 0 * * * *\"\n    output_room: \"!x:localhost\"\n"
       "    action:\n      kind: send_message\n      message: nunca\n",
       "failed to register schedule", "expected exactly 5 fields, found 6"},
      {"p-know", "tools:\n  knowledge:\n    enabled: true\n    dir: blocker/docs\n",
       "knowledge_store_init_failed", "create knowledge dir: "},
      {"p-shared",
       "tools:\n  shared_knowledge:\n    enabled: true\n    dir: shared-docs\n"
       "    db_path: blocker/knowledge.db\n",
       "shared_knowledge_store_init_failed", "create knowledge db dir: "},
      {"p-mcp",
       "tools:\n  mcp:\n    enabled: true\n    servers:\n      - name: ausente\n"
       "        command: ./no-such-mcp-server\n",
       "mcp_manager_init_failed", "failed to initialize MCP server \"ausente\": "},
      {"p-skills", "skills:\n  enabled: true\n  path: no-such-skills\n",
       "skills directory not readable", "No such file or directory"},
      {"p-memtools", "tools:\n  memory:\n    enabled: true\n", "memory tools not available",
       "memory store is off"},
      // Indented: it continues the llm section that the agent's file ends with.
      {"p-fallback", "  fallback:\n    provider: nonsense\n    model: m\n",
       "fallback LLM config error", "unknown LLM provider: nonsense"},
      {"p-audit", "security:\n  audit:\n    enabled: true\n    log_file: blocker/audit.jsonl\n",
       "audit_writer_init_failed", "create audit log dir blocker: "},
      {"",
       "special:\n  id: orchestrator\n  type: orchestrator\n  enabled: true\n"
       "llm:\n  primary:\n    provider: openai\n    model: m\n    base_url: http://127.0.0.1:1/v1\n"
       "    api_key_env: E2E_MODEL_KEY\n",
       "orchestrator not started", "load prompts: routing prompt: open "},
  };
  std::map<std::string, std::string> rooms;
  for (const Case& c : cases) {
    if (c.agent.empty()) {
      write("agents/_specials/orchestrator/config.yaml", c.yaml);
      continue;
    }
    auto u = hs.CreateUser(c.agent);
    ASSERT_TRUE(u.has_value());
    auto r = hs.CreateRoom("alice", {.join = {c.agent}});
    ASSERT_TRUE(r.has_value());
    rooms[c.agent] = *r;
    extraEnv.push_back(e2e::TokenVar(c.agent) + "=" + u->access_token);
    writeAgent(c.agent, "agent", c.yaml);
  }
  startLauncher();
  for (const Case& c : cases) {
    const std::string id = c.agent.empty() ? "launcher" : c.agent;
    SCOPED_TRACE(id + ": " + c.msg);
    ASSERT_TRUE(waitLog(id, c.msg, 1, 60s)) << logOf(id);
    int withReason = 0;
    std::istringstream lines(logOf(id));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("msg", "") != c.msg) continue;
      withReason += j.value("err", "").find(c.reason) != std::string::npos;
    }
    EXPECT_EQ(withReason, 1) << logOf(id);
    if (c.agent.empty()) continue;
    // The agent itself runs: it answers a command in its room.
    ASSERT_TRUE(e2e::WaitSyncing(hs, c.agent, 60s));
    auto sent = hs.SendText(rooms[c.agent], "alice", "!ping");
    ASSERT_TRUE(sent.has_value());
    auto answer = hs.WaitForEvent(rooms[c.agent], [&](const testsupport::Event& e) {
      return e2e::IsReplyTo(e, hs.UserID(c.agent), *sent);
    }, 60s);
    ASSERT_TRUE(answer.has_value()) << logOf(id);
    EXPECT_EQ(answer->Body().rfind("pong — ", 0), 0u) << answer->Body();
  }
}

// What a hostile homeserver or a broken working directory may send: one sync answer with
// an event nested 100,000 levels deep, an invalid UTF-8 byte and a lone surrogate escape
// beside ordinary commands, and a 10 MB configuration file of brackets. The launcher skips
// the file with a clear error, answers every command of that sync and keeps answering.
TEST_F(LauncherE2E, HostileInputLeavesTheLauncherAnswering) {
  writeAgent("test-bot", "robot");
  write("agents/huge/config.yaml", std::string(10 * 1024 * 1024, '['));
  // A broken orchestrator file is read (and reported) once, by the orchestrator's start.
  write("agents/_specials/orchestrator/config.yaml", "special: [\n");
  // A policy that grants nothing is kept, and named in a warning.
  write("security/permissions.yaml", "policies:\n  - agent_group: writers\n    permissions: []\n");
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  ASSERT_TRUE(waitLog("launcher", "failed to load config"));
  std::string launcher = logOf("launcher");
  EXPECT_NE(launcher.find("agents/huge/config.yaml is larger than the limit of 262144 bytes"),
            std::string::npos)
      << launcher;
  EXPECT_EQ(count(launcher, "security policy has no permissions: its agents stay open to everyone"),
            1);
  EXPECT_NE(launcher.find("\"agent_group\":\"writers\""), std::string::npos);
  EXPECT_EQ(count(launcher, "orchestrator not started"), 1);
  EXPECT_EQ(count(launcher, "failed to load config"), 1) << "only the huge file" << launcher;

  auto command = [&](const std::string& id, const std::string& bodyJSON,
                     const std::string& extra = "") {
    return R"({"type":"m.room.message","event_id":")" + id + R"(","sender":")" +
           hs.UserID("alice") + R"(","origin_server_ts":1,"content":{"msgtype":"m.text","body":)" +
           bodyJSON + extra + "}}";
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string events = command("$deep", R"("!echo hondo")", R"(,"x":)" + deep) + "," +
                             command("$byte", "\"!echo mal\xFF" "byte\"") + "," +
                             command("$lone", R"("!echo medio \ud800 par")");
  testsupport::Fault f;
  f.method = "GET";
  f.path = "/_matrix/client/v3/sync";
  f.status = 200;
  // A position beyond the server's makes its next answer start afresh from the present.
  f.body = R"({"next_batch":"s999999999","rooms":{"join":{")" + room +
           R"(":{"timeline":{"events":[)" + events + "]}}}}}";
  hs.InjectFault(f);
  // The pending long-poll ends with this command; the next one meets the hostile answer.
  EXPECT_EQ(ask("!ping").rfind("pong — ", 0), 0u);

  const std::string me = hs.UserID("test-bot");
  auto replyTo = [&](const std::string& id) {
    auto ev = hs.WaitForEvent(
        room, [&](const testsupport::Event& e) { return e2e::IsReplyTo(e, me, id); }, 15s);
    return ev ? ev->Body() : "<no answer to " + id + ">";
  };
  EXPECT_EQ(replyTo("$deep"), "hondo");
  EXPECT_EQ(replyTo("$byte"), "mal\xEF\xBF\xBD" "byte");
  EXPECT_EQ(replyTo("$lone"), "medio \xEF\xBF\xBD par");
  // Still the same launcher process, still answering.
  EXPECT_EQ(ask("!echo sigo aqui"), "sigo aqui");
}

// The agents of one launcher are built several at a time. All of them sync and answer,
// each opens the one shared knowledge base beside the others, and an agent whose memory
// cannot be opened is reported in its log with the reason and holds up no other.
TEST_F(LauncherE2E, AgentsBuiltTogetherAllAnswerAndABrokenOneIsReported) {
  constexpr int kAgents = 12;
  write("blocker", "a file where a directory is expected\n");
  write("knowledges/intro.md", "# Intro\nlo que todos saben\n");
  const std::string shared = "memory:\n  enabled: true\ntools:\n  shared_knowledge:\n    enabled: true\n";
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) ids.push_back("crew" + std::to_string(10 + i));
  const std::string broken = "crew-broken";
  for (const auto& id : ids) {
    auto u = hs.CreateUser(id);
    ASSERT_TRUE(u.has_value());
    extraEnv.push_back(e2e::TokenVar(id) + "=" + u->access_token);
    writeAgent(id, "agent", shared);
  }
  auto u = hs.CreateUser(broken);
  ASSERT_TRUE(u.has_value());
  extraEnv.push_back(e2e::TokenVar(broken) + "=" + u->access_token);
  writeAgent(broken, "agent", "memory:\n  enabled: true\n  db_path: blocker/memory.db\n");
  testsupport::RoomOptions opts;
  opts.join = ids;
  opts.join.push_back(broken);
  auto crewRoom = hs.CreateRoom("alice", opts);
  ASSERT_TRUE(crewRoom.has_value());

  startLauncher();
  for (const auto& id : ids) ASSERT_TRUE(e2e::WaitSyncing(hs, id, 60s)) << id << logOf(id);
  auto sent = hs.SendText(*crewRoom, "alice", "!ping");
  ASSERT_TRUE(sent.has_value());
  for (const auto& id : ids) {
    auto answer = hs.WaitForEvent(*crewRoom, [&](const testsupport::Event& e) {
      return e2e::IsReplyTo(e, hs.UserID(id), *sent);
    }, 60s);
    ASSERT_TRUE(answer.has_value()) << id << logOf(id);
    EXPECT_EQ(answer->Body().rfind("pong — ", 0), 0u) << answer->Body();
    std::string log = logOf(id);
    EXPECT_EQ(count(log, "shared knowledge enabled"), 1) << id << log;
    EXPECT_EQ(count(log, "shared_knowledge_store_init_failed"), 0) << id << log;
    EXPECT_EQ(count(log, "shared_knowledge_sync_failed"), 0) << id << log;
  }

  ASSERT_TRUE(waitLog(broken, "failed to create agent"));
  std::string log = logOf(broken);
  EXPECT_EQ(count(log, "failed to create agent"), 1) << log;
  EXPECT_NE(log.find("\"id\":\"" + broken + "\",\"err\":\"memory store: "), std::string::npos)
      << log;
  EXPECT_EQ(count(log, "runner started"), 0) << log;
  for (const auto& r : hs.Requests("*/sync")) EXPECT_NE(r.user_id, hs.UserID(broken));
  // Every file was built once.
  EXPECT_EQ(count(logOf("launcher"), "no rules registered for agent, using empty ruleset "
                                     "(command-only)"),
            kAgents + 1);
}

}  // namespace
