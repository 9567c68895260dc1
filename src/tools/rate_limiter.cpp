/*
 * Counts accepted calls per key as timestamps in a deque and refuses a call when too many remain
 * inside the window. One mutex guards all buckets, so expiry, count and recording form a single
 * step for concurrent callers. A background task regularly drops keys that have gone quiet, which
 * Allow alone would keep forever.
 */
#include "tools/rate_limiter.h"

#include <chrono>

#include "config/agent_config.h"
#include "tools/registry.h"

namespace tools {

RateLimiter::RateLimiter(int maxCalls, core::Duration window, NowFunc now)
    : maxCalls_(maxCalls),
      window_(window),
      now_(now ? std::move(now) : NowFunc([] { return core::Clock::now(); })) {}

void RateLimiter::trim(std::deque<core::Clock::time_point>& times,
                       core::Clock::time_point cutoff) const {
  // Times are appended in ascending order, so the expired ones are a prefix.
  while (!times.empty() && times.front() < cutoff) times.pop_front();
}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto& times = buckets_[key];
  trim(times, now - window_);
  // With maxCalls 2 and a 60 s window, calls at 0 s and 10 s pass; at 60 s both still count and
  // the call is refused; at 61 s the first has expired and it passes. The signed cast makes a
  // negative limit refuse everything instead of converting to a huge unsigned one.
  if (static_cast<long long>(times.size()) < maxCalls_) {
    times.push_back(now);
    return true;
  }
  return false;
}

void RateLimiter::Cleanup() {
  std::lock_guard lock(mu_);
  const auto cutoff = now_() - window_;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    trim(it->second, cutoff);
    if (it->second.empty()) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RateLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

CleanupTask::CleanupTask(std::shared_ptr<RateLimiter> limiter, core::Duration interval) {
  core::Signal stop = stop_;
  tasks_.Go([limiter = std::move(limiter), interval, stop] {
    while (!stop.WaitFor(interval)) limiter->Cleanup();
  });
}

CleanupTask::~CleanupTask() { Stop(); }

void CleanupTask::Stop() {
  // Must precede Wait: the loop ends only on this signal.
  stop_.Close();
  tasks_.Wait();
}

std::unique_ptr<CleanupTask> InitRateLimiter(Registry& registry,
                                             const config::ToolRateLimitCfg& cfg,
                                             const core::Logger& logger) {
  if (!cfg.enabled) return nullptr;
  const int maxCalls = cfg.MaxCallsPerMin();
  auto limiter = std::make_shared<RateLimiter>(maxCalls, std::chrono::seconds(60));
  registry.SetRateLimiter(limiter);
  auto task = std::make_unique<CleanupTask>(limiter, cfg.CleanupInterval());
  logger.Info("tool rate limiting enabled", {{"max_calls_per_min", maxCalls}});
  return task;
}

}  // namespace tools
