// One security-relevant event of an agent, and its two written forms.
#pragma once

#include <chrono>
#include <string>

namespace shell::audit {

// Event types the agent emits.
inline constexpr char EventMessageReceived[] = "message_received";
inline constexpr char EventCommandExec[] = "command_exec";
inline constexpr char EventLLMRequest[] = "llm_request";
inline constexpr char EventLLMError[] = "llm_error";
inline constexpr char EventToolExec[] = "tool_exec";

struct Event {
  // The zero value means "now" when emitted.
  std::chrono::system_clock::time_point Time;
  std::string AgentID;
  std::string EventType;
  std::string SenderID;  // optional
  std::string RoomID;    // optional
  std::string Detail;    // optional
};

// One JSON object without the line break, keys in the order time, agent_id, event_type,
// sender_id, room_id, detail; the last three are left out when empty. The time is RFC 3339
// in UTC with up to nine fraction digits. Strings are escaped as Go's encoding/json does
// (HTML characters included, invalid UTF-8 as U+FFFD).
std::string EncodeJSON(const Event& e);

// "**[audit]** `<type>` | agent=<id> sender=<sender> room=<room> | <detail>".
std::string RoomText(const Event& e);

}  // namespace shell::audit
