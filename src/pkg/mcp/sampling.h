// sampling/createMessage of an MCP server answered by the agent's own model: the request
// turned into a completion request, the model's answer into the request's result.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/llm/completion.h"

namespace pkg::mcp {

// The completion request for params (the request's params as JSON text): the messages'
// text (other content kinds as "[non-text content: <type>]"), the system prompt, the
// temperature, and maxTokens cut to maxTokensCap (the cap when none is asked). No tools are
// offered. Fails (InvalidArgument) on params without messages or with a role other than
// user or assistant.
core::Result<llm::CompletionRequest> SamplingRequest(const std::string& paramsJSON, int maxTokensCap);

// The result of sampling/createMessage (JSON text) for the model's response: one text
// content, the model's name, and the stop reason ("endTurn", or "maxTokens" when the
// provider stopped at the limit).
std::string SamplingResult(const llm::CompletionResponse& response, const std::string& model);

}  // namespace pkg::mcp
