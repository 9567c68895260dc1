// The Anthropic Messages API provider: one POST <base>/messages per call, no streaming.
#pragma once

#include <string>

#include "core/log.h"
#include "pkg/llm/completion.h"

namespace shell::llm {

// The public Anthropic API, used when a provider section names no base_url.
inline constexpr char kAnthropicDefaultBaseURL[] = "https://api.anthropic.com/v1";
inline constexpr char kAnthropicVersion[] = "2023-06-01";
// max_tokens sent when the request leaves it at 0: the API requires a positive value.
inline constexpr int kAnthropicDefaultMaxTokens = 4096;

// A CompleteFunc speaking the Messages API at baseURL (empty: the public API). The key is
// read from the variable apiKeyEnv on every call; unset or empty fails the call with
// "env var <name> is not set" before anything is sent. The key never appears in a log line
// or an error text, also when the API echoes it back. The Context alone bounds the call.
// Consecutive tool results travel together in one user message, as the API requires.
pkg::llm::CompleteFunc NewAnthropicComplete(std::string apiKeyEnv, std::string baseURL,
                                            core::Logger log);

}  // namespace shell::llm
