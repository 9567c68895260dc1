#include "core/host_limiter.h"

namespace core {

Result<HostLimiter::Permit> HostLimiter::Acquire(const Context& ctx, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (inUse_[key] < perHost_) {
      ++inUse_[key];
      return Permit(this, key);
    }
  }
  // Woken by a release or by the end of the context. Registered without the lock held: an
  // ended context runs the callback at once, on this thread.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.IsDone() || inUse_[key] < perHost_; });
  if (ctx.IsDone()) return Fail(ctx.Err().value_or(Error::Cancelled()));
  ++inUse_[key];
  return Permit(this, key);
}

void HostLimiter::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = inUse_.find(key);
    if (it != inUse_.end() && --it->second == 0) inUse_.erase(it);
  }
  cv_.notify_all();
}

size_t HostLimiter::InUse(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = inUse_.find(key);
  return it == inUse_.end() ? 0 : it->second;
}

std::string HostLimiter::KeyOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string key(url.substr(0, end == std::string_view::npos ? url.size() : end));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace core
