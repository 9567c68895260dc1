// The management API's event hub: topics with subscriber queues and a bounded history.
// Publishing never blocks: a subscriber whose queue is full misses the event.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/channel.h"

namespace api {

// One change of an agent's running state, as the status stream sends it.
struct StatusDiff {
  std::string agent_id;
  bool old_running = false;
  bool new_running = false;
  int pid = 0;  // omitted from the JSON when 0
  // The launcher that runs the agent, in a fleet of several launchers; omitted when empty.
  std::string launcher;
};

class Bus {
 public:
  using Queue = std::shared_ptr<core::Channel<StatusDiff>>;
  static constexpr size_t kQueueCapacity = 32;

  explicit Bus(size_t histCap = 100) : histCap_(histCap) {}

  Queue Subscribe(const std::string& topic);
  // Removes the queue and closes it; waiting readers wake up.
  void Unsubscribe(const std::string& topic, const Queue& q);
  void Publish(const std::string& topic, const StatusDiff& event);
  // The last n events (all when n is not positive or larger than the history).
  std::vector<StatusDiff> Recent(const std::string& topic, int n) const;
  size_t Subscribers(const std::string& topic) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Queue>> subs_;
  std::map<std::string, std::vector<StatusDiff>> recent_;
  size_t histCap_;
};

}  // namespace api
