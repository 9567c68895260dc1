// The OpenAI-compatible chat-completions provider (OpenAI, Ollama, any compatible server).
#pragma once

#include <string>

#include "core/log.h"
#include "pkg/llm/completion.h"

namespace shell::llm {

// Base URL of the public OpenAI API, used when a provider section names none.
inline constexpr char kOpenAIDefaultBaseURL[] = "https://api.openai.com/v1";
// The local machine's Ollama server, OpenAI-compatible endpoint.
inline constexpr char kOllamaDefaultBaseURL[] = "http://localhost:11434/v1";

// Environment variable holding the key sent when a provider's key variable is unset or
// empty; local servers that ignore keys then work without configuration.
inline constexpr char kPlaceholderAPIKeyEnv[] = "LAUNCHER_PLACEHOLDER_API_KEY";
inline constexpr char kDefaultPlaceholderAPIKey[] = "qubrit";

// The value of LAUNCHER_PLACEHOLDER_API_KEY, or "qubrit" when that is unset or empty.
std::string PlaceholderAPIKey();

// A CompleteFunc speaking POST <baseURL>/chat/completions. The key is read from the
// variable apiKeyEnv on every call (placeholder when unset or empty); an empty baseURL
// means the public OpenAI API. The call has no timeout of its own: the Context ends it.
pkg::llm::CompleteFunc NewOpenAIComplete(std::string apiKeyEnv, std::string baseURL,
                                         core::Logger log);

}  // namespace shell::llm
