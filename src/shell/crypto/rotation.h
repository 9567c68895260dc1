// When an outbound Megolm session of a room must be replaced, from the room's
// m.room.encryption settings and the session's age and use.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace shell::crypto {

struct RotationLimits {
  int64_t periodMs = 7LL * 24 * 3600 * 1000;  // one week
  int64_t periodMsgs = 100;
};

// rotation_period_ms / rotation_period_msgs of the encryption content; absent, non-integer
// or non-positive values keep the defaults (they never disable rotation).
RotationLimits RotationLimitsOf(const nlohmann::json& encryptionContent);

// True when a session created at createdMs that encrypted `messages` messages may not
// encrypt another one at nowMs.
bool NeedsRotation(const RotationLimits& limits, int64_t createdMs, int64_t messages,
                   int64_t nowMs);

}  // namespace shell::crypto
