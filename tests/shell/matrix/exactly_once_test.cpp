// Each message handled once: the stored sync position waits for handlers, a stop lets them
// finish, the record of handled events survives a restart, a limited timeline is paged
// back, and a failed answer is sent again under the same transaction id.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/matrix/handled_log.h"
#include "shell/matrix/listener.h"
#include "shell/matrix/position_tracker.h"
#include "shell/matrix/sync_store.h"
#include "tests/common/temp_dir.h"
#include "tests/shell/matrix/matrix_test_util.h"

namespace shell::matrix::testing {
namespace {

using pkg::decision::MessageContext;
using ::testing::ElementsAre;

// Remembers every position it was given.
class RecordingStore final : public SyncStore {
 public:
  explicit RecordingStore(std::string initial = "") : initial_(std::move(initial)) {}
  core::Result<std::string> LoadPosition() override { return initial_; }
  core::Status SavePosition(const std::string& pos) override {
    std::lock_guard lock(mu_);
    saved_.push_back(pos);
    return core::Ok();
  }
  std::string Last() {
    std::lock_guard lock(mu_);
    return saved_.empty() ? "" : saved_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return saved_.size();
  }

 private:
  std::string initial_;
  std::mutex mu_;
  std::vector<std::string> saved_;
};

TEST(PositionTrackerTest, CommitsOnlyPastHandledBatchesInOrder) {
  auto store = std::make_shared<RecordingStore>();
  auto t = std::make_shared<PositionTracker>(store, core::Logger::Discard());
  uint64_t b1 = t->Begin("p1");
  PositionHold h1 = t->Hold();
  t->End(b1);
  uint64_t b2 = t->Begin("p2");
  PositionHold h2 = t->Hold();
  t->End(b2);
  uint64_t b3 = t->Begin("p3");  // nothing to handle
  t->End(b3);
  EXPECT_EQ(t->Committed(), "") << "the first batch is still being handled";
  h2.Handled();
  EXPECT_EQ(t->Committed(), "") << "a later batch never passes an earlier one";
  h1.Handled();
  EXPECT_EQ(t->Committed(), "p3");
  t->Flush();
  EXPECT_EQ(store->Last(), "p3");

  // An abandoned hold stops the position before its batch for good.
  uint64_t b4 = t->Begin("p4");
  { PositionHold dropped = t->Hold(); }
  t->End(b4);
  uint64_t b5 = t->Begin("p5");
  t->End(b5);
  EXPECT_EQ(t->Committed(), "p3");
}

// A busy agent does not write (and fsync) its position for every batch: positions
// committed within the write interval collapse into the newest, Flush and the tracker's
// end write the newest at once.
TEST(PositionTrackerTest, BusyBatchesCollapseIntoFewWrites) {
  auto store = std::make_shared<RecordingStore>();
  auto t = std::make_shared<PositionTracker>(store, core::Logger::Discard());
  auto start = std::chrono::steady_clock::now();
  constexpr int kBatches = 500;
  for (int i = 1; i <= kBatches; ++i) {
    uint64_t b = t->Begin("p" + std::to_string(i));
    PositionHold h = t->Hold();
    t->End(b);
    h.Handled();
  }
  t->Flush();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(store->Last(), "p" + std::to_string(kBatches));
  // One write at once, one per interval that passed, the flushed one.
  EXPECT_LE(store->Count(), 2 + static_cast<size_t>(elapsed / PositionTracker::kMinWriteInterval));

  uint64_t b = t->Begin("last");
  t->End(b);
  t.reset();  // the end of the tracker writes what is committed, without waiting
  EXPECT_EQ(store->Last(), "last");
}

TEST(HandledLogTest, SurvivesReopenStaysBoundedAndDropsACutLine) {
  testutil::TempDir dir("handled-log");
  const std::string path = dir.Path() + "/" + HandledLog::kFileName;
  {
    auto log = HandledLog::Open(path, 3);
    ASSERT_TRUE(log) << log.error().Message();
    for (auto id : {"$a", "$b", "$c", "$d", "$e", "$f", "$g"}) ASSERT_TRUE((*log)->Record(id));
    EXPECT_FALSE((*log)->Contains("$d")) << "only the newest three are kept";
    EXPECT_TRUE((*log)->Contains("$g"));
  }
  // A crash in the middle of a write leaves a line without its end.
  std::ofstream(path, std::ios::app) << "$cut";
  auto log = HandledLog::Open(path, 3);
  ASSERT_TRUE(log);
  EXPECT_TRUE((*log)->Contains("$e") && (*log)->Contains("$f") && (*log)->Contains("$g"));
  EXPECT_FALSE((*log)->Contains("$cut"));
  ASSERT_TRUE((*log)->Record("$h"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("$cut"), std::string::npos) << text;
  EXPECT_NE(text.find("$g\n$h\n"), std::string::npos) << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6);
}

class ExactlyOnceTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    if (HasFatalFailure()) return;
    auto r = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
    ASSERT_TRUE(r);
    room = *r;
    cfg = Cfg(bot);
    cfg.filters.command_prefix = "!";
  }

  // One run of an agent: a client with the file stores of dir and a listener whose handler
  // calls onHandle.
  struct Run {
    std::unique_ptr<Client> client;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<SyncRunner> runner;
  };
  Run start(SyncOptions opts = FastSync(), core::Duration stopDeadline = 8s,
            core::Logger log = TestLogger(), bool waitSynced = true) {
    Run r;
    r.client = NewClient(cfg);
    r.client->SetSyncOptions(opts);
    r.client->SetLogger(log);
    r.client->SetSyncStore(std::make_shared<FileSyncStore>(dir.Path() + "/sync.json", bot.user_id));
    r.listener = std::make_unique<Listener>(
        *r.client, cfg,
        [this](const core::Context& ctx, const MessageContext& m, const Event&) {
          {
            std::lock_guard lock(mu);
            started.push_back(m.Content);
          }
          if (onHandle) onHandle(ctx, m);
          std::lock_guard lock(mu);
          finished.push_back(m.Content);
          return ConversationTurn();
        },
        log);
    r.listener->SetHandledLog(HandledLog::OpenIn(dir.Path(), log));
    r.listener->SetStopDeadline(stopDeadline);
    Listener* l = r.listener.get();
    r.runner = std::make_unique<SyncRunner>([l](const core::Context& ctx) { return l->Run(ctx); });
    if (waitSynced) EXPECT_TRUE(WaitUntil([&] { return !r.client->SyncPosition().empty(); }));
    return r;
  }
  size_t count(const std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lock(mu);
    return std::count(v.begin(), v.end(), s);
  }

  testutil::TempDir dir{"exactly-once"};
  config::MatrixCfg cfg;
  std::string room;
  std::mutex mu;
  std::vector<std::string> started, finished;
  std::function<void(const core::Context&, const MessageContext&)> onHandle;
};

// A stop lets a running answer finish with an uncancelled context before Run returns.
TEST_F(ExactlyOnceTest, StopWaitsForRunningHandlers) {
  std::atomic<bool> sawCancel{false};
  onHandle = [&](const core::Context& ctx, const MessageContext&) {
    ctx.Sleep(300ms);
    sawCancel = ctx.IsDone();
  };
  auto run = start();
  ASSERT_TRUE(hs.SendText(room, "alice", "slow"));
  ASSERT_TRUE(WaitUntil([&] { return count(started, "slow") == 1; }));
  run.runner->Stop();
  EXPECT_EQ(count(finished, "slow"), 1u);
  EXPECT_FALSE(sawCancel.load());
  // Nothing is handled again by the next run.
  auto again = start();
  ASSERT_TRUE(hs.SendText(room, "alice", "next"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "next") == 1; }));
  EXPECT_EQ(count(started, "slow"), 1u);
}

// An idle long-poll's answer brings nothing to keep, so the stored position is not
// rewritten for it (a fleet of idle agents wrote and fsynced a file per agent and poll);
// the batch of a message still is stored.
TEST_F(ExactlyOnceTest, IdlePollsLeaveTheStoredPositionAlone) {
  SyncOptions opts = FastSync();
  opts.pollTimeout = 50ms;
  auto run = start(opts);
  const std::string path = dir.Path() + "/sync.json";
  auto inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return inode() != 0; }));
  const ino_t first = inode();
  // Elsewhere on the homeserver things happen: each poll's answer names a newer position,
  // with nothing in it for this agent.
  auto elsewhere = hs.CreateRoom("alice", testsupport::RoomOptions{});
  ASSERT_TRUE(elsewhere);
  auto polls = [&] { return hs.Requests("/_matrix/client/v3/sync").size(); };
  for (int i = 0; i < 5; ++i) {
    const size_t before = polls();
    ASSERT_TRUE(hs.SendText(*elsewhere, "alice", "not for the agent"));
    ASSERT_TRUE(WaitUntil([&] { return polls() >= before + 2; }));
  }
  // Past the interval over which a busy agent's writes are spread.
  std::this_thread::sleep_for(PositionTracker::kMinWriteInterval + 300ms);
  EXPECT_EQ(inode(), first) << "an idle poll's position was written";

  ASSERT_TRUE(hs.SendText(room, "alice", "news"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "news") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return inode() != first; }));
}

// A stop while the very first sync is on its way does not drop the homeserver's answer: its
// position is stored, so a message sent after it is not taken for history by the next run.
TEST_F(ExactlyOnceTest, AStopDuringTheFirstSyncKeepsItsAnswer) {
  testsupport::Fault slow;
  slow.method = "GET";
  slow.path = "/_matrix/client/v3/sync";
  slow.status = 0;
  slow.delay = 300ms;
  hs.InjectFault(slow);
  auto run = start(FastSync(), 8s, TestLogger(), /*waitSynced=*/false);
  // The fault is used up when the request arrives: the first sync is now on its way.
  ASSERT_TRUE(WaitUntil([&] { return hs.FaultsLeft() == 0; }, 30s));
  run.runner->Stop();
  run = {};
  auto stored = FileSyncStore(dir.Path() + "/sync.json", bot.user_id).LoadPosition();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->empty());

  ASSERT_TRUE(hs.SendText(room, "alice", "right after the first sync"));
  auto again = start();
  EXPECT_TRUE(WaitUntil([&] { return count(finished, "right after the first sync") == 1; }, 30s));
}

// A handler cut short by the stop deadline is not handled: the next run gets it again, and
// only it.
TEST_F(ExactlyOnceTest, UnfinishedHandlersComeAgainWithTheNextRun) {
  std::atomic<bool> block{true};
  onHandle = [&](const core::Context& ctx, const MessageContext& m) {
    if (m.Content == "stuck" && block) ctx.Done().Wait();
  };
  auto run = start(FastSync(), 100ms);
  ASSERT_TRUE(hs.SendText(room, "alice", "done before"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "done before") == 1; }));
  ASSERT_TRUE(hs.SendText(room, "alice", "stuck"));
  ASSERT_TRUE(hs.SendText(room, "alice", "queued behind"));
  ASSERT_TRUE(WaitUntil([&] { return count(started, "stuck") == 1; }));
  run.runner->Stop();
  EXPECT_EQ(count(started, "queued behind"), 0u) << "dropped at the deadline";
  run = {};

  block = false;
  auto again = start();
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "queued behind") == 1; }));
  EXPECT_EQ(count(started, "stuck"), 2u);
  EXPECT_EQ(count(started, "done before"), 1u);
}

// A stop while the homeserver has not said whether the room is direct: the message is not
// handled as "not direct" but left for the next run, which handles it once, as direct.
TEST_F(ExactlyOnceTest, AStopDuringTheDirectRoomCheckLeavesTheMessageForTheNextRun) {
  std::atomic<int> directSeen{0};
  onHandle = [&](const core::Context&, const MessageContext& m) { directSeen += m.IsDirectMsg; };
  auto run = start();
  testsupport::Fault silent;
  silent.path = "/_matrix/client/v3/rooms/*/joined_members";
  silent.status = 0;
  silent.delay = 60s;
  hs.InjectFault(silent);
  ASSERT_TRUE(hs.SendText(room, "alice", "is this direct?"));
  ASSERT_TRUE(WaitUntil([&] { return hs.FaultsLeft() == 0; }, 30s));
  auto t0 = std::chrono::steady_clock::now();
  run.runner->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "the stop does not wait for the lookup";
  run = {};
  EXPECT_EQ(count(started, "is this direct?"), 0u);

  auto again = start();
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "is this direct?") == 1; }, 30s));
  ASSERT_TRUE(hs.SendText(room, "alice", "after"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "after") == 1; }));
  EXPECT_EQ(count(started, "is this direct?"), 1u);
  EXPECT_EQ(directSeen.load(), 2);
}


// A crash after handling but before the position was stored: the record of handled events
// keeps the message from being handled twice.
TEST_F(ExactlyOnceTest, RecordedEventsAreSkippedWhenDeliveredAgain) {
  auto run = start();
  const std::string before = run.client->SyncPosition();
  ASSERT_TRUE(hs.SendText(room, "alice", "once"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "once") == 1; }));
  run.runner->Stop();
  run = {};
  // The stored position goes back to before the message, as if the process had died first.
  ASSERT_TRUE(FileSyncStore(dir.Path() + "/sync.json", bot.user_id).SavePosition(before));
  auto again = start();
  ASSERT_TRUE(hs.SendText(room, "alice", "after"));
  ASSERT_TRUE(WaitUntil([&] { return count(finished, "after") == 1; }));
  EXPECT_EQ(count(started, "once"), 1u);
}

// Messages sent while the agent was away that do not fit into one sync are paged back and
// handled in order; a gap longer than the limit is cut and logged; pages that fail make the
// whole sync be asked for again, so nothing between is skipped.
TEST_F(ExactlyOnceTest, LimitedTimelinesArePagedBack) {
  struct Case {
    int gapLimit;
    int expected;  // of the 12 messages
    const char* logged;
    int failedPages = 0;
  };
  for (const Case& c : {Case{100, 12, "sync gap filled"},
                        Case{3, 8, "sync gap longer than the limit, older events of the room were skipped"},
                        Case{100, 12, "sync failed, retrying", 2}}) {
    SCOPED_TRACE(c.gapLimit);
    {
      std::lock_guard lock(mu);
      started.clear();
      finished.clear();
    }
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    SyncOptions opts = FastSync();
    opts.timelineLimit = 5;
    opts.gapLimit = c.gapLimit;
    auto sink = std::make_shared<core::MemoryLogSink>();
    auto run = start(opts, 8s, core::Logger::JSON(sink));
    run.runner->Stop();
    run = {};
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
      sent.push_back("gap " + std::to_string(i));
      ASSERT_TRUE(hs.SendText(room, "alice", sent.back()));
    }
    testsupport::Fault pages;
    pages.path = "/_matrix/client/v3/rooms/*/messages";
    pages.count = c.failedPages;
    hs.InjectFault(pages);
    auto again = start(opts, 8s, core::Logger::JSON(sink));
    ASSERT_TRUE(WaitUntil([&] { return count(finished, "gap 11") == 1; })) << sink->Text();
    std::vector<std::string> want(sent.end() - c.expected, sent.end());
    std::lock_guard lock(mu);
    EXPECT_EQ(finished, want);
    EXPECT_NE(sink->Text().find(std::string("\"msg\":\"") + c.logged + "\""), std::string::npos)
        << sink->Text();
  }
}

// Answers that fail are sent again, a few times, under their first transaction id; what
// cannot succeed fails at once; the end of all tries is logged with the room and the event.
TEST_F(ExactlyOnceTest, FailedAnswersAreRetriedUnderTheSameTransaction) {
  struct Case {
    const char* name;
    int status;
    int count;
    std::optional<int64_t> retryAfterMs;
    bool delivered;
    size_t requests;
  };
  const Case cases[] = {
      {"two 500s", 500, 2, std::nullopt, true, 3},
      {"429 as told", 429, 1, 30, true, 2},
      {"503 every time", 503, -1, std::nullopt, false, 4},
      {"403 is final", 403, 1, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<core::MemoryLogSink>();
    auto client = NewClient(cfg);
    client->SetLogger(core::Logger::JSON(sink));
    client->SetSendRetryBase(10ms);
    auto question = hs.SendText(room, "alice", std::string("question ") + c.name);
    ASSERT_TRUE(question);
    hs.ClearRequests();
    testsupport::Fault f;
    f.method = "PUT";
    f.path = "/_matrix/client/v3/rooms/*/send/*";
    f.status = c.status;
    f.count = c.count;
    f.retry_after_ms = c.retryAfterMs;
    hs.InjectFault(f);
    auto st = client->SendReplyMarkdown(core::Context::Background(), room, *question,
                                        std::string("answer ") + c.name);
    hs.ClearFaults();
    EXPECT_EQ(st.has_value(), c.delivered);
    auto reqs = hs.Requests("/_matrix/client/v3/rooms/*/send/*");
    ASSERT_EQ(reqs.size(), c.requests);
    for (const auto& r : reqs) EXPECT_EQ(r.path, reqs.front().path) << "one transaction id";
    int answers = 0;
    for (const auto& e : hs.Timeline(room)) {
      auto rel = e.content.find("m.relates_to");
      answers += e.sender == bot.user_id && rel != e.content.end() &&
                 rel->value("/m.in_reply_to/event_id"_json_pointer, "") == *question;
    }
    EXPECT_EQ(answers, c.delivered ? 1 : 0);
    std::string log = sink->Text();
    EXPECT_EQ(log.find("\"msg\":\"send failed, retrying\"") != std::string::npos, c.requests > 1) << log;
    if (!c.delivered) {
      EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"send failed\""), std::string::npos) << log;
      EXPECT_NE(log.find("\"event\":\"" + *question + "\""), std::string::npos) << log;
    }
  }
}

// The answer to an event handled again after a crash goes out under the transaction id of
// the first attempt, so the homeserver keeps only one.
TEST_F(ExactlyOnceTest, TheSameAnswerAfterARestartIsOneEvent) {
  auto question = hs.SendText(room, "alice", "question");
  ASSERT_TRUE(question);
  for (int run = 0; run < 2; ++run) {
    auto client = NewClient(cfg);
    ASSERT_TRUE(client->SendReplyMarkdown(core::Context::Background(), room, *question, "answer"));
    ASSERT_TRUE(client->SendReplyMarkdown(core::Context::Background(), room, *question, "more"));
  }
  std::vector<std::string> answers;
  for (const auto& e : hs.Timeline(room)) {
    if (e.sender == bot.user_id && e.type == "m.room.message") {
      answers.push_back(e.content.value("body", ""));
    }
  }
  EXPECT_THAT(answers, ElementsAre("answer", "more"));
}

}  // namespace
}  // namespace shell::matrix::testing
