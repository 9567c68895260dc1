/*
 * Renders an audit event as a JSON object or as a Markdown line. The JSON is assembled by hand
 * through appendString and appendField, which fixes the key order.
 */
#include "shell/audit/event.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/json_string.h"

namespace shell::audit {

namespace {

void appendString(std::string& out, std::string_view s) {
  core::AppendJSONString(out, s, core::HTMLEscape::On);
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  // The comma comes first, so a member must already be there. EncodeJSON opens with the time for
  // that reason, and optional fields can then drop out freely.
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

// Empty fields keep their label here, as in "sender= room=".
std::string RoomText(const Event& e) {
  return fmt::format("**[audit]** `{}` | agent={} sender={} room={} | {}", e.EventType,
                     e.AgentID, e.SenderID, e.RoomID, e.Detail);
}

}  // namespace shell::audit
