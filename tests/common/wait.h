// Bounded polling for tests that watch another thread's work.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// Polls pred every few milliseconds; true once it held within the timeout.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testutil
