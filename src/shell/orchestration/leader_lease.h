// Leader election through one key of a key-value bucket with a time to live: whoever creates
// the key leads, and keeps leading by writing it again (a compare-and-set on its revision)
// before the bucket drops it. A holder that dies stops writing; the key lapses with the
// bucket's time to live and the next candidate's create succeeds.
//
// A holder counts as leading only until ttl - margin after the start of its last successful
// write: the broker drops the key no earlier than ttl after that write, so a holder that can no
// longer reach the broker stops leading before anybody else can take over (the margin covers
// the time its users need to notice).
//
// Threading: one thread of the lease's own writes the key every renewEvery; Leading and
// LeadingUntil may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "core/task_group.h"

namespace shell::bus {
class KVBucket;
}

namespace shell::orchestration {

struct LeaseOptions {
  std::string key = "leader";
  // What the key holds while this candidate leads; unique per candidate (a process that
  // restarts is a new candidate).
  std::string holder;
  // The bucket's time to live.
  core::Duration ttl = std::chrono::seconds(3);
  core::Duration renewEvery = std::chrono::seconds(1);
  // Leading ends this long before the key can lapse on the broker.
  core::Duration margin = std::chrono::milliseconds(750);
};

class LeaderLease {
 public:
  // Whether this candidate now leads; called on the lease's thread at each change.
  using ChangeFunc = std::function<void(bool leading)>;

  // Starts competing at once. logger gets "orchestrator leader" and "orchestrator standing
  // by" at each change.
  LeaderLease(std::shared_ptr<bus::KVBucket> bucket, LeaseOptions opts, core::Logger logger,
              ChangeFunc onChange = nullptr);
  // Stops competing and gives the lease up, so a standby takes over without waiting for it
  // to lapse.
  ~LeaderLease();
  LeaderLease(const LeaderLease&) = delete;
  LeaderLease& operator=(const LeaderLease&) = delete;

  bool Leading() const;
  // While leading: when leading ends unless the lease is renewed before.
  std::optional<core::Clock::time_point> LeadingUntil() const;
  // The holder the key named at the last look (this candidate's own while leading).
  std::string Holder() const;

 private:
  void run(const core::Context& ctx);
  void tick();
  void setLeading(bool leading, const std::string& holder, const std::string& why);

  std::shared_ptr<bus::KVBucket> bucket_;
  LeaseOptions opts_;
  core::Logger logger_;
  ChangeFunc onChange_;

  mutable std::mutex mu_;  // the four below
  bool holding_ = false;
  uint64_t revision_ = 0;
  core::Clock::time_point validUntil_{};
  std::string lastHolder_;

  // Only the lease's thread: what it last reported.
  std::optional<bool> reported_;
  std::string reportedHolder_;

  core::CancelFunc stop_;
  core::TaskGroup thread_;  // last: joined before the members above go
};

}  // namespace shell::orchestration
