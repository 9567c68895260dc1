/*
 * Waits in a loop that compares the target with the clock's own Now(), sleeps through the context
 * and looks again. A sleep that ends early just leads to another round, since arrival is judged by
 * Now() and the end of the context by the sleep's result. The replaceable default sits behind a
 * mutex.
 */
#include "shell/cron/clock.h"

#include <algorithm>
#include <mutex>

namespace shell::cron {
namespace {

using SysTime = std::chrono::system_clock::time_point;

class WallClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const core::Context& ctx, SysTime t) const override {
    for (;;) {
      auto left = t - Now();
      if (left <= SysTime::duration::zero()) return !ctx.IsDone();
      // A target 70 s away is slept as 30, 30 and 10 s.
      auto chunk = std::min<core::Duration>(
          std::chrono::duration_cast<core::Duration>(left), std::chrono::seconds(30));
      if (!ctx.Sleep(chunk)) return false;
    }
  }
};

class FastClock final : public Clock {
 public:
  explicit FastClock(double factor)
      : factor_(std::max(factor, 1.0)),
        wallStart_(std::chrono::system_clock::now()),
        steadyStart_(std::chrono::steady_clock::now()) {}
  SysTime Now() const override {
    auto real = std::chrono::steady_clock::now() - steadyStart_;
    return wallStart_ + std::chrono::duration_cast<SysTime::duration>(real * factor_);
  }
  bool SleepUntil(const core::Context& ctx, SysTime t) const override {
    for (;;) {
      auto left = t - Now();
      if (left <= SysTime::duration::zero()) return !ctx.IsDone();
      // The extra millisecond makes up for rounding down, which could otherwise give a zero sleep
      // and a busy loop just short of t.
      auto real = std::chrono::duration_cast<core::Duration>(left / factor_) +
                  std::chrono::milliseconds(1);
      if (!ctx.Sleep(real)) return false;
    }
  }

 private:
  double factor_;
  SysTime wallStart_;
  std::chrono::steady_clock::time_point steadyStart_;
};

std::mutex gMu;
std::shared_ptr<const Clock> gDefault;

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const WallClock>();
  return clock;
}

std::shared_ptr<const Clock> ScaledClock(double factor) {
  return std::make_shared<const FastClock>(factor);
}

std::shared_ptr<const Clock> DefaultClock() {
  std::lock_guard lock(gMu);
  // Null stands for the wall clock, so setting null undoes a replacement.
  return gDefault ? gDefault : SystemClock();
}

void SetDefaultClockForTesting(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(gMu);
  gDefault = std::move(clock);
}

}  // namespace shell::cron
