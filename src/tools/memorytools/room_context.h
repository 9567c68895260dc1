// The room an agent is handling right now, shared by that agent's tools.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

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

// The conversation of the model turn running on this thread: the thread root inside a
// thread, else the room. The conversation loop sets it around each tool call, so a tool
// acts on its own turn's conversation even while another message of the agent (in another
// room or thread) has changed the shared RoomContext meanwhile. Empty outside a turn.
class TurnConversation {
 public:
  explicit TurnConversation(std::string key) : previous_(std::move(current())) {
    current() = std::move(key);
  }
  ~TurnConversation() { current() = std::move(previous_); }
  TurnConversation(const TurnConversation&) = delete;
  TurnConversation& operator=(const TurnConversation&) = delete;

  static std::string Current() { return current(); }

 private:
  static std::string& current() {
    thread_local std::string key;
    return key;
  }
  std::string previous_;
};

}  // namespace tools::memorytools
