// The fleet's work-queue stream against a real broker: copies dropped by id, a durable
// consumer that a second reader continues, redelivery of what was never acknowledged, and a
// broker that lost its store.
#include "shell/bus/nats_stream.h"

#include <csignal>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "shell/bus/nats_bus.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/nats_test_bus.h"

namespace shell::bus {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<NatsStream> openStream(NatsBus& bus, core::Duration dupWindow = 2min) {
  auto st = NatsStream::Open(bus, {.name = "inbox", .duplicateWindow = dupWindow},
                             core::Logger::Discard());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return st ? std::move(*st) : nullptr;
}

// Everything the consumer hands out within a short wait, acknowledged.
std::vector<std::string> drainAcked(NatsStream& st, const std::string& durable) {
  std::vector<std::string> out;
  while (true) {
    auto got = st.Fetch(durable, 8, 300ms, 30s);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got || got->empty()) return out;
    for (auto& m : *got) {
      out.push_back(m->Data());
      EXPECT_TRUE(m->Ack());
    }
  }
}

class NatsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    fleet = broker.NewFleet();
    one = testsupport::ConnectTestBus(broker.URL(), fleet);
    two = testsupport::ConnectTestBus(broker.URL(), fleet);
    ASSERT_TRUE(one && two);
  }
  std::string fleet;
  std::unique_ptr<NatsBus> one, two;
};

TEST_F(NatsStreamTest, TheSameIdFromTwoLaunchersIsStoredOnce) {
  auto a = openStream(*one);
  auto b = openStream(*two);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name(), fleet + "_inbox");
  struct Case {
    NatsStream* from;
    std::string id, data;
    bool stored;
  } cases[] = {
      {a.get(), "$ev1", "first", true},
      {b.get(), "$ev1", "copy from the other launcher", false},
      {a.get(), "$ev1", "copy from the same launcher", false},
      {b.get(), "$ev2", "second", true},
      {a.get(), "", "no id", true},
      {b.get(), "", "no id", true},  // without an id nothing is a copy
  };
  for (const auto& c : cases) {
    auto r = c.from->Publish(c.data, c.id);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.stored) << c.data;
  }
  auto got = drainAcked(*a, "leader");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "no id", "no id"}));
  // Acknowledged messages are gone for the next reader of the consumer.
  EXPECT_TRUE(drainAcked(*b, "leader").empty());
}

TEST_F(NatsStreamTest, ANewReaderContinuesTheConsumerAndGetsWhatWasNeverAcknowledged) {
  auto a = openStream(*one);
  auto b = openStream(*two);
  ASSERT_TRUE(a && b);
  for (auto id : {"m1", "m2", "m3"}) ASSERT_TRUE(a->Publish(std::string("data ") + id, id));
  // The first reader acknowledges m1, takes m2 without acknowledging it, then dies.
  {
    auto first = a->Fetch("leader", 1, 2s, 1s);
    ASSERT_TRUE(first.has_value() && first->size() == 1);
    EXPECT_EQ((*first)[0]->ID(), "m1");
    EXPECT_EQ((*first)[0]->Deliveries(), 1u);
    ASSERT_TRUE((*first)[0]->Ack());
    auto second = a->Fetch("leader", 1, 2s, 1s);
    ASSERT_TRUE(second.has_value() && second->size() == 1);
    EXPECT_EQ((*second)[0]->ID(), "m2");
  }
  a.reset();
  one.reset();
  // The reader on the other launcher gets m3 and, once the acknowledgement wait ran out, m2
  // again; m1 never.
  std::map<std::string, uint64_t> seen;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto got = b->Fetch("leader", 4, 200ms, 1s);
    if (!got) return false;
    for (auto& m : *got) {
      seen[m->ID()] = m->Deliveries();
      EXPECT_TRUE(m->Ack());
    }
    return seen.size() == 2;
  }, 20s));
  EXPECT_FALSE(seen.contains("m1"));
  EXPECT_EQ(seen["m2"], 2u);
  EXPECT_EQ(seen["m3"], 1u);
}

TEST_F(NatsStreamTest, InProgressKeepsAMessageFromBeingDeliveredAgain) {
  auto a = openStream(*one);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Publish("slow", "slow"));
  auto got = a->Fetch("leader", 1, 2s, 1s);
  ASSERT_TRUE(got.has_value() && got->size() == 1);
  auto& held = (*got)[0];
  // Three acknowledgement waits, each renewed in time: nothing comes again meanwhile.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(held->InProgress());
    auto again = a->Fetch("leader", 1, 500ms, 1s);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty()) << "delivered again while in progress";
  }
  ASSERT_TRUE(held->Ack());
  auto after = a->Fetch("leader", 1, 1500ms, 1s);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST(NatsStreamNames, BadNamesAreRefused) {
  auto* shared = testsupport::SharedNatsServer::ForTest();
  if (!shared) return;
  auto& broker = *shared;
  auto bus = testsupport::ConnectTestBus(broker.URL(), broker.NewFleet());
  ASSERT_TRUE(bus);
  for (std::string bad : {"", "in.box", "in box", "in*", "in>"}) {
    auto st = NatsStream::Open(*bus, {.name = bad}, core::Logger::Discard());
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Is(core::ErrorKind::InvalidArgument)) << bad;
  }
  auto st = NatsStream::Open(*bus, {.name = "inbox"}, core::Logger::Discard());
  ASSERT_TRUE(st.has_value());
  auto got = (*st)->Fetch("lead.er", 1, 10ms, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(core::ErrorKind::InvalidArgument));
}

// A broker away makes calls fail as Unavailable; one back without its store gets the stream
// and the consumer created again by the next calls.
TEST(NatsStreamBroker, ABrokerThatLostItsStoreGetsTheStreamBack) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  testutil::TempDir dir("nats-stream-restart");
  testsupport::TestNatsServer server(dir.Path());
  ASSERT_EQ(server.Start(), "");
  auto bus = testsupport::ConnectTestBus(server.URL(), "f");
  ASSERT_TRUE(bus);
  auto st = openStream(*bus);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Publish("before", "b"));
  EXPECT_EQ(drainAcked(*st, "leader"), std::vector<std::string>{"before"});

  server.Stop(SIGKILL);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !bus->Connected(); }, 20s));
  auto away = st->Publish("while away", "w");
  ASSERT_FALSE(away.has_value());
  EXPECT_TRUE(away.error().Is(core::ErrorKind::Unavailable)) << away.error().Message();

  std::filesystem::remove_all(dir.Path() + "/store");
  ASSERT_EQ(server.Start(), "");
  ASSERT_TRUE(testutil::WaitUntil([&] { return bus->Connected(); }, 20s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return st->Publish("after", "a").has_value(); }, 20s));
  std::vector<std::string> got;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto more = st->Fetch("leader", 4, 200ms, 30s);
    if (more) {
      for (auto& m : *more) {
        got.push_back(m->Data());
        EXPECT_TRUE(m->Ack());
      }
    }
    return !got.empty();
  }, 20s));
  EXPECT_EQ(got, std::vector<std::string>{"after"});
}


// A message keeps what it needs to be acknowledged when the stream drops the subscription it
// came through (reading another consumer here; a broker going away does the same).
TEST_F(NatsStreamTest, AMessageOutlivesTheSubscriptionItCameThrough) {
  auto st = openStream(*one);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Publish("held", "h"));
  auto got = st->Fetch("leader", 1, 2s, 1s);
  ASSERT_TRUE(got.has_value() && got->size() == 1);
  auto held = std::move((*got)[0]);
  // A work queue takes no second consumer, but the first subscription is dropped before
  // the stream finds that out.
  (void)st->Fetch("other", 1, 10ms, 1s);
  EXPECT_TRUE(held->Ack());
  held.reset();
  // Acknowledged: it does not come again after the acknowledgement wait.
  auto again = st->Fetch("leader", 1, 1500ms, 1s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace shell::bus
