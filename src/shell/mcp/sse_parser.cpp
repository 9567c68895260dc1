#include "shell/mcp/sse_parser.h"

#include <algorithm>
#include <cctype>

namespace shell::mcp {

namespace {

// Longest reconnection delay taken from a server; a larger one is cut to this.
constexpr std::chrono::milliseconds kMaxRetry = std::chrono::minutes(10);

}  // namespace

bool SSEParser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return Finish();
  if (line.front() == ':') return true;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = std::string(value);
  } else if (field == "data") {
    if (hasData_) data_ += '\n';
    data_ += value;
    hasData_ = true;
  } else if (field == "id") {
    // An id with a NUL in it is ignored, as browsers do.
    if (value.find('\0') == std::string_view::npos) lastID_ = std::string(value);
  } else if (field == "retry") {
    // Only a whole number of milliseconds counts; anything else is ignored.
    if (!value.empty() && value.size() <= 12 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      retry_ = std::min(std::chrono::milliseconds(std::stoll(std::string(value))), kMaxRetry);
    }
  }
  return true;
}

bool SSEParser::Finish() {
  bool more = true;
  if (hasData_) more = onEvent_(SSEEvent{event_.empty() ? "message" : event_, data_, lastID_});
  event_.clear();
  data_.clear();
  hasData_ = false;
  return more;
}

}  // namespace shell::mcp
