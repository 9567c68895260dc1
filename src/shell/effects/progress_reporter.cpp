/*
 * Maps stream events to chat text and keeps one message current with it. The callback from
 * StreamFunc leads to handleEvent, which builds the text, and on to updateMessage, which sends
 * while eventID_ is empty and edits once it is set. Finalize edits that same message directly,
 * past the interval test. The mutex is held across each send and edit, so two concurrent events
 * cannot both send a first message.
 */
#include "shell/effects/progress_reporter.h"

#include "shell/effects/progress_format.h"

namespace shell::effects {

ProgressReporter::ProgressReporter(shell::matrix::MatrixSender& sender, std::string roomID,
                                   core::Logger logger, ProgressReporterOptions options)
    : sender_(&sender),
      roomID_(std::move(roomID)),
      logger_(std::move(logger)),
      clock_(std::move(options.now)),
      minInterval_(options.minInterval) {}

std::shared_ptr<ProgressReporter> NewProgressReporter(shell::matrix::MatrixSender& sender,
                                                      std::string roomID, core::Logger logger,
                                                      ProgressReporterOptions options) {
  return std::make_shared<ProgressReporter>(sender, std::move(roomID), std::move(logger),
                                            std::move(options));
}

core::Clock::time_point ProgressReporter::now() const {
  return clock_ ? clock_() : core::Clock::now();
}

pkg::llm::StreamFunc ProgressReporter::StreamFunc() {
  // shared_from_this throws unless a shared_ptr already owns the object, so create reporters
  // through NewProgressReporter.
  return
      [self = shared_from_this()](const pkg::llm::StreamEvent& event) { self->handleEvent(event); };
}

void ProgressReporter::handleEvent(const pkg::llm::StreamEvent& event) {
  std::string text;
  if (event.Kind == pkg::llm::StreamEventInit) {
    text = "\u2699\uFE0F *Procesando...*";
  } else if (event.Kind == pkg::llm::StreamEventToolUse) {
    int step;
    {
      // The lock ends before updateMessage takes the same non-recursive mutex. Steps count even
      // when their edit is dropped, so the chat may go from step 1 to step 3.
      std::lock_guard lock(mu_);
      step = ++step_;
    }
    text = formatToolEvent(step, event.ToolName, event.ToolInput);
  }
  if (!text.empty()) updateMessage(text);
}

void ProgressReporter::updateMessage(const std::string& markdown) {
  std::lock_guard lock(mu_);
  // Sends and edits use a fresh context: progress still goes out when the model call's
  // context has ended.
  core::Context ctx = core::Context::Background();
  if (!eventID_.empty()) {
    // With a one-second interval and an edit at 10.0 s, an event at 10.4 s is dropped and one at
    // 11.0 s goes out.
    if (now() - lastEdit_ < minInterval_) return;  // dropped, not queued
    if (auto st = sender_->EditMessage(ctx, roomID_, eventID_, markdown); !st) {
      logger_.Warn("progress_reporter: failed to edit message", {{"err", st.error()}});
      return;
    }
    lastEdit_ = now();
    return;
  }
  auto id = sender_->SendMarkdownGetID(ctx, roomID_, markdown);
  // eventID_ stays empty on failure, so the next event tries a first send again.
  if (!id) {
    logger_.Warn("progress_reporter: failed to send initial message", {{"err", id.error()}});
    return;
  }
  eventID_ = *id;
  lastEdit_ = now();
}

void ProgressReporter::Finalize(const std::string& finalMarkdown) {
  std::lock_guard lock(mu_);
  if (eventID_.empty() || finalMarkdown.empty()) return;
  auto st = sender_->EditMessage(core::Context::Background(), roomID_, eventID_, finalMarkdown);
  if (!st) logger_.Warn("progress_reporter: failed to finalize message", {{"err", st.error()}});
}

std::string ProgressReporter::EventID() const {
  std::lock_guard lock(mu_);
  return eventID_;
}

}  // namespace shell::effects
