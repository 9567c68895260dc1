// Cron expressions: five fields (minute, hour, day of month, month, day of week) of values,
// ranges, lists and steps with month and weekday names; the descriptors @yearly, @annually,
// @monthly, @weekly, @daily, @midnight, @hourly and @every <duration>; an optional
// "CRON_TZ=<zone> " or "TZ=<zone> " prefix. A seconds field is refused.
//
// Across daylight-saving changes a wall-clock time that does not exist that day fires at the
// first instant after it (the moment of the jump), and one that occurs twice fires once, at
// its first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/signal.h"
#include "shell/cron/zone.h"

namespace shell::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Expression {
 public:
  // Zone-less expressions use local (LocalZone() unless given).
  static core::Result<Expression> Parse(std::string_view spec,
                                        std::shared_ptr<const Zone> local = nullptr);

  // The first activation strictly after t; nullopt when none comes within five years
  // (such as the 30th of February).
  std::optional<TimePoint> Next(TimePoint after) const;

  const Zone& TimeZone() const { return *zone_; }

 private:
  std::optional<TimePoint> nextField(TimePoint after) const;
  bool dayMatches(int year, unsigned month, unsigned day) const;

  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool domStar_ = false, dowStar_ = false;
  std::optional<core::Duration> every_;
  std::shared_ptr<const Zone> zone_;
};

}  // namespace shell::cron
