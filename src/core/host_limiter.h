// A bound on the requests one HTTP client has open to one host at a time. A burst then
// waits for a connection instead of opening one per request (each costs a descriptor, and
// a fleet under a burst ran out of them).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace core {

class HostLimiter {
 public:
  explicit HostLimiter(size_t perHost) : perHost_(perHost == 0 ? 1 : perHost) {}

  // Releases its place when destroyed. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(HostLimiter* l, std::string key) : limiter_(l), key_(std::move(key)) {}
    Permit(Permit&& o) noexcept : limiter_(o.limiter_), key_(std::move(o.key_)) {
      o.limiter_ = nullptr;
    }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (limiter_) limiter_->release(key_);
    }

   private:
    HostLimiter* limiter_ = nullptr;
    std::string key_;
  };

  // Waits for a place for key (a scheme://host:port); fails when ctx ends first.
  Result<Permit> Acquire(const Context& ctx, const std::string& key);
  size_t InUse(const std::string& key) const;

  // The scheme, host and port part of a URL ("http://h:1" of "http://h:1/x?y"), lower case.
  static std::string KeyOf(std::string_view url);

 private:
  void release(const std::string& key);

  const size_t perHost_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> inUse_;
};

}  // namespace core
