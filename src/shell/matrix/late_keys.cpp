/*
 * Holds waiting events in one queue per room and session, each stamped with a number that grows
 * across all sessions. The map iterates by key, so Expired and TakeReady sort what they collect
 * back into arrival order. A queue that runs empty is erased at once, because oldestSession and
 * TakeReady read its front unchecked. Nothing here locks, so callers must not overlap their calls.
 */
#include "shell/matrix/late_keys.h"

#include <algorithm>

namespace shell::matrix {

LateKeyQueue::LateKeyQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::vector<LateKeyEvent> LateKeyQueue::Park(Event ev, std::string sessionId, PositionHold hold,
                                             TimePoint now) {
  // Copied before the event and session id are moved from below.
  SessionKey key{ev.roomId, sessionId};
  sessions_[key].push_back(
      LateKeyEvent{std::move(ev), std::move(sessionId), std::move(hold), now, nextSeq_++});
  ++size_;
  std::vector<LateKeyEvent> out;
  // With capacity 2, parking a third event pushes out the lowest number of any session. The
  // newcomer has the highest and capacity is at least one, so it stays.
  while (size_ > capacity_) {
    auto it = oldestSession();
    out.push_back(std::move(it->second.front()));
    it->second.pop_front();
    if (it->second.empty()) sessions_.erase(it);
    --size_;
  }
  return out;
}

std::vector<LateKeyEvent> LateKeyQueue::Expired(TimePoint now, std::chrono::nanoseconds maxWait) {
  std::vector<LateKeyEvent> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& events = it->second;
    // A session's events arrived in order, so its expired ones are at the front.
    while (!events.empty() && events.front().parkedAt + maxWait <= now) {
      out.push_back(std::move(events.front()));
      events.pop_front();
      --size_;
    }
    it = events.empty() ? sessions_.erase(it) : std::next(it);
  }
  return inArrivalOrder(std::move(out));
}

std::vector<LateKeyEvent> LateKeyQueue::TakeReady(
    const std::function<bool(const LateKeyEvent&)>& ready) {
  std::vector<LateKeyEvent> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!ready(it->second.front())) {
      ++it;
      continue;
    }
    for (auto& e : it->second) out.push_back(std::move(e));
    // The moved-from events still count in the queue's size until the erase.
    size_ -= it->second.size();
    it = sessions_.erase(it);
  }
  return inArrivalOrder(std::move(out));
}

std::map<LateKeyQueue::SessionKey, std::deque<LateKeyEvent>>::iterator
LateKeyQueue::oldestSession() {
  return std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
    return a.second.front().seq < b.second.front().seq;
  });
}

std::vector<LateKeyEvent> LateKeyQueue::inArrivalOrder(std::vector<LateKeyEvent> events) {
  std::sort(events.begin(), events.end(),
            [](const LateKeyEvent& a, const LateKeyEvent& b) { return a.seq < b.seq; });
  return events;
}

}  // namespace shell::matrix
