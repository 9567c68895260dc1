// Fixed texts and small helpers of the conversation loop (Agent::runLLM and the windows).
#pragma once

#include <string>
#include <string_view>

namespace devagents {

// The loop's answer when the model still asks for tools after the last allowed call.
inline constexpr char kMaxIterationsReply[] =
    "I've reached the maximum number of tool iterations. Here's what I found so far.";

// The chat notice sent before a permitted tool runs: "🔨 name" as the plain body and
// "🔨 <em>name</em>" as the HTML body, sent as they are (Markdown would turn the tags into
// omitted raw HTML).
struct ToolNotice {
  std::string plain;
  std::string html;
};
ToolNotice toolNotice(std::string_view toolName);

// dir joined with name the way the configuration's relative files are resolved: an
// absolute name is still taken below dir, and "." / ".." segments are cleaned.
std::string joinConfigPath(std::string_view dir, std::string_view name);

}  // namespace devagents
