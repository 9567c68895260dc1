// Time zones for schedules: the launcher's local time (the C library's, so TZ is honoured)
// or a zone of the system tz database, and the resolution of a wall-clock time into an
// instant across daylight-saving changes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace shell::cron {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
// A wall-clock time, counted in seconds as if it were UTC.
using WallSeconds = std::chrono::seconds;

class Zone {
 public:
  virtual ~Zone() = default;
  // The UTC offset in effect at t.
  virtual std::chrono::seconds OffsetAt(Seconds t) const = 0;
  virtual std::string Name() const = 0;

  // The wall-clock time shown at t.
  WallSeconds ToWall(Seconds t) const { return t.time_since_epoch() + OffsetAt(t); }
};

// The launcher's local time.
std::shared_ptr<const Zone> LocalZone();
// A zone of the tz database ("Europe/Madrid", "UTC"); fails for unknown names.
core::Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name);

// What one wall-clock time is on the time line.
struct WallResolution {
  enum class Kind { Unique, Skipped, Repeated };
  Kind kind = Kind::Unique;
  // Unique: the instant. Skipped (the clock jumped over it): the instant of the jump, the
  // first one after it. Repeated (the clock went back over it): the earlier instant.
  Seconds first;
  // Repeated: the later instant; otherwise equal to first.
  Seconds second;
};

// Assumes at most one offset change within a day of w, as every real zone has.
WallResolution Resolve(const Zone& zone, WallSeconds w);

}  // namespace shell::cron
