// Short background jobs of many owners on a few shared threads. A fleet of agents has per
// agent a log file to flush, a sync position to store and old log files to sweep: each of
// these is rare and quick, and a thread of its own per agent for each would sleep nearly
// all the time while its stack and allocator cache stay resident (a thousand agents held
// three thousand such threads). A Chore is one such job: its owner schedules it (now or at
// a time), and it runs on one of the shared chore threads.
//
// A chore never runs twice at once: scheduling it while it runs makes it run again after.
// A chore must not block for long (a disk write or an fsync is fine, a network call is not):
// the chore threads are few and shared by every owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace core {

class Chore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chore(std::function<void()> fn);
  // Cancels: a queued run is dropped, a running one is waited for.
  ~Chore();
  Chore(const Chore&) = delete;
  Chore& operator=(const Chore&) = delete;

  // Runs the job as soon as a chore thread is free, unless it is already due sooner.
  void Schedule();
  // Runs the job at when (or as soon after as a chore thread is free); a run already due
  // earlier stays. From inside the job, schedules the next run.
  void ScheduleAt(Clock::time_point when);
  // Drops a queued run and waits for a running one to end; later Schedule calls are
  // ignored. Must not be called from the job itself or with a lock the job takes.
  void Cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core
