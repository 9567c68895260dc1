/*
 * Runs one set of tests against two message buses, one inside the process and one going through a
 * NATS broker. An agent subscribes under an id and reads its queue; Send puts a message there or
 * fails at once. SendAndWait registers a waiter under a task id, sends the task and blocks until
 * Reply is called with that id, the time runs out, the context is cancelled or the agent leaves.
 * However it ends, Waiters must be back at 0. Log text in the sink shows events such as a refused
 * or timed-out message.
 */
#include "shell/bus/bus.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/task_group.h"
#include "shell/bus/nats_bus.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"

namespace shell::bus {
namespace {

using namespace std::chrono_literals;

// The sender is "orchestrator", an id that no test subscribes, so a reply that finds no waiter
// fails as not registered. The payload field "n" carries a sequence number or the task id.
AgentMessage msgTo(const std::string& to, const std::string& kind = "task",
                   const std::string& n = "") {
  return AgentMessage{"orchestrator", to, kind, {{"n", n}}};
}

enum class BusForm { InProcess, Nats };

// The contract both forms share: every test below runs against the in-process bus and
// against the broker-backed bus (sender and agent on the same bus).
class BusTest : public ::testing::TestWithParam<BusForm> {
 protected:
  void SetUp() override {
    core::Logger log = core::Logger::JSON(sink, core::LogLevel::Debug).With("component", "bus");
    if (GetParam() == BusForm::InProcess) {
      bus = std::make_unique<Bus>(log);
      return;
    }
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    // The broker is shared and ids such as "a" recur from test to test, so each connection asks
    // for a fleet of its own.
    auto connected = NatsBus::Connect({broker.URL(), broker.NewFleet()}, log);
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    bus = std::move(*connected);
  }

  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  std::unique_ptr<AgentBus> bus;
};

TEST_P(BusTest, SendFailsForUnknownAndUnsubscribedIDs) {
  auto st = bus->Send(msgTo("ghost"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"ghost\" not registered on bus");
  EXPECT_NE(sink->Text().find("\"msg\":\"bus_not_found\""), std::string::npos);

  bus->Unsubscribe("ghost");  // unknown: nothing happens
  // The sink keeps all text of the test, so this absence has to be checked before a known id is
  // unsubscribed below.
  EXPECT_EQ(sink->Text().find("bus_unsubscribe"), std::string::npos);

  auto q = bus->Subscribe("a");
  ASSERT_TRUE(bus->Send(msgTo("a")));
  bus->Unsubscribe("a");
  EXPECT_TRUE(q->Closed());
  auto again = bus->Send(msgTo("a"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "agent \"a\" not registered on bus");
  // The reader drains what was queued, then sees the end.
  EXPECT_TRUE(q->Recv(core::Context::Background()).has_value());
  EXPECT_FALSE(q->Recv(core::Context::Background()).has_value());
}

TEST_P(BusTest, SixtyFifthMessageIsRefusedAndTheFirst64StayInOrder) {
  auto q = bus->Subscribe("a");
  // Nobody reads meanwhile, so messages 0 to 63 fill the queue and number 64 has to be refused
  // rather than block or push out an older one.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(bus->Send(msgTo("a", "task", std::to_string(i))));
  auto st = bus->Send(msgTo("a", "task", "64"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"a\" message queue full");
  EXPECT_NE(sink->Text().find("\"msg\":\"bus_queue_full\""), std::string::npos);
  for (int i = 0; i < 64; ++i) {
    auto m = q->TryRecv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Payload.at("n"), std::to_string(i));
  }
  EXPECT_FALSE(q->TryRecv().has_value());
}

TEST_P(BusTest, SubscribeAgainReplacesTheQueue) {
  auto first = bus->Subscribe("a");
  auto second = bus->Subscribe("a");
  ASSERT_TRUE(bus->Send(msgTo("a")));
  // Sizes are read straight after Send without waiting, so in both forms the message must be in
  // the recipient's queue when Send returns.
  EXPECT_EQ(first->Size(), 0u);
  // The replaced queue gets nothing more but is not closed, so a reader blocked on it would not be
  // woken by the second Subscribe.
  EXPECT_FALSE(first->Closed());
  EXPECT_EQ(second->Size(), 1u);
}

TEST_P(BusTest, SendAndWaitGetsTheReplyOfItsTask) {
  auto q = bus->Subscribe("a");
  core::TaskGroup agent;
  agent.Go([&] {
    auto task = q->Recv(core::Context::Background());
    ASSERT_TRUE(task.has_value());
    AgentMessage reply{"a", task->From, "task_result", {{"result_json", "{}"}}};
    EXPECT_TRUE(bus->Reply(task->Payload.at("n"), reply));
  });
  // The id "t1" travels twice: as an argument it registers the waiter, and in the payload it tells
  // the agent which id to pass to Reply.
  auto got = bus->SendAndWait(core::Context::Background(), msgTo("a", "task", "t1"), "t1", 60s);
  agent.Wait();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Kind, "task_result");
  EXPECT_EQ(got->From, "a");
  EXPECT_EQ(bus->Waiters(), 0u);
}

TEST_P(BusTest, TimeOutLeavesNoRegistrationAndALateReplyBecomesAPlainSend) {
  auto q = bus->Subscribe("a");
  // Nobody reads the queue, so no reply can come and the 30ms have to run out.
  auto got = bus->SendAndWait(core::Context::Background(), msgTo("a"), "t1", 30ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "task t1: delegation timeout after 30ms");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::DeadlineExceeded));
  EXPECT_NE(sink->Text().find("\"msg\":\"bus_timeout\""), std::string::npos);
  EXPECT_EQ(bus->Waiters(), 0u);

  // The orchestrator has no queue: the late answer is lost with the not-registered error.
  auto late = bus->Reply("t1", AgentMessage{"a", "orchestrator", "task_result", {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "agent \"orchestrator\" not registered on bus");
  // A recipient with a queue gets it as an ordinary message.
  auto other = bus->Subscribe("b");
  ASSERT_TRUE(bus->Reply("t1", AgentMessage{"a", "b", "task_result", {}}));
  EXPECT_EQ(other->Size(), 1u);
}

TEST_P(BusTest, SecondReplyBeforeTheFirstIsTakenIsRefused) {
  // The waiter wakes on the first reply; a second one sent right behind it is refused while
  // the waiter is registered (even when it has already taken the first), and goes the way of
  // an ordinary message once it has left. It is never accepted into a queue nobody reads.
  auto q = bus->Subscribe("a");
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    core::TaskGroup agent;
    agent.Go([&] {
      // Each round takes its task off the queue, so the next round starts with an empty one.
      auto task = q->Recv(core::Context::Background());
      ASSERT_TRUE(task.has_value());
      AgentMessage reply{"a", "orchestrator", "task_result", {}};
      EXPECT_TRUE(bus->Reply("t1", reply));
      // When the waiter has already left, the answer falls back to a plain send to the
      // orchestrator, which has no queue.
      auto second = bus->Reply("t1", reply);
      ASSERT_FALSE(second);
      if (second.error().Message() == "reply channel full for task t1") {
        ++refused;
      } else {
        EXPECT_EQ(second.error().Message(), "agent \"orchestrator\" not registered on bus");
      }
    });
    auto got = bus->SendAndWait(core::Context::Background(), msgTo("a"), "t1", 60s);
    agent.Wait();
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(bus->Waiters(), 0u);
  }
  // In process, at least one of the 20 rounds must hit the refusal. Over the broker the waiter may
  // be gone each time, so no count is demanded there.
  if (GetParam() == BusForm::InProcess) {
    EXPECT_GT(refused, 0);
    EXPECT_NE(sink->Text().find("\"msg\":\"bus_reply_full\""), std::string::npos);
  }
}

TEST_P(BusTest, FailedSendLeavesNoRegistration) {
  // With 60s allowed, the error must come from the failed send itself and not from waiting, and
  // the waiter must be removed on this path too.
  auto got = bus->SendAndWait(core::Context::Background(), msgTo("ghost"), "t1", 60s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "agent \"ghost\" not registered on bus");
  EXPECT_EQ(bus->Waiters(), 0u);
}

TEST_P(BusTest, CancelledContextAndUnsubscribeWakeTheWaiter) {
  struct Case {
    const char* name;
    bool unsubscribe;  // else cancel the waiter's context
    core::ErrorKind kind;
  };
  for (const Case& c : {Case{"cancel", false, core::ErrorKind::Cancelled},
                        Case{"unsubscribe", true, core::ErrorKind::Closed}}) {
    SCOPED_TRACE(c.name);
    // Nobody reads the task of the first round. Subscribing again gives a fresh queue, so the size
    // of 1 awaited below counts this round's task alone.
    auto q = bus->Subscribe("a");
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::optional<core::Result<AgentMessage>> got;
    core::TaskGroup waiter;
    waiter.Go([&, ctx = ctx] { got = bus->SendAndWait(ctx, msgTo("a"), "t1", 600s); });
    // Once the task is queued the send has gone through, so the cancel or unsubscribe hits a call
    // that is past sending, not one that has yet to start.
    ASSERT_TRUE(testutil::WaitUntil([&] { return q->Size() == 1; }));
    if (c.unsubscribe) {
      bus->Unsubscribe("a");
    } else {
      cancel();
    }
    waiter.Wait();
    // Ends the context on the unsubscribe path; on the other path it is a harmless repeat.
    cancel();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_TRUE(got->error().Is(c.kind)) << got->error().Message();
    EXPECT_EQ(bus->Waiters(), 0u);
    if (c.unsubscribe) {
      EXPECT_EQ(got->error().Message(), "task t1: agent \"a\" left the bus before answering");
    }
  }
}

TEST_P(BusTest, ManyConcurrentWaitersAllGetTheirOwnReply) {
  constexpr int kAgents = 8;
  core::TaskGroup agents;
  for (int i = 0; i < kAgents; ++i) {
    auto q = bus->Subscribe("a" + std::to_string(i));
    agents.Go([this, q, i] {
      // The loop ends when Unsubscribe closes the queue and Recv has nothing left to return.
      while (auto task = q->Recv(core::Context::Background())) {
        AgentMessage reply{"a" + std::to_string(i), task->From, "task_result",
                           {{"n", task->Payload.at("n")}}};
        EXPECT_TRUE(bus->Reply(task->Payload.at("n"), reply));
      }
    });
  }
  core::TaskGroup waiters;
  std::atomic<int> ok{0};
  for (int w = 0; w < 32; ++w) {
    waiters.Go([&, w] {
      std::string task = "t" + std::to_string(w);
      // The 32 tasks are spread over 8 agents, four each: agent a1 gets t1, t9, t17 and t25.
      // Several waiters thus depend on the same agent at once, and only the task id tells their
      // replies apart.
      auto got = bus->SendAndWait(core::Context::Background(),
                                 msgTo("a" + std::to_string(w % kAgents), "task", task), task,
                                 60s);
      // The agent echoes the id in its payload, so a reply handed to the wrong waiter would not be
      // counted.
      if (got && got->Payload.at("n") == task) ++ok;
    });
  }
  waiters.Wait();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(bus->Waiters(), 0u);
  // Must come before agents.Wait(): the agents read until their queues close, so waiting first
  // would never end.
  for (int i = 0; i < kAgents; ++i) bus->Unsubscribe("a" + std::to_string(i));
  agents.Wait();
}

// The lambda names the variants, so a failing test shows InProcess or Nats instead of an index.
INSTANTIATE_TEST_SUITE_P(Forms, BusTest, ::testing::Values(BusForm::InProcess, BusForm::Nats),
                         [](const auto& info) {
                           return info.param == BusForm::InProcess ? "InProcess" : "Nats";
                         });

}  // namespace
}  // namespace shell::bus
