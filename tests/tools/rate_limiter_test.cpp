#include "tools/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/agent_config.h"
#include "tests/common/wait.h"
#include "tests/tools/log_capture.h"
#include "tools/registry.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ms{0};
  void Set(double seconds) { ms = static_cast<int64_t>(seconds * 1000); }
  RateLimiter::NowFunc Func() {
    return [this] { return core::Clock::time_point{} + std::chrono::milliseconds(ms.load()); };
  }
};

TEST(RateLimiter, SlidingWindow) {
  FakeClock clock;
  RateLimiter rl(2, 60s, clock.Func());
  struct Step {
    double at;
    bool allowed;
  };
  // 0 s and 10 s fill the budget; at 60.5 s the 0 s entry has left the window; at 61 s the
  // 10 s and 60.5 s entries are both still inside it.
  const std::vector<Step> steps = {{0, true}, {10, true}, {20, false}, {60.5, true}, {61, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    clock.Set(s.at);
    EXPECT_EQ(rl.Allow("!room"), s.allowed);
  }
}

TEST(RateLimiter, EntryAtTheCutoffStillCountsAndRefusalsAreNotRecorded) {
  FakeClock clock;
  RateLimiter rl(1, 60s, clock.Func());
  EXPECT_TRUE(rl.Allow("k"));
  clock.Set(30);
  EXPECT_FALSE(rl.Allow("k"));  // refused: must not extend the block
  clock.Set(60);
  EXPECT_FALSE(rl.Allow("k"));  // the 0 s entry sits exactly at the cutoff
  clock.Set(60.001);
  EXPECT_TRUE(rl.Allow("k"));
}

TEST(RateLimiter, KeysAreIndependent) {
  FakeClock clock;
  RateLimiter rl(1, 60s, clock.Func());
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b"));
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiter, CleanupForgetsExpiredKeysOnly) {
  FakeClock clock;
  RateLimiter rl(2, 60s, clock.Func());
  rl.Allow("old");
  rl.Allow("old");
  clock.Set(50);
  rl.Allow("recent");
  clock.Set(70);
  rl.Cleanup();
  EXPECT_EQ(rl.Keys(), 1u);
  // "old" starts from an empty list again; "recent" still holds its 50 s entry.
  EXPECT_TRUE(rl.Allow("old"));
  EXPECT_TRUE(rl.Allow("old"));
  EXPECT_TRUE(rl.Allow("recent"));
  EXPECT_FALSE(rl.Allow("recent"));
}

TEST(CleanupTask, SweepsUntilDestroyed) {
  FakeClock clock;
  auto rl = std::make_shared<RateLimiter>(5, 60s, clock.Func());
  rl->Allow("a");
  rl->Allow("b");
  clock.Set(120);
  {
    CleanupTask task(rl, 1ms);
    // The task runs on its own thread: wait (bounded) for it to have swept.
    EXPECT_TRUE(testutil::WaitUntil([&] { return rl->Keys() == 0; }));
  }
  // Destroyed: no more sweeps.
  rl->Allow("c");
  clock.Set(500);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rl->Keys(), 1u);
}

TEST(CleanupTask, StopDoesNotWaitForTheInterval) {
  auto rl = std::make_shared<RateLimiter>(5, 60s);
  CleanupTask task(rl, std::chrono::hours(1));
  task.Stop();  // would hang for an hour if the sleep were not interruptible
  task.Stop();  // idempotent
  SUCCEED();
}

TEST(InitRateLimiter, FollowsTheSecuritySection) {
  {
    tools_test::LogCapture logs;
    Registry reg;
    config::ToolRateLimitCfg cfg;
    cfg.enabled = false;
    cfg.max_calls_per_min = 3;
    EXPECT_EQ(InitRateLimiter(reg, cfg, logs.logger), nullptr);
    EXPECT_EQ(reg.GetRateLimiter(), nullptr);
    EXPECT_TRUE(logs.Records().empty());
  }
  struct Case {
    int configured;
    int want;
  };
  for (const auto& c : std::vector<Case>{{0, 10}, {-4, 10}, {3, 3}}) {
    SCOPED_TRACE(c.configured);
    tools_test::LogCapture logs;
    Registry reg;
    config::ToolRateLimitCfg cfg;
    cfg.enabled = true;
    cfg.max_calls_per_min = c.configured;
    auto task = InitRateLimiter(reg, cfg, logs.logger);
    ASSERT_NE(task, nullptr);
    ASSERT_NE(reg.GetRateLimiter(), nullptr);
    EXPECT_EQ(reg.GetRateLimiter()->MaxCalls(), c.want);
    EXPECT_EQ(reg.GetRateLimiter()->Window(), 60s);
    auto recs = logs.WithMsg("tool rate limiting enabled");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], "INFO");
    EXPECT_EQ(recs[0]["max_calls_per_min"], c.want);
  }
}

}  // namespace
}  // namespace tools
