// A once-closed event any number of waiters can wait on (the "Done" signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace core {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Signal {
 public:
  Signal();
  // Copies share the same event.
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool Close() const;
  bool Closed() const;
  void Wait() const;
  // True when the signal closed within d.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the signal closes (at once, on this thread, when already closed).
  // Returns a handle for RemoveCallback; 0 when fn already ran.
  uint64_t AddCallback(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
