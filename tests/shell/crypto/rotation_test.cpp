/*
 * Tables for two decisions about a room's group session: which limits the encryption settings
 * give, where a missing or unusable value falls back to one week or 100 messages, and whether a
 * session's age or message count has reached them.
 */
#include "shell/crypto/rotation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace shell::crypto {
namespace {

using nlohmann::json;

TEST(Rotation, LimitsFromTheRoomSettings) {
  struct Case {
    const char* name;
    json content;
    int64_t ms, msgs;
  };
  const int64_t week = 7LL * 24 * 3600 * 1000;
  const Case cases[] = {
      {"defaults", json{{"algorithm", "m.megolm.v1.aes-sha2"}}, week, 100},
      {"both set", json{{"rotation_period_ms", 60000}, {"rotation_period_msgs", 5}}, 60000, 5},
      {"zero keeps the default", json{{"rotation_period_ms", 0}, {"rotation_period_msgs", 0}}, week, 100},
      {"negative keeps the default", json{{"rotation_period_msgs", -3}}, week, 100},
      {"text keeps the default", json{{"rotation_period_ms", "1000"}}, week, 100},
      {"fraction keeps the default", json{{"rotation_period_msgs", 2.5}}, week, 100},
      {"not an object", json::array(), week, 100},
  };
  for (const auto& c : cases) {
    auto l = RotationLimitsOf(c.content);
    EXPECT_EQ(l.periodMs, c.ms) << c.name;
    EXPECT_EQ(l.periodMsgs, c.msgs) << c.name;
  }
}

TEST(Rotation, WhenASessionMustBeReplaced) {
  struct Case {
    const char* name;
    int64_t created, messages, now;
    bool want;
  };
  // Both limits are inclusive. For a session created at 5000, a clock at 5999 is an age of 999 and
  // passes, while 6000 is an age of 1000 and forces a new one. A clock at 4000 gives -1000, which
  // a plain comparison would take as young, so that case has its own row.
  const RotationLimits limits{1000, 3};
  const Case cases[] = {
      {"fresh", 5000, 0, 5000, false},
      {"below both limits", 5000, 2, 5999, false},
      {"message limit reached", 5000, 3, 5001, true},
      {"age limit reached", 5000, 0, 6000, true},
      {"clock went backwards", 5000, 0, 4000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsRotation(limits, c.created, c.messages, c.now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace shell::crypto
