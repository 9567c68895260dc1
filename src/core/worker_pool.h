// A bounded set of worker threads fed by a queue per key. Jobs of one key run one at a time
// in the order submitted (one conversation's messages stay in order); different keys run in
// parallel on at most maxWorkers threads. A burst costs queued jobs, not threads. A worker
// leaves its pool as soon as no key is ready; its thread parks in a reservoir shared by every
// pool of the process and is taken by the next pool that needs one, or ends after idleExit
// without work. An idle pool holds no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/context.h"

namespace core {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxWorkers, Duration idleExit = std::chrono::seconds(5));
  // Drops what is still queued and waits for the running jobs' workers to leave.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(const std::string& key, std::function<void()> job);
  // Waits at most d for every submitted job to finish; true when none is left.
  bool WaitIdleFor(Duration d);
  // Removes the jobs not started yet (they are destroyed, not run); returns how many.
  size_t DropQueued();
  // Blocks until the running jobs have ended and no worker is left.
  void Wait();

  size_t Pending() const;  // queued plus running
  size_t Workers() const;

 private:
  void workerLoop();

  const size_t maxWorkers_;
  const Duration idleExit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // a job ended or a worker left
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;
  std::deque<std::string> ready_;  // keys with queued jobs and no job running
  size_t pending_ = 0;
  size_t workers_ = 0;
};

}  // namespace core
