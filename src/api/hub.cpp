/*
 * Keeps the subscriber queues and the latest events of each topic, both under one lock. Publish
 * stores the event and copies the queue list while it holds the lock, then sends after releasing
 * it. Recent and Subscribers only read, so they take the lock shared.
 */
#include "api/hub.h"

#include <algorithm>
#include <mutex>

namespace api {

Bus::Queue Bus::Subscribe(const std::string& topic) {
  auto q = std::make_shared<core::Channel<StatusDiff>>(kQueueCapacity);
  std::unique_lock lock(mu_);
  subs_[topic].push_back(q);
  return q;
}

void Bus::Unsubscribe(const std::string& topic, const Queue& q) {
  {
    std::unique_lock lock(mu_);
    auto it = subs_.find(topic);
    if (it != subs_.end()) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), q), list.end());
      if (list.empty()) subs_.erase(it);
    }
  }
  // Closed outside the lock; a Publish that copied the list earlier may still try to send to this
  // queue.
  if (q) q->Close();
}

void Bus::Publish(const std::string& topic, const StatusDiff& event) {
  std::vector<Queue> targets;
  {
    std::unique_lock lock(mu_);
    auto& hist = recent_[topic];
    hist.push_back(event);
    // Drops the oldest events beyond the cap: with 100, the 101st event pushes out the first.
    if (hist.size() > histCap_) hist.erase(hist.begin(), hist.end() - histCap_);
    auto it = subs_.find(topic);
    if (it != subs_.end()) targets = it->second;
  }
  for (const auto& q : targets) (void)q->TrySend(event);
}

std::vector<StatusDiff> Bus::Recent(const std::string& topic, int n) const {
  std::shared_lock lock(mu_);
  auto it = recent_.find(topic);
  if (it == recent_.end()) return {};
  const auto& hist = it->second;
  if (n <= 0 || static_cast<size_t>(n) >= hist.size()) return hist;
  return std::vector<StatusDiff>(hist.end() - n, hist.end());
}

size_t Bus::Subscribers(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace api
