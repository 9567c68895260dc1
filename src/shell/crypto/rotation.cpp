/*
 * Reads a room's rotation limits and decides whether a session has reached its message count or
 * its age.
 */
#include "shell/crypto/rotation.h"

#include <nlohmann/json.hpp>

namespace shell::crypto {

RotationLimits RotationLimitsOf(const nlohmann::json& content) {
  RotationLimits limits;
  if (!content.is_object()) return limits;
  auto positive = [&](const char* key, int64_t& into) {
    auto it = content.find(key);
    if (it == content.end() || !it->is_number_integer()) return;
    int64_t v = it->get<int64_t>();
    if (v > 0) into = v;
  };
  positive("rotation_period_ms", limits.periodMs);
  positive("rotation_period_msgs", limits.periodMsgs);
  return limits;
}

bool NeedsRotation(const RotationLimits& limits, int64_t createdMs, int64_t messages,
                   int64_t nowMs) {
  // The count is of messages already encrypted: with the default of 100, a session at 99 may
  // encrypt one more and at 100 it is replaced.
  if (messages >= limits.periodMsgs) return true;
  // A clock that went backwards does not keep a session alive forever.
  if (nowMs < createdMs) return true;
  return nowMs - createdMs >= limits.periodMs;
}

}  // namespace shell::crypto
