// The room an agent is handling right now, shared by that agent's tools.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

namespace tools::memorytools {

// One per agent. The pipeline sets it when it starts handling a message (and task handling
// when it starts a task); tools read it to act on "the current room".
class RoomContext {
 public:
  void Set(std::string roomID) {
    std::unique_lock lock(mu_);
    room_ = std::move(roomID);
  }
  // Empty before the first message.
  std::string Get() const {
    std::shared_lock lock(mu_);
    return room_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string room_;
};

}  // namespace tools::memorytools
