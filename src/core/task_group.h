// Owned threads: every task belongs to a group that joins it; nothing is detached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task still running.
  ~TaskGroup();

  // Starts fn on a thread of its own. Finished threads are joined as new ones start,
  // so a long-lived group with many short tasks does not accumulate threads.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far has ended. Must not be called from one of them.
  void Wait();
  // Waits at most d; true when every task ended.
  bool WaitFor(std::chrono::nanoseconds d);
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
  };
  void reapFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  // Tasks whose function returned, to be joined: a group of a thousand long-running tasks
  // (an agent's sync loops) does not walk all of them at every start.
  std::vector<std::list<Task>::iterator> finished_;
  size_t running_ = 0;
};

}  // namespace core
