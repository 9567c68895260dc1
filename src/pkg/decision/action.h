// What a rule asks the agent to do.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/raw_json.h"
#include "pkg/tools/specs.h"

namespace pkg::decision {

// The kind names what an action does; kinds other than the ones below reach the action
// runner and fail there.
using ActionKind = std::string;

inline constexpr std::string_view ActionReply = "reply";
inline constexpr std::string_view ActionLLM = "llm";
inline constexpr std::string_view ActionSSH = "ssh";
inline constexpr std::string_view ActionDeviceMesh = "device_mesh";

struct ReplyAction {
  std::string Content;    // Markdown
  std::string ThreadID;   // answer inside this thread
  std::string InReplyTo;  // event id answered
  std::string Reaction;
};

struct LLMAction {
  std::string ContextKey;
  std::vector<std::string> ExtraTools;
};

struct DelegateAction {
  std::string TargetAgentID;
  std::string Task;
  std::map<std::string, std::string> Context;
};

struct DeviceMeshAction {
  std::string Tool;
  tools::RawJSONObject Input;
  std::string ResultKey;
};

// Only the action record that belongs to Kind is read; the others stay empty.
struct Action {
  ActionKind Kind;
  std::optional<ReplyAction> Reply;
  std::optional<tools::SSHCommandSpec> SSH;
  std::optional<tools::HTTPCallSpec> HTTP;
  std::optional<tools::ScriptSpec> Script;
  std::optional<tools::FileOpsSpec> FileOps;
  std::optional<tools::MCPCallSpec> MCP;
  std::optional<LLMAction> LLM;
  std::optional<DelegateAction> Delegate;
  std::optional<DeviceMeshAction> DeviceMesh;
};

}  // namespace pkg::decision
