// Server-sent events read line by line: "event:" and "data:" fields, a blank line ends an
// event; comments (":") and other fields are skipped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell::mcp {

class SSEParser {
 public:
  // Called with each complete event: its type ("message" when none was named) and its data
  // (several data lines joined with "\n").
  using EventFunc = std::function<bool(const std::string& event, const std::string& data)>;

  explicit SSEParser(EventFunc onEvent) : onEvent_(std::move(onEvent)) {}
  // Feeds one line without its line ending; returns false when the callback asked to stop.
  bool Line(std::string_view line);
  // Ends the stream: an event not yet closed by a blank line is delivered.
  bool Finish();

 private:
  EventFunc onEvent_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace shell::mcp
