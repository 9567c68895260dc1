// The orchestrator's lease against a real broker: several launchers compete, one leads; one
// cut off from the broker stops leading and another takes over; at no moment do two lead.
// Each candidate reaches the broker through a relay of its own so that the test can cut one
// off while the others keep talking to the broker.
#include "shell/orchestration/leader_lease.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/bus/nats_bus.h"
#include "shell/bus/nats_kv.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/tcp_relay.h"

namespace shell::orchestration {
namespace {

using namespace std::chrono_literals;

constexpr auto kLeaseTestTTL = 2s;

struct LeaseCandidate {
  std::string name;
  std::unique_ptr<testsupport::TcpRelay> relay;
  std::unique_ptr<bus::NatsBus> bus;
  std::shared_ptr<bus::KVBucket> bucket;
  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  std::unique_ptr<LeaderLease> lease;
};

class LeaderLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    fleet = broker.NewFleet();
    brokerPort = std::stoi(broker.URL().substr(broker.URL().rfind(':') + 1));
  }

  void TearDown() override {
    stopWatching();
    std::lock_guard lock(mu);
    for (auto& c : candidates) c->lease.reset();
  }

  void addCandidates(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<LeaseCandidate>();
      c->name = "launcher-" + std::to_string(i);
      c->relay = std::make_unique<testsupport::TcpRelay>(brokerPort);
      ASSERT_NE(c->relay->Port(), 0);
      auto b = bus::NatsBus::Connect(
          {"nats://127.0.0.1:" + std::to_string(c->relay->Port()), fleet}, core::Logger::Discard());
      ASSERT_TRUE(b.has_value()) << b.error().Message();
      c->bus = std::move(*b);
      auto kv = bus::KVBucket::Open(
          *c->bus, {.name = "orchestrator", .ttl = kLeaseTestTTL, .callTimeout = 500ms},
          core::Logger::Discard());
      ASSERT_TRUE(kv.has_value()) << kv.error().Message();
      c->bucket = std::move(*kv);
      c->lease = std::make_unique<LeaderLease>(
          c->bucket,
          LeaseOptions{.holder = c->name, .ttl = kLeaseTestTTL, .renewEvery = 400ms,
                       .margin = 500ms},
          core::Logger::JSON(c->log));
      std::lock_guard lock(mu);
      candidates.push_back(std::move(c));
    }
  }

  // The candidates leading at this moment.
  std::vector<std::string> leaders() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : candidates) {
      if (c->lease && c->lease->Leading()) out.push_back(c->name);
    }
    return out;
  }

  LeaseCandidate& byName(const std::string& name) {
    std::lock_guard lock(mu);
    for (auto& c : candidates) {
      if (c->name == name) return *c;
    }
    throw std::runtime_error("no candidate " + name);
  }

  // Looks at the candidates all the time the test runs: never two leaders at once.
  void watch() {
    watcher = std::thread([this] {
      while (!stopWatch) {
        auto now = leaders();
        if (now.size() > 1) {
          std::lock_guard lock(mu);
          overlaps.push_back(now);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stopWatching() {
    stopWatch = true;
    if (watcher.joinable()) watcher.join();
    std::lock_guard lock(mu);
    for (const auto& o : overlaps) ADD_FAILURE() << "two leaders at once: " << o[0] << ", " << o[1];
    overlaps.clear();
  }

  std::string oneLeader() {
    std::string leader;
    EXPECT_TRUE(testutil::WaitUntil([&] {
      auto now = leaders();
      if (now.size() != 1) return false;
      leader = now[0];
      return true;
    }, 15s));
    return leader;
  }

  std::string fleet;
  int brokerPort = 0;
  std::mutex mu;  // candidates (the vector and each lease pointer), overlaps
  std::vector<std::unique_ptr<LeaseCandidate>> candidates;
  std::vector<std::vector<std::string>> overlaps;
  std::atomic<bool> stopWatch{false};
  std::thread watcher;
};

TEST_F(LeaderLeaseTest, OneOfThreeLeadsAndACutOffLeaderIsReplaced) {
  addCandidates(3);
  watch();
  const std::string first = oneLeader();
  ASSERT_FALSE(first.empty());
  // Renewals keep the same leader over several lifetimes of the key.
  std::this_thread::sleep_for(3 * kLeaseTestTTL);
  EXPECT_EQ(leaders(), std::vector<std::string>{first});
  for (auto& c : candidates) {
    EXPECT_EQ(c->lease->Holder(), first) << c->name;
    EXPECT_EQ(c->log->Text().find("\"orchestrator leader\"") != std::string::npos,
              c->name == first)
        << c->name << ": " << c->log->Text();
    if (c->name != first) {
      EXPECT_NE(c->log->Text().find("\"msg\":\"orchestrator standing by\",\"leader\":\"" + first),
                std::string::npos)
          << c->log->Text();
    }
  }

  // The leader loses the broker: it stops leading by itself, and another takes over once
  // its key lapsed - never both at once (the watcher checks).
  LeaseCandidate& old = byName(first);
  old.relay->Cut();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !old.lease->Leading(); }, 10s));
  std::string second;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto now = leaders();
    if (now.size() != 1) return false;
    second = now[0];
    return true;
  }, 15s));
  EXPECT_NE(second, first);

  // Back on the broker, the old leader finds the lease taken and stands by.
  old.relay->Heal();
  ASSERT_TRUE(testutil::WaitUntil([&] { return old.lease->Holder() == second; }, 15s));
  EXPECT_EQ(leaders(), std::vector<std::string>{second});
  EXPECT_NE(old.log->Text().find("\"orchestrator standing by\""), std::string::npos);
}

TEST_F(LeaderLeaseTest, ALeaderThatStopsGivesTheLeaseUp) {
  addCandidates(2);
  watch();
  const std::string first = oneLeader();
  ASSERT_FALSE(first.empty());
  std::shared_ptr<bus::KVBucket> otherBucket;
  {
    std::lock_guard lock(mu);
    for (auto& c : candidates) {
      if (c->name == first) {
        c->lease.reset();
      } else {
        otherBucket = c->bucket;
      }
    }
  }
  // Given up, not left to lapse: the key no longer names the old leader as soon as its
  // lease is gone (it is empty, or the other candidate took it already).
  auto key = otherBucket->Get("leader");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_TRUE(!key->has_value() || (*key)->value != first);
  std::string next;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto now = leaders();
    if (now.size() != 1) return false;
    next = now[0];
    return true;
  }, 15s));
  EXPECT_NE(next, first);
}

TEST_F(LeaderLeaseTest, WithoutTheBrokerNobodyLeads) {
  addCandidates(2);
  for (auto& c : candidates) c->relay->Cut();
  std::this_thread::sleep_for(2 * kLeaseTestTTL);
  EXPECT_TRUE(leaders().empty());
  for (auto& c : candidates) c->relay->Heal();
  EXPECT_FALSE(oneLeader().empty());
}

}  // namespace
}  // namespace shell::orchestration
