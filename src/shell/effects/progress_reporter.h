// Live progress of a long model call in the chat: one message that is sent at the first
// event and then edited (at most once per minInterval) as the provider reports tool steps,
// with a final mark at the end. Failures are logged and never reach the model call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/signal.h"
#include "pkg/llm/completion.h"
#include "shell/matrix/sender.h"

namespace shell::effects {

struct ProgressReporterOptions {
  core::Duration minInterval = std::chrono::seconds(1);  // least time between two edits
  std::function<core::Clock::time_point()> now;          // empty: the steady clock
};

class ProgressReporter : public std::enable_shared_from_this<ProgressReporter> {
 public:
  // The callback to put into the completion request. It keeps the reporter alive, so a
  // provider may hold it past the call.
  pkg::llm::StreamFunc StreamFunc();
  // Edits the progress message to finalMarkdown whatever the interval; nothing when no
  // message was sent or the text is empty.
  void Finalize(const std::string& finalMarkdown);
  // The progress message's event id; empty before one was sent.
  std::string EventID() const;

  // Handles one progress event (what StreamFunc calls).
  void handleEvent(const pkg::llm::StreamEvent& event);

  ProgressReporter(shell::matrix::MatrixSender& sender, std::string roomID, core::Logger logger,
                   ProgressReporterOptions options);

 private:
  void updateMessage(const std::string& markdown);
  core::Clock::time_point now() const;

  shell::matrix::MatrixSender* sender_;  // not owned; outlives the reporter
  std::string roomID_;
  core::Logger logger_;
  std::function<core::Clock::time_point()> clock_;
  mutable std::mutex mu_;  // guards the fields below; held across a send or an edit
  std::string eventID_;
  core::Clock::time_point lastEdit_{};
  core::Duration minInterval_;
  int step_ = 0;
};

// sender must outlive the reporter.
std::shared_ptr<ProgressReporter> NewProgressReporter(shell::matrix::MatrixSender& sender,
                                                      std::string roomID, core::Logger logger,
                                                      ProgressReporterOptions options = {});

}  // namespace shell::effects
