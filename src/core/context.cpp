/*
 * Implements a tree of cancellable contexts on shared State objects. Each child registers a
 * callback on its parent's Done signal, so an end travels down the tree but not up. The cancel
 * function, the parent's end and a passed deadline all arrive at State::cancel, where the first
 * caller sets the error. Deadlines wait in a queue served by one timer thread, which holds weak
 * references and so keeps no context alive.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace core {

// mu guards err. deadline is set before the state is shared and not changed afterwards, so it is
// read without the lock.
struct Context::State {
  Signal done;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Our registration on the parent's Done signal, removed when we end first.
  std::optional<Signal> parentDone;
  uint64_t parentCallback = 0;

  void cancel(Error e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
    }
    // Closed after err is set and mu released: a child's callback on this signal locks this same
    // mu to copy err.
    done.Close();
    // Keeps a long-lived parent from collecting callbacks of children that have ended.
    if (parentDone) parentDone->RemoveCallback(parentCallback);
  }
};

namespace {

// One timer thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // The thread sleeps until the earliest deadline (or, with an empty queue, until told):
    // a later one changes nothing for it, and waking it for every timed call would cost
    // each of them a context switch.
    bool earliest = queue_.empty() || when < queue_.top().when;
    queue_.push(Entry{when, std::move(state)});
    if (earliest) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    // With std::greater this turns the queue into a min-heap: top() is the earliest deadline.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, since Add may reorder the heap while the wait has the lock released.
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Entries of contexts that ended early stay queued until their time; then the state is gone,
      // or cancel() finds err set and returns.
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Ending a context can run callbacks, and one that adds a deadline needs mu_.
      lock.unlock();
      state->cancel(Error::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    signal_ = std::move(o.signal_);
    id_ = o.id_;
    // The emptied source has nothing left to unregister when it is destroyed.
    o.signal_.reset();
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Release() {
  if (signal_) signal_->RemoveCallback(id_);
  signal_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

const Signal& Context::Done() const { return state_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*state_->deadline - Clock::now());
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  uint64_t id = state_->done.AddCallback(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(state_->done, id);
}

bool Context::Sleep(Duration d) const { return !state_->done.WaitFor(d); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  auto parentDeadline = parent.Deadline();
  // The earlier deadline wins: a parent with 5 s left caps a child asking for 10 s at 5 s.
  state->deadline = parentDeadline && *parentDeadline < deadline ? *parentDeadline : deadline;
  // max() stands for no deadline of its own (WithCancel), so the child takes the parent's, or
  // none.
  if (deadline == Clock::time_point::max()) state->deadline = parentDeadline;

  std::weak_ptr<Context::State> weak = state;
  state->parentDone = parent.Done();
  std::weak_ptr<Context::State> weakParent = parent.state_;
  // Weak captures: the parent's signal holds this callback, and a strong reference would keep the
  // child, or the parent itself, alive.
  state->parentCallback = parent.Done().AddCallback([weak, weakParent] {
    auto s = weak.lock();
    if (!s) return;
    std::optional<Error> err;
    if (auto p = weakParent.lock()) {
      std::lock_guard lock(p->mu);
      err = p->err;
    }
    s->cancel(err.value_or(Error::Cancelled()));
  });
  if (state->deadline && !state->done.Closed()) {
    if (Clock::now() >= *state->deadline) {
      state->cancel(Error::DeadlineExceeded());
    } else {
      DeadlineTimer::Instance().Add(*state->deadline, weak);
    }
  }
  // Copies the pointer, so it must come before the move below.
  CancelFunc cancel = [state] { state->cancel(Error::Cancelled()); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace core
