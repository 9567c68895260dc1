#include "shell/llm/from_config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/redact.h"

#include "shell/llm/anthropic_complete.h"
#include "shell/llm/claude_code.h"
#include "shell/llm/openai_complete.h"

namespace shell::llm {

namespace {

// Ollama's key variable is fixed; the section's api_key_env is not consulted for it.
constexpr char kOllamaAPIKeyEnv[] = "OLLAMA_API_KEY";

// The key never reaches a log line, whatever field it ends up in.
void registerKey(const std::string& env) {
  const char* key = env.empty() ? nullptr : std::getenv(env.c_str());
  if (key != nullptr) core::RegisterSecret(key);
}

}  // namespace

core::Result<pkg::llm::CompleteFunc> FromConfig(const config::LLMProviderCfg& cfg,
                                                core::Logger log) {
  log.Info("llm_provider_init", {{"provider", cfg.provider}, {"model", cfg.model}});
  registerKey(cfg.provider == "ollama" ? kOllamaAPIKeyEnv : cfg.api_key_env);
  if (cfg.provider == "ollama") {
    return NewOpenAIComplete(kOllamaAPIKeyEnv,
                             cfg.base_url.empty() ? kOllamaDefaultBaseURL : cfg.base_url, log);
  }
  if (cfg.provider == "openai") {
    return NewOpenAIComplete(cfg.api_key_env, cfg.base_url, log);
  }
  if (cfg.provider == "anthropic") {
    return NewAnthropicComplete(cfg.api_key_env, cfg.base_url, log);
  }
  if (cfg.provider == "claude-code") {
    return NewClaudeCodeComplete(cfg.claude_code, log);
  }
  return core::Fail(fmt::format("unknown LLM provider: {}", cfg.provider));
}

}  // namespace shell::llm
