// Encrypted events whose room key has not arrived yet. The key of a message may come by
// to-device message in a later sync than the message itself (a delayed to-device message, a
// key shared after the event, a forwarded key); until then the event waits here with a hold
// on the position of the batch it came with, so a restart meanwhile receives it again.
// Events wait by room and session; the sync loop hands them back once their session's key
// is known, gives them up after a time limit, and the oldest are pushed out beyond a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/matrix/event.h"
#include "shell/matrix/position_tracker.h"

namespace shell::matrix {

struct LateKeyEvent {
  Event encrypted;  // as the sync delivered it
  std::string sessionId;
  PositionHold hold;
  std::chrono::steady_clock::time_point parkedAt;
  uint64_t seq = 0;  // arrival order
};

class LateKeyQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // capacity: most events waiting at once (at least one).
  explicit LateKeyQueue(size_t capacity);

  // Keeps ev (of session sessionId) until its key comes; returns what that pushed out,
  // oldest first.
  std::vector<LateKeyEvent> Park(Event ev, std::string sessionId, PositionHold hold,
                                 TimePoint now);
  // Takes the events parked at or before now - maxWait, oldest first.
  std::vector<LateKeyEvent> Expired(TimePoint now, std::chrono::nanoseconds maxWait);
  // Asks ready about the oldest event of every waiting session and takes every event of
  // the sessions it accepts, in the order they arrived.
  std::vector<LateKeyEvent> TakeReady(const std::function<bool(const LateKeyEvent&)>& ready);

  size_t Size() const { return size_; }

 private:
  using SessionKey = std::pair<std::string, std::string>;  // room, session
  // With at least one event waiting: the session whose first event is the oldest.
  std::map<SessionKey, std::deque<LateKeyEvent>>::iterator oldestSession();
  static std::vector<LateKeyEvent> inArrivalOrder(std::vector<LateKeyEvent> events);

  size_t capacity_;
  size_t size_ = 0;
  uint64_t nextSeq_ = 0;
  std::map<SessionKey, std::deque<LateKeyEvent>> sessions_;
};

}  // namespace shell::matrix
