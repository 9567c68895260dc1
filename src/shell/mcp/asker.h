// The person a tool call may ask: whose message started the model turn that makes the
// call, and where. The agent's pipeline sets it on the turn's thread; a call records it when
// it starts, so a server's question during the call goes to that person.
#pragma once

#include <string>
#include <utility>

namespace shell::mcp {

struct Asker {
  std::string room;
  std::string thread;  // the thread the turn answers in, "" for none
  std::string event;   // the message that started the turn
  std::string sender;

  bool Empty() const { return room.empty() || sender.empty(); }
};

// Sets the asker of the calls made on this thread while it lives. Turns without a person in
// the room (scheduled, orchestrated) set none.
class AskerScope {
 public:
  explicit AskerScope(Asker asker) : previous_(std::move(current())) { current() = std::move(asker); }
  ~AskerScope() { current() = std::move(previous_); }
  AskerScope(const AskerScope&) = delete;
  AskerScope& operator=(const AskerScope&) = delete;

  // Empty outside a scope.
  static Asker Current() { return current(); }

 private:
  static Asker& current() {
    thread_local Asker asker;
    return asker;
  }
  Asker previous_;
};

}  // namespace shell::mcp
