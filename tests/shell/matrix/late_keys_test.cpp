// The queue of encrypted events waiting for their room keys, and the holds it keeps.
#include "shell/matrix/late_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::matrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> idsOf(const std::vector<LateKeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.encrypted.eventId);
  return out;
}

struct LateKeyCase {
  const char* name;
  size_t capacity;
  // Parked in this order, one second apart: (event id, session).
  std::vector<std::pair<std::string, std::string>> parked;
  std::vector<std::string> pushedOut;   // by the parking, in order
  std::string readySession;             // sessions whose keys came ("" none)
  std::vector<std::string> ready;
  std::chrono::nanoseconds maxWait;             // then: expired after the last park + 500ms
  std::vector<std::string> expired;
  size_t left;
};

TEST(LateKeyQueueTest, ParksReleasesAndExpiresInArrivalOrder) {
  const std::vector<LateKeyCase> cases = {
      {"the oldest is pushed out beyond the bound, whatever its session", 2,
       {{"$a", "s1"}, {"$b", "s2"}, {"$c", "s2"}, {"$d", "s1"}}, {"$a", "$b"}, "", {}, 1h, {}, 2},
      {"a session whose key came gives all its events, in order", 10,
       {{"$a", "s1"}, {"$b", "s2"}, {"$c", "s1"}}, {}, "s1", {"$a", "$c"}, 1h, {}, 1},
      {"events waiting longer than the limit expire, oldest first across sessions", 10,
       {{"$a", "s2"}, {"$b", "s1"}, {"$c", "s2"}, {"$d", "s1"}}, {}, "", {}, 2s, {"$a", "$b"}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LateKeyQueue q(tc.capacity);
    const auto t0 = Clock::now();
    std::vector<std::string> pushedOut;
    for (size_t i = 0; i < tc.parked.size(); ++i) {
      Event ev = MakeEvent("m.room.encrypted", "!r", "@alice:x", tc.parked[i].first,
                           nlohmann::json::object());
      auto out = q.Park(ev, tc.parked[i].second, PositionHold(), t0 + i * 1s);
      for (auto& id : idsOf(out)) pushedOut.push_back(id);
    }
    EXPECT_EQ(pushedOut, tc.pushedOut);
    auto ready = q.TakeReady([&](const LateKeyEvent& e) { return e.sessionId == tc.readySession; });
    EXPECT_EQ(idsOf(ready), tc.ready);
    const auto last = t0 + (tc.parked.size() - 1) * 1s;
    EXPECT_EQ(idsOf(q.Expired(last + 500ms, tc.maxWait)), tc.expired);
    EXPECT_EQ(q.Size(), tc.left);
  }
}

// An event handed on after its batch was dispatched keeps that batch's position.
TEST(LateKeyQueueTest, FurtherHoldKeepsTheBatchOfTheFirst) {
  auto t = std::make_shared<PositionTracker>(nullptr, core::Logger::Discard());
  uint64_t b1 = t->Begin("p1");
  PositionHold waiting = t->Hold();
  t->End(b1);
  uint64_t b2 = t->Begin("p2");
  t->End(b2);
  PositionHold handler = waiting.Another();
  waiting.Handled();
  EXPECT_EQ(t->Committed(), "") << "the handler still holds the first batch";
  handler.Handled();
  EXPECT_EQ(t->Committed(), "p2");
}

}  // namespace
}  // namespace shell::matrix
