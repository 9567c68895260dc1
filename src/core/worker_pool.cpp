#include "core/worker_pool.h"

#include <algorithm>

namespace core {

WorkerPool::WorkerPool(size_t maxWorkers, Duration idleExit)
    : maxWorkers_(std::max<size_t>(maxWorkers, 1)), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  (void)DropQueued();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  threads_.Wait();
}

void WorkerPool::Submit(const std::string& key, std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = queues_.try_emplace(key);
    it->second.push_back(std::move(job));
    ++pending_;
    // A key with a job queued or running is already in line or being worked on.
    if (fresh) {
      ready_.push_back(key);
      if (waiting_ == 0 && workers_ < maxWorkers_) {
        ++workers_;
        spawn = true;
      }
    }
  }
  if (spawn) {
    threads_.Go([this] { workerLoop(); });
  } else {
    work_.notify_one();
  }
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (ready_.empty()) {
      if (closing_) break;
      ++waiting_;
      bool woke = work_.wait_for(lock, idleExit_, [&] { return !ready_.empty() || closing_; });
      --waiting_;
      if (!woke) break;  // idle long enough: leave
      continue;
    }
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto& q = queues_[key];
    std::function<void()> job = std::move(q.front());
    q.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released before it counts as finished
    lock.lock();
    --pending_;
    auto it = queues_.find(key);
    if (it != queues_.end()) {
      if (it->second.empty()) {
        queues_.erase(it);
      } else {
        ready_.push_back(key);  // its next job, behind the other keys waiting
      }
    }
    idle_.notify_all();
  }
  --workers_;
  idle_.notify_all();
}

bool WorkerPool::WaitIdleFor(Duration d) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, d, [&] { return pending_ == 0; });
}

size_t WorkerPool::DropQueued() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      auto& q = it->second;
      // A key whose job is running keeps its entry (the worker looks it up when done); its
      // queue is only emptied.
      bool running = std::find(ready_.begin(), ready_.end(), it->first) == ready_.end();
      for (auto& job : q) dropped.push_back(std::move(job));
      pending_ -= q.size();
      q.clear();
      if (!running) {
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
    ready_.clear();
  }
  idle_.notify_all();
  return dropped.size();  // destroyed here, outside the lock
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_ == 0 || (workers_ == 0 && ready_.empty()); });
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace core
