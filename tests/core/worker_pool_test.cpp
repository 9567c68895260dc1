#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/host_limiter.h"
#include "core/signal.h"
#include "tests/common/wait.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, KeepsEachKeyInOrderAndBoundsTheThreads) {
  WorkerPool pool(3, 50ms);
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> running;
  std::atomic<int> active{0}, maxActive{0}, overlapsPerKey{0};
  for (int i = 0; i < 40; ++i) {
    std::string key = "k" + std::to_string(i % 5);
    pool.Submit(key, [&, key, i] {
      int now = ++active;
      for (int seen = maxActive; now > seen && !maxActive.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        if (++running[key] > 1) ++overlapsPerKey;
        seen[key].push_back(i);
      }
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mu);
        --running[key];
      }
      --active;
    });
  }
  ASSERT_TRUE(pool.WaitIdleFor(30s));
  EXPECT_LE(maxActive.load(), 3);
  EXPECT_EQ(overlapsPerKey.load(), 0);
  for (const auto& [key, order] : seen) {
    EXPECT_EQ(order.size(), 8u) << key;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
  }
  // Idle workers leave.
  EXPECT_TRUE(testutil::WaitUntil([&] { return pool.Workers() == 0; }));
}

TEST(WorkerPoolTest, DropQueuedDestroysWhatHasNotStarted) {
  WorkerPool pool(1);
  Signal release, inFirst;
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  pool.Submit("a", [&] {
    inFirst.Close();
    release.Wait();
    ++ran;
  });
  ASSERT_TRUE(inFirst.WaitFor(10s));
  for (int i = 0; i < 3; ++i) pool.Submit(i == 0 ? "a" : "b", [&, token] { ++ran; });
  EXPECT_EQ(pool.Pending(), 4u);
  EXPECT_EQ(pool.DropQueued(), 3u);
  EXPECT_EQ(token.use_count(), 1) << "the dropped jobs are gone";
  release.Close();
  pool.Wait();
  EXPECT_EQ(ran.load(), 1);
  // The pool goes on working after a drop.
  pool.Submit("a", [&] { ++ran; });
  ASSERT_TRUE(pool.WaitIdleFor(10s));
  EXPECT_EQ(ran.load(), 2);
}

// Threads pass from pool to pool: a worker leaves its pool when it runs out of work and the
// next pool (another agent's) takes its thread instead of starting one, while pools stay
// apart in what they run.
TEST(WorkerPoolTest, PoolsShareParkedThreads) {
  struct Case {
    const char* name;
    int pools;  // used one after the other, each for one job
    int keys;   // keys per pool, one after the other
  };
  const Case cases[] = {
      {"one pool, keys one after another", 1, 20},
      {"many pools, one job each", 50, 1},
      {"many pools, a few keys each", 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::set<std::thread::id> threads;
    int ran = 0;
    for (int p = 0; p < c.pools; ++p) {
      WorkerPool pool(4, 10s);
      for (int k = 0; k < c.keys; ++k) {
        pool.Submit("k" + std::to_string(k), [&] {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
          ++ran;
        });
        ASSERT_TRUE(pool.WaitIdleFor(10s));
        // The worker left the pool with its last job.
        EXPECT_TRUE(testutil::WaitUntil([&] { return pool.Workers() == 0; }));
      }
    }
    EXPECT_EQ(ran, c.pools * c.keys);
    // Threads parked by the tests before may take some of the jobs; without sharing, each
    // pool would start its own.
    EXPECT_LE(threads.size(), 5u) << "a thread started for work a parked one could do";
  }
}

TEST(HostLimiterTest, BoundsPlacesPerHostAndGivesUpWithTheContext) {
  EXPECT_EQ(HostLimiter::KeyOf("HTTP://Example.org:80/x?y=1"), "http://example.org:80");
  EXPECT_EQ(HostLimiter::KeyOf("http://h"), "http://h");
  HostLimiter lim(2);
  auto bg = Context::Background();
  auto a = lim.Acquire(bg, "http://h");
  auto b = lim.Acquire(bg, "http://h");
  auto other = lim.Acquire(bg, "http://other");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(lim.InUse("http://h"), 2u);

  // A third waits until a place is free.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = lim.Acquire(bg, "http://h");
    got = c.has_value();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  { auto freed = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(got.load());

  // A wait ends with its context.
  auto e = lim.Acquire(bg, "http://h");
  ASSERT_TRUE(e);
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto d = lim.Acquire(ctx, "http://h");
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace core
