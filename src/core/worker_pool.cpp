#include "core/worker_pool.h"

#include <algorithm>
#include <thread>

namespace core {

namespace {

// The threads of every pool in the process. A worker that finds no ready key leaves its pool
// at once and parks here, where the next pool that needs a worker (of any agent) takes it
// instead of starting a thread; a parked thread ends after its pool's idle spell. With a
// thousand agents each answering now and then, this spares a thread start and end (and its
// fresh stack's page faults) per agent's message, and idle pools no longer hold a thread each.
// Never destroyed: a parked thread may outlive every pool, and it touches nothing but this.
class WorkerReservoir {
 public:
  static WorkerReservoir& Get() {
    static auto* reservoir = new WorkerReservoir();
    return *reservoir;
  }

  // Runs job on a parked thread, or on a new one when none is parked.
  void Run(std::function<void()> job, Duration linger) {
    {
      std::lock_guard lock(mu_);
      if (parked_ > handed_.size()) {
        handed_.push_back(Handoff{std::move(job), linger});
        wake_.notify_one();
        return;
      }
    }
    std::thread([this, first = Handoff{std::move(job), linger}]() mutable { serve(std::move(first)); })
        .detach();
  }

 private:
  struct Handoff {
    std::function<void()> job;
    Duration linger;
  };

  void serve(Handoff next) {
    while (true) {
      Duration linger = next.linger;
      next.job();
      next.job = nullptr;  // the job's captures go before the thread parks
      std::unique_lock lock(mu_);
      ++parked_;
      bool got = wake_.wait_for(lock, linger, [&] { return !handed_.empty(); });
      --parked_;
      if (!got) return;
      next = std::move(handed_.front());
      handed_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Handoff> handed_;  // jobs for parked threads, not taken yet
  size_t parked_ = 0;           // threads waiting in serve (some may have a job handed)
};

}  // namespace

WorkerPool::WorkerPool(size_t maxWorkers, Duration idleExit)
    : maxWorkers_(std::max<size_t>(maxWorkers, 1)), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  (void)DropQueued();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Submit(const std::string& key, std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = queues_.try_emplace(key);
    it->second.push_back(std::move(job));
    ++pending_;
    // A key with a job queued or running is already in line or being worked on; a running
    // worker takes the next ready key before it leaves.
    if (fresh) {
      ready_.push_back(key);
      if (workers_ < maxWorkers_) {
        ++workers_;
        spawn = true;
      }
    }
  }
  if (spawn) WorkerReservoir::Get().Run([this] { workerLoop(); }, idleExit_);
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  // Without a ready key the worker leaves the pool at once (its thread parks in the
  // reservoir); Submit starts a worker for the next key.
  while (!ready_.empty()) {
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
  // Told while the lock is held: the pool may be destroyed as soon as it is released, and
  // nothing of it is touched after.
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
