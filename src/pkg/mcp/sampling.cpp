/*
 * Translates between the JSON of a sampling request and the completion types of the language
 * model, in both directions. The request side validates the messages and fails on the first bad
 * one, so no partly filled request gets out; the response side wraps the answer as a single text
 * item. The two share no state, and the model call between them is left to the caller.
 */
#include "pkg/mcp/sampling.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pkg::mcp {

namespace {

using json = nlohmann::json;

// Other kinds leave a visible marker in the text, such as "[non-text content: image]". An item
// that is not an object adds nothing.
std::string contentText(const json& item) {
  if (!item.is_object()) return "";
  const std::string type = item.value("type", "");
  if (type == "text" && item.contains("text") && item["text"].is_string()) return item["text"].get<std::string>();
  return "[non-text content: " + (type.empty() ? std::string("unknown") : type) + "]";
}

}  // namespace

core::Result<llm::CompletionRequest> SamplingRequest(const std::string& paramsJSON, int maxTokensCap) {
  const json params = json::parse(paramsJSON, nullptr, false);
  if (!params.is_object() || !params.contains("messages") || !params["messages"].is_array() ||
      params["messages"].empty()) {
    return core::Fail("sampling: the request has no messages", core::ErrorKind::InvalidArgument);
  }
  llm::CompletionRequest req;
  for (const auto& m : params["messages"]) {
    // A message that is not an object gets an empty role and is refused by the check below.
    const std::string role = m.is_object() ? m.value("role", "") : "";
    if (role != llm::RoleUser && role != llm::RoleAssistant) {
      return core::Fail("sampling: a message's role must be user or assistant", core::ErrorKind::InvalidArgument);
    }
    std::string text;
    // Missing content becomes null, which contentText turns into an empty text.
    const json content = m.contains("content") ? m["content"] : json();
    if (content.is_array()) {
      // Items are joined with no separator: "ab" and "cd" become "abcd".
      for (const auto& item : content) text += contentText(item);
    } else {
      text = contentText(content);
    }
    req.Messages.push_back({role, text, "", {}});
  }
  if (params.contains("systemPrompt") && params["systemPrompt"].is_string()) {
    req.SystemPrompt = params["systemPrompt"].get<std::string>();
  }
  if (params.contains("temperature") && params["temperature"].is_number()) {
    req.Temperature = params["temperature"].get<double>();
  }
  // The cap stands unless a positive integer was asked for. With a cap of 4096, 100 gives 100,
  // while 0 or a negative number gives 4096. The minimum is taken in 64 bits before the cast, so
  // 5000000000 also gives 4096 and does not overflow int.
  req.MaxTokens = maxTokensCap;
  if (params.contains("maxTokens") && params["maxTokens"].is_number_integer() && params["maxTokens"].get<int64_t>() > 0) {
    req.MaxTokens = static_cast<int>(std::min<int64_t>(params["maxTokens"].get<int64_t>(), maxTokensCap));
  }
  return req;
}

std::string SamplingResult(const llm::CompletionResponse& response, const std::string& model) {
  const std::string& f = response.FinishReason;
  // Several spellings of the same finish reason are accepted; any other reason is reported as
  // "endTurn".
  const bool atLimit = f == "length" || f == "max_tokens" || f == "maxTokens";
  json result = {{"role", "assistant"},
                 {"content", {{"type", "text"}, {"text", response.Content}}},
                 {"model", model},
                 {"stopReason", atLimit ? "maxTokens" : "endTurn"}};
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pkg::mcp
