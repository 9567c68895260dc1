// Sliding-window limit on tool calls per key (a room): at most maxCalls accepted calls in
// any span of `window`. Refused calls are not recorded, so refusals never prolong a block.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/signal.h"
#include "core/task_group.h"

namespace config {
struct ToolRateLimitCfg;
}

namespace tools {

class Registry;

class RateLimiter {
 public:
  using NowFunc = std::function<core::Clock::time_point()>;

  // now defaults to the steady clock; tests pass their own.
  RateLimiter(int maxCalls, core::Duration window, NowFunc now = {});

  // True, and the call recorded, when fewer than maxCalls calls of key lie inside the
  // window ending now. An entry exactly at the window's start still counts.
  bool Allow(const std::string& key);
  // Drops expired entries of every key and forgets keys left empty.
  void Cleanup();

  int MaxCalls() const { return maxCalls_; }
  core::Duration Window() const { return window_; }
  // Number of keys currently tracked.
  size_t Keys() const;

 private:
  void trim(std::deque<core::Clock::time_point>& times, core::Clock::time_point cutoff) const;

  const int maxCalls_;
  const core::Duration window_;
  const NowFunc now_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<core::Clock::time_point>> buckets_;
};

// Runs limiter->Cleanup() every interval on a thread of its own. The owner holds it for as
// long as the limiter should be swept; destroying it (or Stop) ends the thread and joins it.
class CleanupTask {
 public:
  CleanupTask(std::shared_ptr<RateLimiter> limiter, core::Duration interval);
  ~CleanupTask();
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

  // Idempotent; returns once the thread has ended.
  void Stop();

 private:
  core::Signal stop_;
  core::TaskGroup tasks_;
};

// The agent's limiter set-up: when cfg.enabled, installs a limiter of MaxCallsPerMin() calls
// per 60 seconds on registry, logs info "tool rate limiting enabled" and returns the
// clean-up task sweeping it every CleanupInterval(). Otherwise returns nullptr and leaves the
// registry alone.
std::unique_ptr<CleanupTask> InitRateLimiter(Registry& registry,
                                             const config::ToolRateLimitCfg& cfg,
                                             const core::Logger& logger);

}  // namespace tools
