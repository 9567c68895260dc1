// The provider-neutral completion interface: every model call is one CompleteFunc call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pkg/llm/message.h"
#include "pkg/llm/tool_spec.h"

namespace pkg::llm {

struct TokenUsage {
  int InputTokens = 0;
  int OutputTokens = 0;
  int TotalTokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// Kinds of progress events; kept as text like Role.
using StreamEventKind = std::string;
inline constexpr char StreamEventInit[] = "init";
inline constexpr char StreamEventText[] = "text";
inline constexpr char StreamEventToolUse[] = "tool_use";
inline constexpr char StreamEventToolResult[] = "tool_result";
inline constexpr char StreamEventResult[] = "result";

struct StreamEvent {
  StreamEventKind Kind;
  std::string ToolName;
  std::string ToolInput;  // already shortened for display
  std::string Content;
  bool IsError = false;
  std::optional<core::Error> Error;
};

// Progress callback, called synchronously on the provider's reading thread.
using StreamFunc = std::function<void(const StreamEvent&)>;

struct CompletionRequest {
  std::string Model;
  std::vector<Message> Messages;  // the conversation without the system prompt
  std::vector<ToolSpec> Tools;    // empty: no tools offered
  int MaxTokens = 0;              // 0: provider default
  double Temperature = 0;         // 0: provider default
  bool Stream = false;            // carried along; streaming is asked for by StreamFunc
  std::string SystemPrompt;
  ::pkg::llm::StreamFunc StreamFunc;  // may be empty
};

struct CompletionResponse {
  std::string Content;
  std::vector<ToolCall> ToolCalls;  // non-empty: run these tools before the model answers
  TokenUsage Usage;
  std::string FinishReason;  // exactly as the provider reports it
};

// Safe to call from several threads at once; providers keep no state between calls.
using CompleteFunc =
    std::function<core::Result<CompletionResponse>(const core::Context&, const CompletionRequest&)>;

}  // namespace pkg::llm
