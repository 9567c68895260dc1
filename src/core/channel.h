// A bounded queue: non-blocking send, close, context-aware receive.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the queue is full or closed; the value is not queued then.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when the channel closed or the context ended first.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.IsDone() || queue_.size() < capacity_; });
    if (closed_ || ctx.IsDone()) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt once the channel is closed and drained, or the context ended.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.IsDone(); });
    if (queue_.empty() || ctx.IsDone()) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return popLocked();
  }

  // Later sends fail; receivers drain what is queued, then get nullopt.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T popLocked() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return v;
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace core
