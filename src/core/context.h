// Cancellation tree with deadlines: every blocking call takes a Context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/signal.h"

namespace core {

using CancelFunc = std::function<void()>;

// Unregisters a cancel callback when destroyed; after that the callback is not running
// and never runs again. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(Signal signal, uint64_t id) : signal_(std::move(signal)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  std::optional<Signal> signal_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  // Closed when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  bool IsDone() const { return Done().Closed(); }
  // Empty while the context is live; Cancelled or DeadlineExceeded afterwards.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or negative once passed).
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context ends (at once when it already has). Use it to interrupt
  // blocking work: abort a transfer, kill a child, wake a waiter.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits d; false when the context ended first.
  bool Sleep(Duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
};

// A child that ends when its parent ends or when the returned function is called.
// Always call the cancel function once the child is no longer needed.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

}  // namespace core
