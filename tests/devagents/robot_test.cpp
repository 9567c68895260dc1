/*
 * Exercises a command-only bot end to end: messages sent as alice pass through an in-process
 * homeserver, the robot picks them up by syncing on its own task, and its answers are read back
 * from the room. The fixture prepares users, rooms and settings. The robot is built from cfg, so
 * tests change cfg before they call Start. Answers are tied to questions by the event they reply
 * to, so the reply to one message cannot pass for the reply to another.
 */
#include "devagents/robot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/task_group.h"
#include "tests/support/homeserver.h"

namespace devagents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A robot logged in on the in-process test homeserver, in a room with alice (and a direct
// room with her), running on a task of its own.
class RobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    auto a = hs.CreateUser("alice", "Alice");
    auto r = hs.CreateUser("robot", "Robot");
    ASSERT_TRUE(a && r && hs.CreateUser("bob"));
    alice = *a;
    robotUser = *r;
    auto room1 = hs.CreateRoom("alice", {.join = {robotUser.user_id, "bob"}});
    auto dm1 = hs.CreateRoom("alice", {.join = {robotUser.user_id}});
    ASSERT_TRUE(room1 && dm1);
    room = *room1;
    dm = *dm1;

    std::string tmpl = (std::filesystem::temp_directory_path() / "robot-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the string itself, so tmpl holds the real
    // directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dataDir = tmpl;

    cfg.agent.id = "test-bot";
    cfg.agent.name = "Test Bot";
    cfg.agent.type = "robot";
    cfg.agent.description = "Robot de pruebas";
    cfg.matrix.homeserver = hs.BaseURL();
    cfg.matrix.user_id = robotUser.user_id;
    // The configuration names an environment variable instead of holding the token. The counter
    // gives each set-up in this process a variable of its own, so tests do not pick up each
    // other's token.
    cfg.matrix.access_token_env = "ROBOT_TEST_TOKEN_" + std::to_string(++envCounter);
    setenv(cfg.matrix.access_token_env.c_str(), robotUser.access_token.c_str(), 1);
    cfg.matrix.filters.command_prefix = "!";
    cfg.matrix.threads.enabled = true;
    cfg.storage.base_path = dataDir + "/data";
  }

  void TearDown() override {
    // Stop makes Run return, Wait joins the task it runs on, and only then is the robot destroyed.
    // In another order Run could still be using a destroyed object.
    if (robot) robot->Stop();
    tasks.Wait();
    robot.reset();
    // The error code form does not throw, so a failed clean-up leaves the test's own result alone.
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  // Builds the robot, starts Run and waits until its first sync is done, so every
  // message sent afterwards reaches it.
  void Start(const std::vector<pkg::command::CommandEntry>& extra = {}) {
    auto r = NewRobot(cfg, core::Logger::Discard());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    robot = std::move(*r);
    built = std::chrono::steady_clock::now();
    // Registered before Run starts, so no message can be handled while a command is still being
    // added.
    for (const auto& e : extra) robot->RegisterCommand(e.Spec, e.Handler);
    tasks.Go([this] {
      auto st = robot->Run(core::Context::Background());
      // Written on the robot's task; read it after tasks.Wait() has returned.
      runErr = st ? "" : st.error().Message();
    });
    // The position is set once the first sync's events were dispatched.
    ASSERT_TRUE(WaitUntil([&] { return !robot->RawMatrixClient().SyncPosition().empty(); }))
        << "the robot never synced";
  }

  // Polls every 5 ms for up to 10 seconds. The extra check at the end counts a condition that came
  // true during the last sleep.
  static bool WaitUntil(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  // The robot's answer to a message alice sends into the room, as the stored event.
  std::optional<testsupport::Event> AnswerTo(const std::string& inRoom, const json& content) {
    auto sent = hs.Send(inRoom, "alice", content);
    EXPECT_TRUE(sent.has_value());
    if (!sent) return std::nullopt;
    const std::string id = *sent;
    const std::string me = robotUser.user_id;
    return hs.WaitForEvent(
        inRoom,
        [&](const testsupport::Event& ev) {
          // Messages from others and non-message events are skipped. The is_object checks come
          // before value(), which throws on JSON that is not an object.
          if (ev.sender != me || ev.type != "m.room.message") return false;
          auto rel = ev.content.find("m.relates_to");
          if (rel == ev.content.end() || !rel->is_object()) return false;
          auto reply = rel->find("m.in_reply_to");
          return reply != rel->end() && reply->is_object() && reply->value("event_id", "") == id;
        },
        10s);
  }
  // An empty inRoom means the shared room. If no answer arrives within AnswerTo's 10 seconds, the
  // returned text names the question, so a failed comparison shows which one went unanswered.
  std::string Ask(const std::string& body, const std::string& inRoom = "") {
    auto ev = AnswerTo(inRoom.empty() ? room : inRoom, {{"msgtype", "m.text"}, {"body", body}});
    return ev ? ev->Body() : "<no answer to " + body + ">";
  }
  size_t RobotMessages(const std::string& inRoom) {
    size_t n = 0;
    for (const auto& ev : hs.Timeline(inRoom)) {
      if (ev.sender == robotUser.user_id && ev.type == "m.room.message") ++n;
    }
    return n;
  }

  testsupport::Homeserver hs;
  testsupport::UserInfo alice, robotUser;
  std::string room, dm, dataDir;
  config::AgentConfig cfg;
  std::unique_ptr<Robot> robot;
  std::chrono::steady_clock::time_point built;
  std::string runErr;
  core::TaskGroup tasks;
  static inline std::atomic<int> envCounter{0};
};

// The help text for the built-in commands with the "!" prefix. A robot with visible commands of
// its own adds a second section after it.
const std::string kHelpBang =
    "**Comandos disponibles:**\n\n"
    "- `!help` (!h) — Lista comandos disponibles\n"
    "- `!ping` — Alive check\n"
    "- `!status` — Info del robot: uptime\n"
    "- `!info` — Nombre, version y descripcion\n"
    "- `!version` (!v) — Version del robot\n";

TEST_F(RobotTest, HelpAliasesAndUnknownCommands) {
  // Atomic because the handler adds to it on the robot's task while the test reads it here.
  std::atomic<int> secretRuns{0};
  // The last field of the spec hides a command: "deploy" is false and appears in the help,
  // "secret" is true and is left out of it but still runs when asked for.
  Start({{{"deploy", {"d"}, "Despliega", "!deploy <rama>", false},
          [](const core::Context&, const pkg::decision::MessageContext& m) {
            return "desplegando " + (m.Args.empty() ? std::string() : m.Args[0]);
          }},
         {{"secret", {}, "Oculto", "", true},
          [&](const core::Context&, const pkg::decision::MessageContext&) {
            ++secretRuns;
            return std::string("shh");
          }}});
  const std::string help = kHelpBang +
                           "\n**Comandos del robot:**\n\n"
                           "- `!deploy <rama>` (!d) — Despliega\n";
  EXPECT_EQ(Ask("!help"), help);
  EXPECT_EQ(Ask("!h"), help);
  // The command word is matched without regard to case, and help ignores further words.
  EXPECT_EQ(Ask("!HELP extra words"), help);
  EXPECT_EQ(Ask("!d main"), "desplegando main");
  EXPECT_EQ(Ask("!secret"), "shh");
  EXPECT_EQ(secretRuns.load(), 1);
  // A full agent's command is known to the alias map but has no handler here.
  EXPECT_EQ(Ask("!tools"),
            "Comando desconocido: `!tools`. Usa `!help` para ver comandos disponibles.");
  EXPECT_EQ(Ask("!nope"),
            "Comando desconocido: `!nope`. Usa `!help` para ver comandos disponibles.");
}

TEST_F(RobotTest, EmptyPrefixShowsBareUsageButAliasesKeepBang) {
  cfg.matrix.filters.command_prefix = "";
  Start();
  EXPECT_EQ(Ask("help"),
            "**Comandos disponibles:**\n\n"
            "- `help` (!h) — Lista comandos disponibles\n"
            "- `ping` — Alive check\n"
            "- `status` — Info del robot: uptime\n"
            "- `info` — Nombre, version y descripcion\n"
            "- `version` (!v) — Version del robot\n");
  // Every message is a command: its first word.
  EXPECT_EQ(Ask("hola robot"),
            "Comando desconocido: `hola`. Usa `help` para ver comandos disponibles.");
  // The aliases keep their "!" even with an empty prefix, as the help text above shows, so this
  // form is still understood.
  EXPECT_EQ(Ask("!v"), "Test Bot sin version");
}

TEST_F(RobotTest, PingStatusInfoVersion) {
  Start();
  std::string status = Ask("!status");
  auto elapsed = std::chrono::steady_clock::now() - built;
  if (elapsed < 1s) {
    EXPECT_EQ(status,
              "**Estado de Test Bot:**\n\n"
              "- **Tipo:** robot\n"
              "- **Uptime:** 0s\n"
              "- **Comandos custom:** 0\n");
  } else {  // a slow machine: the shape still holds
    EXPECT_THAT(
        status,
        ::testing::MatchesRegex(
            R"(\*\*Estado de Test Bot:\*\*\n\n- \*\*Tipo:\*\* robot\n- \*\*Uptime:\*\* [0-9]+s\n- \*\*Comandos custom:\*\* 0\n)"));
  }

  std::string ping = Ask("!ping");
  // The reply carries the current time, so just its shape can be checked. The zone may be Z or an
  // offset, depending on the machine.
  EXPECT_TRUE(std::regex_match(
      ping, std::regex(R"(pong — \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << ping;

  std::string info = Ask("!info");
  EXPECT_TRUE(std::regex_match(info, std::regex("## Identidad\n\n"
                                                "- \\*\\*Nombre:\\*\\* Test Bot\n"
                                                "- \\*\\*ID:\\*\\* `test-bot`\n"
                                                "- \\*\\*Tipo:\\*\\* robot\n"
                                                "- \\*\\*Descripcion:\\*\\* Robot de pruebas\n"
                                                "\n## Uptime\n\n"
                                                "- \\*\\*Activo desde:\\*\\* [0-9]+s\n")))
      << info;
  // No version is configured here, and the reply says so instead of leaving a gap.
  EXPECT_EQ(Ask("!version"), "Test Bot sin version");
}

TEST_F(RobotTest, VersionAndInfoWithVersion) {
  cfg.agent.version = "1.4.2";
  Start();
  EXPECT_EQ(Ask("!version"), "Test Bot 1.4.2");
  // The version line sits between type and description. When no version is set it is left out, as
  // the pattern in PingStatusInfoVersion shows.
  EXPECT_THAT(Ask("!info"), ::testing::HasSubstr("- **Tipo:** robot\n- **Version:** 1.4.2\n"
                                                 "- **Descripcion:** Robot de pruebas\n"));
}

TEST_F(RobotTest, NonCommandsGetNoAnswerAndThreadsGetThreadReplies) {
  Start();
  auto plain = hs.SendText(dm, "alice", "hola, que tal?");
  ASSERT_TRUE(plain.has_value());
  // Answered after the plain message was handed over (same sync or a later one).
  EXPECT_EQ(Ask("!ping", dm).substr(0, 4), "pong");
  // After Run has ended the robot posts nothing more, so the count below is final and a late
  // answer to the plain message could not slip past it.
  robot->Stop();
  tasks.Wait();
  EXPECT_EQ(RobotMessages(dm), 1u);  // the ping answer only
}

TEST_F(RobotTest, ThreadMessageIsAnsweredInTheThread) {
  Start();
  auto root = hs.SendText(room, "alice", "hilo");
  ASSERT_TRUE(root.has_value());
  // Sends the command as part of the thread that starts at the first message. AnswerTo still finds
  // the answer because a thread reply also names the message it answers.
  auto ev = AnswerTo(room, {{"msgtype", "m.text"},
                            {"body", "!version"},
                            {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", *root}}}});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Body(), "Test Bot sin version");
  const json& rel = ev->content["m.relates_to"];
  EXPECT_EQ(rel["rel_type"], "m.thread");
  EXPECT_EQ(rel["event_id"], *root);
  // In Matrix this flag marks the reply part of a thread message as a fallback for clients that do
  // not show threads.
  EXPECT_EQ(rel["is_falling_back"], true);

  // Outside a thread: a plain reply, no relation type.
  auto plain = AnswerTo(room, {{"msgtype", "m.text"}, {"body", "!version"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->content["m.relates_to"].contains("rel_type"));
}

TEST_F(RobotTest, StopEndsRunWithPresenceOfflineAndKeepsSyncPosition) {
  auto r = NewRobot(cfg, core::Logger::Discard());
  ASSERT_TRUE(r.has_value());
  (*r)->Stop();  // before Run: nothing closes yet...
  EXPECT_FALSE((*r)->Done().Closed());
  // ...but the Run that follows (a reload's stop can beat the task to it) ends at once.
  // (Bounded, so that a lost stop shows as a deadline instead of a hang.)
  auto [bounded, cancelBounded] = core::WithTimeout(core::Context::Background(), 30s);
  // Runs on the test's own thread, which works because the earlier Stop makes it return without
  // serving messages.
  auto early = (*r)->Run(bounded);
  cancelBounded();
  ASSERT_FALSE(early);
  // Running into the 30 second deadline would give a different error, so this text proves that it
  // was the stop that ended Run.
  EXPECT_EQ(early.error().Message(), "context canceled");
  EXPECT_TRUE((*r)->Done().Closed());
  // The first robot goes before Start builds another one from the same settings and storage path.
  r->reset();

  Start();
  const std::string syncFile = cfg.storage.base_path + "/matrix_sync.json";
  // The position can be known in memory before the file is there, so the test waits for the file
  // too.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(syncFile); }));
  EXPECT_EQ(hs.Presence(robotUser.user_id)->presence, "online");
  EXPECT_FALSE(robot->Done().Closed());
  robot->Stop();
  EXPECT_TRUE(robot->Done().WaitFor(10s));
  // Done closing does not mean that runErr is written yet; joining the task does.
  tasks.Wait();
  EXPECT_EQ(runErr, "context canceled");
  EXPECT_EQ(hs.Presence(robotUser.user_id)->presence, "offline");

  std::ifstream in(syncFile);
  ASSERT_TRUE(in.good());
  json doc = json::parse(in);
  // The saved position is stored with the user it belongs to.
  EXPECT_EQ(doc["user_id"], robotUser.user_id);
  EXPECT_FALSE(doc["next_batch"].get<std::string>().empty());

  // A stopped robot is rebuilt, never run again.
  auto again = robot->Run(core::Context::Background());
  EXPECT_FALSE(again.has_value());
}

TEST_F(RobotTest, CancellingTheParentContextEndsRun) {
  auto r = NewRobot(cfg, core::Logger::Discard());
  ASSERT_TRUE(r.has_value());
  robot = std::move(*r);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The error is dropped on purpose, as this test checks only that the robot finishes. The context
  // is copied into the task.
  tasks.Go([this, ctx = ctx] { (void)robot->Run(ctx); });
  // Gives Run time to get going, so that the cancel normally meets a working robot.
  std::this_thread::sleep_for(100ms);
  cancel();
  // No call to Stop is needed: the end of the parent context is enough to close Done.
  EXPECT_TRUE(robot->Done().WaitFor(10s));
}

TEST_F(RobotTest, ConstructionFailures) {
  config::AgentConfig bad = cfg;
  bad.matrix.access_token_env = "ROBOT_TEST_UNSET_TOKEN";
  // Cleared explicitly, in case the environment the tests run in defines it.
  unsetenv("ROBOT_TEST_UNSET_TOKEN");
  auto r = NewRobot(bad, core::Logger::Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "matrix client: env var ROBOT_TEST_UNSET_TOKEN is not set");

  // Starts again from the valid settings, so the missing token cannot hide the encryption error.
  bad = cfg;
  bad.matrix.encryption.enabled = true;
  // The variable is set to "not-hex", which cannot be decoded as a key, so the robot fails while
  // it is being built and not later in Run.
  bad.matrix.encryption.pickle_key_env = "ROBOT_TEST_PICKLE_KEY";
  ::setenv("ROBOT_TEST_PICKLE_KEY", "not-hex", 1);
  r = NewRobot(bad, core::Logger::Discard());
  ::unsetenv("ROBOT_TEST_PICKLE_KEY");
  ASSERT_FALSE(r.has_value());
  // Compares the start of the message only: rfind with position 0 returns 0 when the text begins
  // with the prefix. What follows comes from the decoder and may vary.
  EXPECT_EQ(r.error().Message().rfind("e2ee init: decode pickle_key_env: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace devagents
