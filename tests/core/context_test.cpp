#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/channel.h"
#include "core/task_group.h"

using namespace std::chrono_literals;

namespace core {
namespace {

TEST(Error, WrapKeepsCauseAndText) {
  Error cause("no such file or directory", ErrorKind::NotFound);
  Error e = Error::Wrap("read config agents/a/config.yaml", cause);
  EXPECT_EQ(e.Message(), "read config agents/a/config.yaml: no such file or directory");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::NotFound));
  EXPECT_EQ(Error::Wrap("outer", e).Root().Message(), "no such file or directory");
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.Done().WaitFor(1s));
  EXPECT_FALSE(parent.IsDone());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::Cancelled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  cancelParent();
  cancelGrandchild();
  EXPECT_FALSE(Context::Background().IsDone());
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(child.Done().WaitFor(2s));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // A child's deadline never extends the parent's.
  auto [longer, cancelLonger] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(longer.IsDone());
  cancel();
  cancelChild();
  cancelLonger();
}

TEST(Context, CancelCallbackInterruptsAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  {
    auto reg = ctx.OnCancel([&] { calls++; });
  }  // unregistered before cancel: never runs
  auto reg = ctx.OnCancel([&] { calls += 10; });
  std::thread t([&] { std::this_thread::sleep_for(20ms); cancel(); });
  EXPECT_FALSE(ctx.Sleep(10s));
  t.join();
  EXPECT_EQ(calls.load(), 10);
  // Registering on an ended context runs at once.
  auto late = ctx.OnCancel([&] { calls += 100; });
  EXPECT_EQ(calls.load(), 110);
}

TEST(Channel, BoundedNonBlockingSendCloseAndContextReceive) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  auto ctx = Context::Background();
  EXPECT_EQ(ch.Recv(ctx), 1);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(ctx), 2);  // drains after close
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);

  Channel<int> empty(1);
  auto [c2, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  EXPECT_EQ(empty.Recv(c2), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
  cancel();
}

TEST(TaskGroup, JoinsAllAndReapsFinished) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 50; i++) g.Go([&] { n++; });
    g.Wait();
    EXPECT_EQ(n.load(), 50);
    EXPECT_EQ(g.Running(), 0u);
    auto [ctx, cancel] = WithCancel(Context::Background());
    g.Go([&, ctx] { ctx.Done().Wait(); n++; });
    EXPECT_FALSE(g.WaitFor(20ms));
    cancel();
  }  // destructor joins the waiting task
  EXPECT_EQ(n.load(), 51);
}

}  // namespace
}  // namespace core
