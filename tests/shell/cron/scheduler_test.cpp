/*
 * Runs the cron scheduler on a clock that moves only by hand, so minutes of schedule pass without
 * real waiting. Two tests run Start on a background task, wait until the clock reports a sleeper,
 * and only then advance time or cancel; the others call Fire directly on the test thread. Sent
 * messages collect in a vector under a mutex and log records in an in-memory sink, and the
 * assertions read both. The sink is never emptied within a test, so table-driven cases match a log
 * message together with the schedule's name.
 */
#include "shell/cron/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/task_group.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace shell::cron {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Time moves only when the test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start) : now_(start) {}
  SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Blocks until the clock reaches t or ctx is cancelled. Returns false once ctx is cancelled,
  // even if t has been reached as well; a t that is already past returns without waiting.
  bool SleepUntil(const core::Context& ctx, SysTime t) const override {
    // Registered before mu_ is taken, since a callback run on this thread with mu_ held would lock
    // a non-recursive mutex twice. The callback takes mu_ itself so that its notification cannot
    // fall between the wait's check of the condition and the actual sleep, where it would be lost.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Raised under the same lock that the wait releases, so a test that reads 1 from Sleepers()
    // knows this thread is really waiting and will notice the next Advance.
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || ctx.IsDone(); });
    --sleepers_;
    return !ctx.IsDone();
  }
  // Wakes every sleeper, but one whose target is still ahead checks the time again and goes on
  // waiting.
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime now_;
  mutable int sleepers_ = 0;
};

struct Sent {
  std::string room, text;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Leaves the message, template and prompt of the action unset; tests fill in what their kind
  // needs.
  config::ScheduleCfg entry(std::string name, std::string cron, std::string kind,
                            std::string room = "!r:localhost") {
    config::ScheduleCfg s;
    s.name = std::move(name);
    s.cron = std::move(cron);
    s.action.kind = std::move(kind);
    s.output_room = std::move(room);
    return s;
  }

  // The lock is needed because firings may come from the scheduler's threads while the test reads.
  // The function keeps a pointer to the fixture, so it must not be called after the fixture is
  // gone.
  SendMarkdownFunc sender() {
    return [this](const core::Context&, const std::string& room, const std::string& md) {
      std::lock_guard lock(mu);
      sent.push_back({room, md});
      return core::Ok();
    };
  }
  // Hands out a copy, so an assertion can look at it while further messages arrive.
  std::vector<Sent> sentNow() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Matches the complete msg value including its closing quote, so a mere prefix of a logged
  // message does not count. The text must be one that JSON writes without escapes.
  bool logged(const std::string& msg) const {
    return sink->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
  }
  std::string logText() const { return sink->Text(); }

  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  // 10:00:30 UTC: the next every-minute activation is 10:01:00.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      core::ParseRFC3339("2024-05-01T10:00:30Z").value());
  std::mutex mu;
  std::vector<Sent> sent;
  testutil::TempDir dir;
};

TEST_F(SchedulerTest, BadEntriesAreSkippedAndTheOthersFireUntilStopped) {
  auto msg = entry("tick", "CRON_TZ=UTC * * * * *", "send_message");
  msg.action.message = "tic tac";
  // One good entry among six that must not fire: they lack a cron expression or a room, have an
  // unsupported kind, carry a sixth field, name an unknown time zone, or ask for 30 February,
  // which parses but never comes.
  std::vector<config::ScheduleCfg> list = {
      msg,
      entry("nocron", "", "send_message"),
      entry("noroom", "* * * * *", "send_message", ""),
      entry("script", "* * * * *", "run_script"),
      entry("seconds", "0 * * * * *", "send_message"),
      entry("badtz", "CRON_TZ=Mars/Olympus * * * * *", "send_message"),
      entry("feb30", "0 0 30 2 *", "send_message"),
  };
  Scheduler s(list, sender(), nullptr, "m", logger, clock);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::TaskGroup run;
  // Start blocks until its context is cancelled, hence the separate task. The context is copied by
  // an init-capture because a structured binding cannot be captured by name before C++20.
  run.Go([&, ctx = ctx] { s.Start(ctx); });

  // A sleeper means registration is over and the scheduler waits for its first activation, so the
  // log checks below see finished records.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock->Sleepers() == 1; }));
  EXPECT_TRUE(logged("skipping invalid schedule"));
  EXPECT_TRUE(logged("schedule has no output_room, skipping"));
  EXPECT_TRUE(logged("unsupported action kind, skipping"));
  EXPECT_NE(logText().find("\"msg\":\"failed to register schedule\",\"name\":\"seconds\""),
            std::string::npos);
  EXPECT_NE(logText().find("\"msg\":\"failed to register schedule\",\"name\":\"badtz\""),
            std::string::npos);
  EXPECT_NE(logText().find("\"msg\":\"schedule registered\",\"name\":\"tick\""),
            std::string::npos);
  EXPECT_NE(logText().find("\"msg\":\"schedule never fires\",\"name\":\"feb30\",\"cron\":\"0 0 30 2 *\""),
            std::string::npos);
  // The count covers all seven entries passed in, including the skipped ones.
  EXPECT_NE(logText().find("\"msg\":\"cron scheduler started\",\"schedules\":7"),
            std::string::npos);
  EXPECT_TRUE(sentNow().empty());

  // The first step goes from 10:00:30 to 10:01:00, where tick fires, and the second to 10:01:30,
  // between activations. Three rounds therefore give firings at 10:01, 10:02 and 10:03.
  for (int minute = 1; minute <= 3; ++minute) {
    clock->Advance(30s);
    ASSERT_TRUE(testutil::WaitUntil([&] { return sentNow().size() == size_t(minute); }));
    clock->Advance(30s);
  }
  cancel();
  run.Wait();
  auto got = sentNow();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].room, "!r:localhost");
  EXPECT_EQ(got[0].text, "tic tac");
  EXPECT_TRUE(logged("cron scheduler stopping"));
  EXPECT_TRUE(logged("cron scheduler stopped"));
  EXPECT_NE(logText().find("\"msg\":\"cron_fire\",\"name\":\"tick\",\"kind\":\"send_message\""),
            std::string::npos);
}

TEST_F(SchedulerTest, ContentOfSendMessage) {
  dir.Write("tpl.md", "\n  desde plantilla \n\n");
  struct Case {
    const char* name;
    std::string message, tmpl;
    std::string want;     // the text sent; empty: nothing sent
    const char* log;      // expected log message
  };
  const Case cases[] = {
      {"inline wins", "hola", dir.Path() + "/tpl.md", "hola", "cron_fire"},
      {"template trimmed", "", dir.Path() + "/tpl.md", "desde plantilla", "cron_fire"},
      {"missing template", "", dir.Path() + "/nope.md", "", "send_message: failed to resolve content"},
      {"nothing", "", "", "", "send_message: empty content, skipping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs no lock here: Start is never called, and Fire has delivered its message by the time it
    // returns, as the checks right after it rely on.
    sent.clear();
    auto e = entry(c.name, "* * * * *", "send_message");
    e.action.message = c.message;
    e.action.template_ = c.tmpl;
    Scheduler s({e}, sender(), nullptr, "m", logger, clock);
    s.Fire(core::Context::Background(), e);
    if (c.want.empty()) {
      EXPECT_TRUE(sentNow().empty());
    } else {
      ASSERT_EQ(sentNow().size(), 1u);
      EXPECT_EQ(sentNow()[0].text, c.want);
    }
    EXPECT_NE(logText().find("\"msg\":\"" + std::string(c.log) + "\",\"name\":\"" + c.name + "\""),
              std::string::npos);
  }
  // The path stands in quotes inside a JSON string, so the log holds those quotes with a backslash
  // before them.
  EXPECT_NE(logText().find("reading template \\\"" + dir.Path() + "/nope.md\\\": "),
            std::string::npos);
}

TEST_F(SchedulerTest, FireChecksRoomAndKind) {
  // Fire works from the entry it is given and repeats the room and kind checks itself, so an empty
  // schedule list is enough.
  Scheduler s({}, sender(), nullptr, "m", logger, clock);
  s.Fire(core::Context::Background(), entry("a", "* * * * *", "send_message", ""));
  s.Fire(core::Context::Background(), entry("b", "* * * * *", "webhook"));
  EXPECT_TRUE(logged("Fire: schedule has no output_room, skipping"));
  EXPECT_TRUE(logged("Fire: unsupported action kind"));
  EXPECT_TRUE(sentNow().empty());
}

TEST_F(SchedulerTest, LLMPromptAsksTheModelAndPostsItsAnswer) {
  struct Case {
    const char* name;
    bool withModel;
    core::Result<pkg::llm::CompletionResponse> answer;
    std::string want;
    const char* log;
  };
  pkg::llm::CompletionResponse good;
  good.Content = "  Buenos días  \n";
  pkg::llm::CompletionResponse blank;
  blank.Content = " \n\t ";
  const Case cases[] = {
      {"answer", true, good, "Buenos días", "cron_fire"},
      {"blank", true, blank, "", "llm_prompt: LLM returned empty response"},
      {"failure", true, core::Fail("model down"), "", "llm_prompt: LLM call failed"},
      {"nomodel", false, good, "", "llm_prompt: no LLM configured, skipping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    std::vector<pkg::llm::CompletionRequest> reqs;
    // Stays empty in the nomodel case. That case still carries a good answer, which shows that
    // nothing is posted when there is no function to call.
    pkg::llm::CompleteFunc llm;
    if (c.withModel) {
      llm = [&](const core::Context&, const pkg::llm::CompletionRequest& r) {
        reqs.push_back(r);
        return c.answer;
      };
    }
    auto e = entry(c.name, "@daily", "llm_prompt");
    e.action.prompt = "Saluda";
    Scheduler s({e}, sender(), llm, "daily-model", logger, clock);
    s.Fire(core::Context::Background(), e);
    if (c.want.empty()) {
      EXPECT_TRUE(sentNow().empty());
    } else {
      ASSERT_EQ(sentNow().size(), 1u);
      EXPECT_EQ(sentNow()[0].text, c.want);
    }
    EXPECT_NE(logText().find("\"msg\":\"" + std::string(c.log) + "\",\"name\":\"" + c.name + "\""),
              std::string::npos);
    // Blank and failed answers also cost exactly one request, so there is no retry. The prompt
    // travels as the single user message, with no system prompt or tools and both limits left at
    // zero.
    if (c.withModel) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Model, "daily-model");
      ASSERT_EQ(reqs[0].Messages.size(), 1u);
      EXPECT_EQ(reqs[0].Messages[0].Role, pkg::llm::RoleUser);
      EXPECT_EQ(reqs[0].Messages[0].Content, "Saluda");
      EXPECT_TRUE(reqs[0].SystemPrompt.empty());
      EXPECT_TRUE(reqs[0].Tools.empty());
      EXPECT_EQ(reqs[0].MaxTokens, 0);
      EXPECT_EQ(reqs[0].Temperature, 0);
    }
  }
}

// A slow model call does not hold up the next firing, and stopping waits for both.
TEST_F(SchedulerTest, FiringsOverlapAndStopWaitsForThem) {
  // running counts the calls being held at the moment, so a value of 2 proves that two firings
  // overlap.
  std::atomic<int> calls{0}, running{0}, returned{0};
  pkg::llm::CompleteFunc llm = [&](const core::Context& ctx, const pkg::llm::CompletionRequest&)
      -> core::Result<pkg::llm::CompletionResponse> {
    ++calls;
    ++running;
    ctx.Done().Wait();  // held until the scheduler stops
    --running;
    ++returned;
    return core::Fail("context canceled");
  };
  auto e = entry("slow", "CRON_TZ=UTC * * * * *", "llm_prompt");
  e.action.prompt = "p";
  Scheduler s({e}, sender(), llm, "m", logger, clock);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::TaskGroup run;
  std::atomic<bool> started{false}, ended{false};
  run.Go([&, ctx = ctx] {
    started = true;
    s.Start(ctx);
    ended = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock->Sleepers() == 1; }));
  // Moves 10:00:30 to 10:01:30, across one activation; the next step crosses 10:02:00 while the
  // first call is still held.
  clock->Advance(60s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return running.load() == 1; }));
  clock->Advance(60s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return running.load() == 2; }));
  EXPECT_FALSE(ended);
  cancel();
  run.Wait();
  // Read straight after Start has returned: a count of 2 shows that it waited for both calls to
  // finish after the cancel released them.
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace shell::cron
