/*
 * Checks when a Chore runs its job: queued schedules merge into one run, runs of one chore do not
 * overlap, and Cancel ends it for good. Signals hold a job at a known point, and WaitUntil waits
 * for counters that change on other threads.
 */
#include "core/chores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <memory>
#include <vector>

#include "core/signal.h"
#include "tests/common/wait.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ChoreTest, SchedulesOfAQueuedChoreCollapseIntoTheEarliest) {
  std::atomic<int> runs{0};
  Chore counted([&] { ++runs; });
  counted.ScheduleAt(Chore::Clock::now() + 1h);
  counted.ScheduleAt(Chore::Clock::now() + 2h);  // later than the queued run: no change
  counted.Schedule();                             // earlier: the queued run moves up
  EXPECT_TRUE(testutil::WaitUntil([&] { return runs.load() == 1; }));
  counted.Cancel();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ChoreTest, ScheduledWhileRunningRunsAgainAfterNeverAlongside) {
  std::atomic<int> running{0}, overlaps{0}, runs{0};
  Signal firstInside, release;
  std::unique_ptr<Chore> chore;
  // The first run blocks until release, which keeps the job busy while more schedules arrive.
  chore = std::make_unique<Chore>([&] {
    if (++running > 1) ++overlaps;
    if (++runs == 1) {
      firstInside.Close();
      release.Wait();
    }
    --running;
  });
  chore->Schedule();
  ASSERT_TRUE(firstInside.WaitFor(30s));
  // Five requests during the first run merge into a single follow-up, so the total is 2, not 6.
  for (int i = 0; i < 5; ++i) chore->Schedule();
  release.Close();
  EXPECT_TRUE(testutil::WaitUntil([&] { return runs.load() == 2; }));
  chore->Cancel();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ChoreTest, CancelDropsAQueuedRunAndWaitsForARunningOne) {
  std::atomic<int> laterRuns{0};
  Chore later([&] { ++laterRuns; });
  later.ScheduleAt(Chore::Clock::now() + 1h);
  later.Cancel();
  later.Schedule();  // ignored once cancelled
  Signal inside, release;
  std::atomic<bool> finished{false};
  Chore slow([&] {
    inside.Close();
    release.Wait();
    finished = true;
  });
  slow.Schedule();
  ASSERT_TRUE(inside.WaitFor(30s));
  std::atomic<bool> cancelReturned{false};
  std::thread canceller([&] {
    slow.Cancel();
    cancelReturned = true;
  });
  // Cancel cannot return while the job runs: it returns only after the job saw release.
  release.Close();
  canceller.join();
  // The job sets this after release, so seeing it once Cancel has returned shows that Cancel
  // waited.
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(cancelReturned.load());
  EXPECT_EQ(laterRuns.load(), 0);
}

TEST(ChoreTest, ManyOwnersShareFewThreadsAndEachJobRuns) {
  constexpr int kOwners = 200;
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<Chore>> chores;
  for (int i = 0; i < kOwners; ++i) {
    chores.push_back(std::make_unique<Chore>([&] { ++runs; }));
  }
  for (auto& c : chores) c->Schedule();
  EXPECT_TRUE(testutil::WaitUntil([&] { return runs.load() == kOwners; }));
  // A job that schedules its own next run keeps running until cancelled.
  std::atomic<int> self{0};
  // Declared before it is assigned because the job refers to it in order to reschedule itself.
  std::unique_ptr<Chore> repeating;
  repeating = std::make_unique<Chore>([&] {
    // Runs 1 and 2 schedule another; run 3 does not.
    if (++self < 3) repeating->Schedule();
  });
  repeating->Schedule();
  EXPECT_TRUE(testutil::WaitUntil([&] { return self.load() == 3; }));
  repeating->Cancel();
}

}  // namespace
}  // namespace core
