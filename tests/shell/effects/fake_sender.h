// A MatrixSender that records every call and can be told to fail some of them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/matrix/sender.h"

namespace shell::effects::testing {

// One recorded send. A field that the operation has no value for holds an empty string, so all
// operations share one shape and tests can compare calls field by field.
struct SentCall {
  std::string op;  // SendMarkdown, SendReplyMarkdown, SendThreadMarkdown, EditMessage, ...
  std::string room;
  std::string target;   // inReplyTo, thread root or edited event id
  std::string replyTo;  // inReplyTo of a thread reply
  std::string text;
};

// The overrides pack their arguments into a SentCall and leave it to record to store the call and
// choose the outcome. The mutex covers the stored calls, but a test writes failOp without it, so
// change failOp only between sends.
class FakeSender : public shell::matrix::MatrixSender {
 public:
  core::Status SendText(const core::Context&, const std::string& room,
                        const std::string& text) override {
    return record({"SendText", room, "", "", text});
  }
  core::Status SendMarkdown(const core::Context&, const std::string& room,
                            const std::string& markdown) override {
    return record({"SendMarkdown", room, "", "", markdown});
  }
  core::Result<std::string> SendMarkdownGetID(const core::Context&, const std::string& room,
                                              const std::string& markdown) override {
    auto st = record({"SendMarkdownGetID", room, "", "", markdown});
    if (!st) return core::Fail(st.error());
    // record has released the mutex by now; holding it across both steps would deadlock, as
    // std::mutex is not recursive. The number counts all recorded calls, failed ones included: one
    // failed send followed by a good one yields "$progress2".
    std::lock_guard lock(mu);
    return "$progress" + std::to_string(calls.size());
  }
  core::Status SendReplyMarkdown(const core::Context&, const std::string& room,
                                 const std::string& inReplyTo,
                                 const std::string& markdown) override {
    return record({"SendReplyMarkdown", room, inReplyTo, "", markdown});
  }
  core::Status SendThreadMarkdown(const core::Context&, const std::string& room,
                                  const std::string& threadRootID, const std::string& inReplyTo,
                                  const std::string& markdown) override {
    return record({"SendThreadMarkdown", room, threadRootID, inReplyTo, markdown});
  }
  core::Status EditMessage(const core::Context&, const std::string& room,
                           const std::string& originalEventID,
                           const std::string& markdown) override {
    return record({"EditMessage", room, originalEventID, "", markdown});
  }
  core::Status SendTyping(const core::Context&, const std::string& room, bool typing) override {
    return record({"SendTyping", room, "", "", typing ? "true" : "false"});
  }

  // Returns a copy, so a test can walk it without the lock and later sends don't change it.
  std::vector<SentCall> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Calls of these operations fail (still recorded) while failing is set.
  std::string failOp;

 private:
  core::Status record(SentCall call) {
    std::lock_guard lock(mu);
    // Compare before the push_back below, which moves call.op away. An empty failOp fails nothing.
    bool fail = !failOp.empty() && call.op == failOp;
    calls.push_back(std::move(call));
    if (fail) return core::Fail("M_FORBIDDEN: not allowed");
    return core::Ok();
  }
  std::mutex mu;
  std::vector<SentCall> calls;
};

}  // namespace shell::effects::testing
