// What one run of Client::Sync remembers between batches (internal to the sync files).
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>

#include "shell/matrix/client.h"
#include "shell/matrix/late_keys.h"

namespace shell::matrix {

// Recently delivered event ids (bounded, oldest forgotten first), and the encrypted events
// waiting for their room keys (their holds go with the run: a stop leaves them for the next).
struct Client::SyncState {
  explicit SyncState(size_t cap, size_t lateKeyCapacity = kLateKeyCapacity)
      : capacity(std::max<size_t>(cap, 1)), lateKeys(lateKeyCapacity) {}
  // True when the id was delivered before; records it otherwise.
  bool Repeated(const std::string& id) {
    if (seen.contains(id)) return true;
    seen.insert(id);
    order.push_back(id);
    if (order.size() > capacity) {
      seen.erase(order.front());
      order.pop_front();
    }
    return false;
  }
  size_t capacity;
  std::string since;  // the position the sync being processed started from
  std::unordered_set<std::string> seen;
  std::deque<std::string> order;
  LateKeyQueue lateKeys;
};

}  // namespace shell::matrix
