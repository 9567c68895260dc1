// The scheduler's clock: the wall clock in production. Tests (and the launcher built for the
// end-to-end tests) install a faster one so an every-minute entry fires within seconds.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"

namespace shell::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Waits until Now() has reached t; false when ctx ended first.
  virtual bool SleepUntil(const core::Context& ctx, std::chrono::system_clock::time_point t) const = 0;
};

// The system's wall clock; re-reads it at least every 30 s while waiting, so a clock set
// forward or back is followed.
std::shared_ptr<const Clock> SystemClock();

// Time that runs `factor` times faster than the wall clock, starting at the wall clock's
// present.
std::shared_ptr<const Clock> ScaledClock(double factor);

// The clock new schedulers use: SystemClock() unless a test replaced it before any
// scheduler was built.
std::shared_ptr<const Clock> DefaultClock();
void SetDefaultClockForTesting(std::shared_ptr<const Clock> clock);

}  // namespace shell::cron
