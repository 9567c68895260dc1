/*
 * Runs each function on a thread of its own and joins it later. A task lists itself in finished_
 * under mu_ as its last act; Go, Wait and WaitFor join what is listed.
 */
#include "core/task_group.h"

namespace core {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::reapFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.reserve(finished_.size());
  for (auto it : finished_) {
    done.push_back(std::move(it->thread));
    tasks_.erase(it);
  }
  finished_.clear();
  // Joining without mu_ lets other tasks report their end meanwhile.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  reapFinished(lock);
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  ++running_;
  // mu_ is held here, so a task that ends at once cannot be reaped before its thread is stored.
  it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before the group is told we are done
    std::lock_guard l(mu_);
    finished_.push_back(it);
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  reapFinished(lock);
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return running_ == 0; })) return false;
  reapFinished(lock);
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace core
