// The questions an agent has put to people in its rooms and is waiting on. The listener
// offers every message here first: the asked person's next message in the room (a command
// aside) is the answer and goes nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "pkg/decision/message_context.h"

namespace devagents {

class OpenQuestions {
 public:
  // One question while it is open; closed when destroyed.
  class Question {
   public:
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;
    // The next reply; none when ctx ended first.
    std::optional<std::string> NextReply(const core::Context& ctx);

   private:
    friend class OpenQuestions;
    Question(OpenQuestions& owner, uint64_t id) : owner_(owner), id_(id) {}
    OpenQuestions& owner_;
    uint64_t id_;
  };

  // Replies a question keeps until they are read; more are dropped (still taken).
  static constexpr size_t kQueuedReplies = 8;

  // Opens a question to sender in room, asked in thread ("" for none): replies there or
  // outside any thread answer it. The registry must outlive the question.
  std::unique_ptr<Question> Open(const std::string& room, const std::string& thread,
                                 const std::string& sender);

  // Takes msg when it answers an open question (the oldest one it fits): true then. A
  // command (isCommand) answers none. Never waits.
  bool Take(const pkg::decision::MessageContext& msg, bool isCommand);

 private:
  struct Entry {
    std::string room, thread, sender;
    std::shared_ptr<core::Channel<std::string>> replies;
  };
  void close(uint64_t id);

  std::mutex mu_;
  std::map<uint64_t, Entry> open_;
  uint64_t next_ = 0;
};

}  // namespace devagents
