// Every message answered exactly once, through the real launcher binary: a SIGTERM with
// answers in flight, kill -9 in a burst, reloads while messages flow, a gap longer than one
// sync, a burst larger than the open-file limit, answers whose first sends fail and
// direct-room checks that fail or are cut by a reload; commands are not kept waiting by a
// model call of their room.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/sqlite.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_openai.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
using testutil::WaitUntil;

class ExactlyOnceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "test-bot", "other-bot", "model-bot"}, tokens));
    auto r = hs.CreateRoom("alice", {.join = {"test-bot", "other-bot", "model-bot"}});
    ASSERT_TRUE(r.has_value());
    room = *r;
    ASSERT_TRUE(model.Start().has_value());
    model.SetResponder([this](const FakeChatRequest& req) {
      std::this_thread::sleep_for(modelDelay.load());
      return FakeChatReply::Text("eco: " + req.LastUserText());
    });
  }

  void TearDown() override {
    proc.Kill();
    if (HasFailure()) {
      for (auto id : {"launcher", "test-bot", "other-bot", "model-bot"}) {
        std::string log = work.LogOf(id);
        if (log.size() > 20000) log = "..." + log.substr(log.size() - 20000);
        std::cerr << "--- " << id << " log\n" << log;
      }
    }
    model.Stop();
  }

  void writeRobot(const std::string& id) {
    work.WriteAgent(id, e2e::AgentSection(id, "", "robot") + e2e::MatrixSection(id));
  }

  void writeModelAgent() {
    work.WriteAgent("model-bot", e2e::AgentSection("model-bot", "", "agent") +
                                     e2e::ModelSection("openai", "m", model.BaseURL(),
                                                       "E2E_MODEL_KEY") +
                                     e2e::MatrixSection("model-bot") + "memory:\n  enabled: true\n");
  }

  // Starts the launcher; with a file limit, through a shell that sets it (soft and hard)
  // before it execs the launcher.
  void startLauncher(int fileLimit = 0) {
    hs.ClearRequests();
    e2e::Launcher::Options o{.env = e2e::WithTokens({"E2E_MODEL_KEY=unused"}, tokens)};
    if (fileLimit > 0) {
      o.program = "/bin/sh";
      o.args = {"-c", "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\"", LAUNCHER_BIN};
    }
    ASSERT_TRUE(proc.Start(work, hs, std::move(o)));
  }

  bool waitSyncing(const std::string& user) { return e2e::WaitSyncing(hs, user, 30s); }

  // Ends the launcher with sig; returns its exit status (negative: the signal).
  int stop(int sig) { return proc.Stop(sig, 60s); }

  // How many answers of agent each of the events got.
  std::map<std::string, int> answers(const std::vector<std::string>& events,
                                     const std::string& agent, const std::string& in = "") {
    std::map<std::string, int> n;
    for (const auto& id : events) n[id] = 0;
    const std::string me = hs.UserID(agent);
    for (const auto& e : hs.Timeline(in.empty() ? room : in)) {
      for (const auto& id : events) n[id] += e2e::IsReplyTo(e, me, id);
    }
    return n;
  }
  int answered(const std::vector<std::string>& events, const std::string& agent,
               const std::string& in = "") {
    int k = 0;
    for (const auto& [id, c] : answers(events, agent, in)) k += c > 0;
    return k;
  }
  // Waits until every event has an answer, then sends a command and waits for its answer:
  // anything delivered again by then has been looked at. Each must have exactly one.
  void expectEachAnsweredOnce(const std::vector<std::string>& events, const std::string& agent,
                              std::chrono::seconds timeout = 60s, const std::string& in = "") {
    ASSERT_TRUE(WaitUntil([&] { return answered(events, agent, in) == static_cast<int>(events.size()); },
                          timeout))
        << answered(events, agent, in) << " of " << events.size() << " answered";
    auto marker = hs.SendText(in.empty() ? room : in, "alice", "!ping");
    ASSERT_TRUE(marker);
    ASSERT_TRUE(WaitUntil([&] { return answered({*marker}, agent, in) == 1; }, 30s));
    for (const auto& [id, c] : answers(events, agent, in)) EXPECT_EQ(c, 1) << id;
  }

  std::vector<std::string> sendAll(const std::string& prefix, int n, const std::string& in = "") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto id = hs.SendText(in.empty() ? room : in, "alice", prefix + std::to_string(i));
      EXPECT_TRUE(id);
      if (id) ids.push_back(*id);
    }
    return ids;
  }

  testsupport::Homeserver hs;
  testsupport::FakeOpenAI model;
  std::atomic<std::chrono::milliseconds> modelDelay{0ms};
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"exactly-once-e2e"};
  std::string room;
  e2e::Launcher proc;
};

// Model answers still being worked on when SIGTERM comes are all answered, once.
TEST_F(ExactlyOnceE2E, SigtermWithAnswersInFlight) {
  writeModelAgent();
  // Conversations of different rooms run in parallel.
  std::vector<std::string> rooms;
  for (int i = 0; i < 5; ++i) {
    auto r = hs.CreateRoom("alice", {.join = {"model-bot"}});
    ASSERT_TRUE(r);
    rooms.push_back(*r);
  }
  modelDelay = 1500ms;
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  std::vector<std::vector<std::string>> asked(rooms.size());
  for (size_t i = 0; i < rooms.size(); ++i) {
    auto id = hs.SendText(rooms[i], "alice", "@model-bot:localhost pregunta " + std::to_string(i));
    ASSERT_TRUE(id);
    asked[i].push_back(*id);
  }
  ASSERT_TRUE(model.WaitForChatRequests(5, 30s));
  EXPECT_EQ(stop(SIGTERM), 0);
  int before = 0;
  for (size_t i = 0; i < rooms.size(); ++i) before += answered(asked[i], "model-bot", rooms[i]);
  EXPECT_EQ(before, 5) << "answers in flight finish before the launcher exits";

  modelDelay = 0ms;
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  for (size_t i = 0; i < rooms.size(); ++i) expectEachAnsweredOnce(asked[i], "model-bot", 30s, rooms[i]);
  std::string log = work.LogOf("model-bot");
  EXPECT_EQ(log.find("\"msg\":\"runner stopped with error\""), std::string::npos);
}

// A model answer held past the stop deadline: the handler is cut after the user turn was
// saved and the message comes again after the restart. It is answered once, and memory
// holds its user turn once (the model, too, sees the question once).
TEST_F(ExactlyOnceE2E, AnswerCutAtTheStopDeadlineKeepsOneUserTurn) {
  writeModelAgent();
  std::atomic<bool> hold{true};
  model.SetResponder([&](const FakeChatRequest& req) {
    if (hold) (void)WaitUntil([&] { return !hold.load(); }, 120s);
    return FakeChatReply::Text("eco: " + req.LastUserText());
  });
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  const std::string question = "pregunta cortada por la parada";
  auto id = hs.SendText(room, "alice", "@model-bot:localhost " + question);
  ASSERT_TRUE(id);
  ASSERT_TRUE(model.WaitForChatRequests(1, 30s));
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(answered({*id}, "model-bot"), 0) << "the answer was held past the stop deadline";
  EXPECT_EQ(e2e::CountMsg(work.LogOf("model-bot"),
                          "message handlers did not finish before the stop deadline, cancelling them"),
            1);
  hold = false;

  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  expectEachAnsweredOnce({*id}, "model-bot");

  auto db = core::Database::Open(work.Path() + "/data/model-bot/memory.db", {.create = false});
  ASSERT_TRUE(db) << db.error().Message();
  auto rows = db->Query("SELECT role, content FROM messages WHERE room_id = ? ORDER BY id", {room});
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> turns;
  for (const auto& r : *rows) turns.push_back(r.Text(0) + ": " + r.Text(1));
  ASSERT_EQ(turns.size(), 2u) << ::testing::PrintToString(turns);
  EXPECT_EQ(turns[0].rfind("user: ", 0), 0u) << turns[0];
  EXPECT_NE(turns[0].find(question), std::string::npos) << turns[0];
  EXPECT_EQ(turns[1].rfind("assistant: eco: ", 0), 0u) << turns[1];

  // The model call of the second run saw the question once.
  auto calls = model.ChatRequests();
  ASSERT_GE(calls.size(), 2u);
  int seen = 0;
  for (const auto& m : calls.back().json["messages"]) {
    if (m.value("role", "") == "user" && m.value("content", "").find(question) != std::string::npos) ++seen;
  }
  EXPECT_EQ(seen, 1) << calls.back().json.dump();
}

// kill -9 in the middle of a burst loses nothing and answers nothing twice.
TEST_F(ExactlyOnceE2E, KillNineInABurst) {
  writeRobot("test-bot");
  // Slow sends keep answers in flight when the launcher dies.
  testsupport::Fault slow;
  slow.method = "PUT";
  slow.path = "/_matrix/client/v3/rooms/*/send/*";
  slow.status = 0;
  slow.delay = 20ms;
  slow.count = -1;
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  hs.InjectFault(slow);
  auto ids = sendAll("!echo rafaga ", 50);
  ASSERT_TRUE(WaitUntil([&] { return answered(ids, "test-bot") >= 10; }, 60s));
  EXPECT_EQ(stop(SIGKILL), -SIGKILL);
  EXPECT_LT(answered(ids, "test-bot"), 50) << "the kill came in the middle of the burst";
  hs.ClearFaults();

  startLauncher();
  expectEachAnsweredOnce(ids, "test-bot");
}

// Reloads of one robot while messages flow: every message answered once, the other robot
// untouched, no fleet restart and no error lines.
TEST_F(ExactlyOnceE2E, ReloadsWhileMessagesFlow) {
  writeRobot("test-bot");
  writeRobot("other-bot");
  auto otherRoom = hs.CreateRoom("alice", {.join = {"other-bot"}});
  ASSERT_TRUE(otherRoom);
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  ASSERT_TRUE(waitSyncing("other-bot"));
  std::vector<std::string> ids, otherIds;
  for (int round = 0; round < 8; ++round) {
    for (auto& id : sendAll("!ping r" + std::to_string(round) + " ", 5)) ids.push_back(id);
    for (auto& id : sendAll("!ping o" + std::to_string(round) + " ", 2, *otherRoom))
      otherIds.push_back(id);
    work.Write("run/reload.txt", "test-bot\n");
    ASSERT_TRUE(proc->Kill(SIGHUP));
    ASSERT_TRUE(WaitUntil([&] { return e2e::CountMsg(work.LogOf("test-bot"), "runner_reloaded") >= round + 1; }, 30s));
  }
  expectEachAnsweredOnce(ids, "test-bot");
  expectEachAnsweredOnce(otherIds, "other-bot", 60s, *otherRoom);
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("launcher"), "all agents stopped while launcher active — restarting after backoff"), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("test-bot"), "runner stopped with error"), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("other-bot"), "runner_reloaded"), 0);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("other-bot"), "runner started"), 1);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("test-bot"), "runner did not stop within 10s, forcing"), 0);
}

// Questions in a direct room (no mention: only the room's kind makes them the agent's)
// while the agent is reloaded again and again. Member lookups are slow, so reloads cut them:
// a question whose room kind was not known is left for the next run, none is lost.
TEST_F(ExactlyOnceE2E, ReloadStormWithQuestionsInADirectRoom) {
  writeModelAgent();
  auto dm = hs.CreateRoom("alice", {.join = {"model-bot"}});
  ASSERT_TRUE(dm);
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  testsupport::Fault slowMembers;
  slowMembers.path = "/_matrix/client/v3/rooms/*/joined_members";
  slowMembers.status = 0;
  slowMembers.delay = 300ms;
  slowMembers.count = -1;
  hs.InjectFault(slowMembers);
  std::vector<std::string> ids;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& id : sendAll("pregunta r" + std::to_string(round) + " ", 2, *dm)) ids.push_back(id);
    std::this_thread::sleep_for(100ms);
    work.Write("run/reload.txt", "model-bot\n");
    ASSERT_TRUE(proc->Kill(SIGHUP));
    ASSERT_TRUE(WaitUntil([&] { return e2e::CountMsg(work.LogOf("model-bot"), "runner_reloaded") >= round + 1; }, 30s));
  }
  hs.ClearFaults();
  expectEachAnsweredOnce(ids, "model-bot", 120s, *dm);
  const std::string log = work.LogOf("model-bot");
  EXPECT_EQ(e2e::CountMsg(log, "runner stopped with error"), 0);
}

// The direct-room check fails twice, first with a 500 and then cut by a reload while the
// homeserver is still silent: the question is neither dropped nor answered twice.
TEST_F(ExactlyOnceE2E, DirectRoomCheckThatFailsTwice) {
  writeModelAgent();
  auto dm = hs.CreateRoom("alice", {.join = {"model-bot"}});
  ASSERT_TRUE(dm);
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  testsupport::Fault fail;
  fail.path = "/_matrix/client/v3/rooms/*/joined_members";
  fail.status = 500;
  testsupport::Fault silent = fail;
  silent.status = 0;
  silent.delay = 60s;
  hs.InjectFault(fail);
  hs.InjectFault(silent);
  auto id = hs.SendText(*dm, "alice", "una pregunta sin mención");
  ASSERT_TRUE(id);
  // Both faults used: the retry after the 500 now waits on the silent homeserver.
  ASSERT_TRUE(WaitUntil([&] { return hs.FaultsLeft() == 0; }, 30s));
  work.Write("run/reload.txt", "model-bot\n");
  ASSERT_TRUE(proc->Kill(SIGHUP));
  ASSERT_TRUE(WaitUntil([&] { return e2e::CountMsg(work.LogOf("model-bot"), "runner_reloaded") >= 1; }, 30s));
  expectEachAnsweredOnce({*id}, "model-bot", 60s, *dm);
  const std::string log = work.LogOf("model-bot");
  EXPECT_GE(e2e::CountMsg(log, "could not fetch room members for DM check"), 1);
  EXPECT_EQ(e2e::CountMsg(log, "message left for the next run: the agent stopped before its room was known"), 1);
  EXPECT_EQ(model.ChatRequests().size(), 1u);
}

// A model call that hangs does not keep a command of the same room waiting; the questions
// behind it are answered afterwards, in order.
TEST_F(ExactlyOnceE2E, PingIsAnsweredWhileAModelCallOfTheRoomHangs) {
  writeModelAgent();
  std::atomic<bool> hold{true};
  model.SetResponder([&](const FakeChatRequest& req) {
    if (hold) (void)WaitUntil([&] { return !hold.load(); }, 120s);
    return FakeChatReply::Text("eco: " + req.LastUserText());
  });
  startLauncher();
  ASSERT_TRUE(waitSyncing("model-bot"));
  auto first = hs.SendText(room, "alice", "@model-bot:localhost primera");
  ASSERT_TRUE(first);
  ASSERT_TRUE(model.WaitForChatRequests(1, 30s));
  auto second = hs.SendText(room, "alice", "@model-bot:localhost segunda");
  auto ping = hs.SendText(room, "alice", "!ping");
  ASSERT_TRUE(second && ping);
  // Generous bound; the model call it must beat hangs for two minutes.
  EXPECT_TRUE(WaitUntil([&] { return answered({*ping}, "model-bot") == 1; }, 30s));
  EXPECT_EQ(answered({*first, *second}, "model-bot"), 0) << "the model call still hangs";
  EXPECT_EQ(model.ChatRequests().size(), 1u) << "the second turn waits for the first";
  hold = false;
  expectEachAnsweredOnce({*first, *second}, "model-bot");
  // The turns reached the model in the order the questions came.
  auto calls = model.ChatRequests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].LastUserText().find("primera"), std::string::npos);
  EXPECT_NE(calls[1].LastUserText().find("segunda"), std::string::npos);
}

// More messages than one sync carries arrive while the launcher is down: the gap is paged
// back and every message answered once, in order.
TEST_F(ExactlyOnceE2E, LimitedGapIsPagedBack) {
  writeRobot("test-bot");
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  EXPECT_EQ(stop(SIGTERM), 0);
  auto ids = sendAll("!echo hueco ", 150);
  startLauncher();
  expectEachAnsweredOnce(ids, "test-bot", 120s);
  // In order: the answers follow the messages' order.
  std::vector<std::string> order;
  const std::string me = hs.UserID("test-bot");
  for (const auto& e : hs.Timeline(room)) {
    for (const auto& id : ids)
      if (e2e::IsReplyTo(e, me, id)) order.push_back(id);
  }
  EXPECT_EQ(order, ids);
  // The robot's own 150 answers may pile up past one sync's timeline too (a slow sync loop
  // under load): that gap is paged back as well, so the gap of the messages is the first of
  // one or more, and none was cut.
  const std::string log = work.LogOf("test-bot");
  EXPECT_GE(e2e::CountMsg(log, "sync gap filled"), 1);
  EXPECT_EQ(e2e::CountMsg(log, "sync gap longer than the limit, older events of the room were skipped"), 0);
  EXPECT_EQ(e2e::CountMsg(log, "sync gap could not be filled, older events of the room were skipped"), 0);
}

// A burst much larger than the open-file limit is queued, not lost.
TEST_F(ExactlyOnceE2E, BurstLargerThanTheOpenFileLimit) {
  writeRobot("test-bot");
  startLauncher(128);
  ASSERT_TRUE(waitSyncing("test-bot"));
  auto ids = sendAll("!echo muchos ", 200);
  expectEachAnsweredOnce(ids, "test-bot", 120s);
}

// An answer whose first two sends fail is sent again under the same transaction id.
TEST_F(ExactlyOnceE2E, SendThatFailsTwiceThenSucceeds) {
  writeRobot("test-bot");
  startLauncher();
  ASSERT_TRUE(waitSyncing("test-bot"));
  testsupport::Fault f;
  f.method = "PUT";
  f.path = "/_matrix/client/v3/rooms/*/send/*";
  f.status = 500;
  f.count = 2;
  hs.InjectFault(f);
  auto ids = sendAll("!echo insiste", 1);
  expectEachAnsweredOnce(ids, "test-bot");
  auto sends = hs.Requests("/_matrix/client/v3/rooms/*/send/*");
  ASSERT_GE(sends.size(), 3u);
  EXPECT_EQ(sends[0].path, sends[1].path);
  EXPECT_EQ(sends[1].path, sends[2].path);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("test-bot"), "send failed, retrying"), 2);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("test-bot"), "send failed"), 0);
}

}  // namespace
