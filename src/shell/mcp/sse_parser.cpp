#include "shell/mcp/sse_parser.h"

namespace shell::mcp {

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
  }
  return true;
}

bool SSEParser::Finish() {
  bool more = true;
  if (hasData_) more = onEvent_(event_.empty() ? "message" : event_, data_);
  event_.clear();
  data_.clear();
  hasData_ = false;
  return more;
}

}  // namespace shell::mcp
