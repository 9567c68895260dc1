// One entry of a model conversation and the tool calls a model asks for.
#pragma once

#include <string>
#include <vector>

namespace pkg::llm {

// A role is kept as text: providers pass unknown roles through their own mapping.
using Role = std::string;
inline constexpr char RoleSystem[] = "system";
inline constexpr char RoleUser[] = "user";
inline constexpr char RoleAssistant[] = "assistant";
inline constexpr char RoleTool[] = "tool";

// One call requested by the model.
struct ToolCall {
  std::string ID;         // the provider's id; echoed back in the matching tool message
  std::string Name;       // tool name
  std::string Arguments;  // one JSON object as text, exactly as the model produced it

  bool operator==(const ToolCall&) const = default;
};

struct Message {
  ::pkg::llm::Role Role;
  std::string Content;              // for a tool message: the tool's output
  std::string ToolCallID;           // for a tool message: the call it answers
  std::vector<ToolCall> ToolCalls;  // for an assistant message: the calls requested

  bool operator==(const Message&) const = default;
};

}  // namespace pkg::llm
