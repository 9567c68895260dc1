#include "core/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

struct Signal::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Close, so RemoveCallback can wait for it to finish:
  // after RemoveCallback returns, the callback is guaranteed not to be running.
  uint64_t running = 0;
  std::thread::id runner;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Close() const {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  state_->runner = std::this_thread::get_id();
  state_->cv.notify_all();
  // Callbacks run outside the lock: they may close other signals or take other locks.
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto fn = std::move(it->second);
    state_->running = it->first;
    state_->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->cv.notify_all();
  }
  return true;
}

bool Signal::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Signal::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->closed; });
}

uint64_t Signal::AddCallback(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  if (state_->runner == std::this_thread::get_id()) return;  // removed from inside a callback
  state_->cv.wait(lock, [&] { return state_->running != id; });
}

}  // namespace core
