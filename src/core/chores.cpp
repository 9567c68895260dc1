#include "core/chores.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core {

using Clock = Chore::Clock;

struct Chore::State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  // All below are guarded by the runner's lock.
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<State>>::iterator> queued;
  bool running = false;
  std::optional<Clock::time_point> rerun;  // asked for while running
  bool cancelled = false;
};

namespace {

using Queue = std::multimap<Clock::time_point, std::shared_ptr<Chore::State>>;

// The shared chore threads. Never destroyed: chores of static owners may still be
// cancelled while the process exits.
class Runner {
 public:
  static Runner& Instance() {
    static Runner* runner = new Runner();
    return *runner;
  }

  void Schedule(const std::shared_ptr<Chore::State>& s, Clock::time_point when) {
    std::lock_guard lock(mu_);
    if (s->cancelled) return;
    if (s->running) {
      if (!s->rerun || when < *s->rerun) s->rerun = when;
      return;
    }
    if (s->queued) {
      if ((*s->queued)->first <= when) return;
      queue_.erase(*s->queued);
    }
    enqueueLocked(s, when);
  }

  void Cancel(const std::shared_ptr<Chore::State>& s) {
    std::unique_lock lock(mu_);
    s->cancelled = true;
    s->rerun.reset();
    if (s->queued) {
      queue_.erase(*s->queued);
      s->queued.reset();
    }
    finished_.wait(lock, [&] { return !s->running; });
  }

 private:
  Runner() : maxThreads_(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4)) {}

  void enqueueLocked(const std::shared_ptr<Chore::State>& s, Clock::time_point when) {
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    s->queued = queue_.emplace(when, s);
    if (idle_ > 0) {
      // A later entry changes nothing for a thread that sleeps until the earliest one.
      if (earliest) work_.notify_one();
    } else if (threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { loop(); });
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        work_.wait(lock);
        --idle_;
        continue;
      }
      auto head = queue_.begin();
      if (head->first > Clock::now()) {
        // A copy: the wait reads its deadline again after waking, when the entry may be gone.
        const Clock::time_point due = head->first;
        ++idle_;
        work_.wait_until(lock, due);
        --idle_;
        continue;
      }
      std::shared_ptr<Chore::State> s = std::move(head->second);
      queue_.erase(head);
      s->queued.reset();
      s->running = true;
      // More is due: another thread may take it while this one works.
      if (idle_ > 0 && !queue_.empty() && queue_.begin()->first <= Clock::now()) {
        work_.notify_one();
      }
      lock.unlock();
      try {
        s->fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "background job failed\n");
      }
      lock.lock();
      s->running = false;
      if (s->rerun && !s->cancelled) enqueueLocked(s, *s->rerun);
      s->rerun.reset();
      finished_.notify_all();
    }
  }

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable work_;      // an entry became the earliest
  std::condition_variable finished_;  // a job ended (Cancel waits for its own)
  Queue queue_;
  size_t idle_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

Chore::Chore(std::function<void()> fn) : state_(std::make_shared<State>(std::move(fn))) {}

Chore::~Chore() { Cancel(); }

void Chore::Schedule() { Runner::Instance().Schedule(state_, Clock::now()); }

void Chore::ScheduleAt(Clock::time_point when) { Runner::Instance().Schedule(state_, when); }

void Chore::Cancel() { Runner::Instance().Cancel(state_); }

}  // namespace core
