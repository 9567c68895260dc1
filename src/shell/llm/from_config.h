// Building a completion function from one provider section of an agent's configuration.
#pragma once

#include "config/llm_config.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/llm/completion.h"

namespace shell::llm {

// Chooses the provider by cfg.provider (exact, case-sensitive): "openai", "ollama",
// "anthropic", "claude-code"; anything else fails with "unknown LLM provider: <name>".
// log is the agent's logger tagged component=llm. The section's model, max_tokens and
// temperature are not used here: callers put them into each request.
core::Result<pkg::llm::CompleteFunc> FromConfig(const config::LLMProviderCfg& cfg,
                                                core::Logger log);

}  // namespace shell::llm
