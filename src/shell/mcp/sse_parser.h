// Server-sent events read line by line: "event:", "data:", "id:" and "retry:" fields, a blank
// line ends an event; comments (":") and other fields are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell::mcp {

struct SSEEvent {
  std::string type;  // "message" when none was named
  std::string data;  // several data lines joined with "\n"
  // The stream's last event id as of this event (an "id:" field stays in force for the
  // events after it); empty when none was given yet.
  std::string id;
};

class SSEParser {
 public:
  // Called with each complete event; returns false to stop reading.
  using EventFunc = std::function<bool(const SSEEvent& event)>;

  explicit SSEParser(EventFunc onEvent) : onEvent_(std::move(onEvent)) {}
  // Feeds one line without its line ending; returns false when the callback asked to stop.
  bool Line(std::string_view line);
  // Ends the stream: an event not yet closed by a blank line is delivered.
  bool Finish();

  // The last event id seen, even on an event without data (a server primes a stream that
  // way so that it can be resumed); empty when none.
  const std::string& LastEventID() const { return lastID_; }
  // The reconnection delay the server asked for in its last "retry:" field, if any.
  std::optional<std::chrono::milliseconds> Retry() const { return retry_; }

 private:
  EventFunc onEvent_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  std::string lastID_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace shell::mcp
