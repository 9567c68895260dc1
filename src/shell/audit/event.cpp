#include "shell/audit/event.h"

#include <fmt/format.h>

#include "core/format.h"

namespace shell::audit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p, or 0 when it is not one.
size_t utf8Len(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    size_t len = utf8Len(p + i, n - i);
    if (len == 0) {
      out.append("\\ufffd");
      i++;
      continue;
    }
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  appendString(out, key);
  out.push_back(':');
  appendString(out, value);
}

}  // namespace

std::string EncodeJSON(const Event& e) {
  std::string out = "{\"time\":";
  appendString(out, core::FormatRFC3339Nano(e.Time, /*utc=*/true));
  appendField(out, "agent_id", e.AgentID);
  appendField(out, "event_type", e.EventType);
  if (!e.SenderID.empty()) appendField(out, "sender_id", e.SenderID);
  if (!e.RoomID.empty()) appendField(out, "room_id", e.RoomID);
  if (!e.Detail.empty()) appendField(out, "detail", e.Detail);
  out.push_back('}');
  return out;
}

std::string RoomText(const Event& e) {
  return fmt::format("**[audit]** `{}` | agent={} sender={} room={} | {}", e.EventType,
                     e.AgentID, e.SenderID, e.RoomID, e.Detail);
}

}  // namespace shell::audit
