// The `llm` section: model providers and the tool loop's settings. Shared by agent and
// special-agent files.
#pragma once

#include <string>
#include <vector>

#include "core/signal.h"  // core::Duration

namespace config {

// llm.<primary|fallback>.claude_code: settings of the Claude Code command-line provider.
struct ClaudeCodeCfg {
  std::string binary;
  core::Duration timeout{};
  bool disable_tools = false;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::string working_dir;
  std::string permission_mode;
  std::string model;
  std::string fallback_model;
  std::string session_id;
  std::vector<std::string> add_dirs;
  bool streaming = false;
  bool show_tool_progress = false;
  std::string mcp_config_path;
  std::string mcp_server_name;
};

// One model provider (llm.primary, llm.fallback). Values are kept as written; the provider
// factory applies its defaults (base URL, fallback inheriting the primary's model, ...).
struct LLMProviderCfg {
  std::string provider;  // "openai", "ollama", "anthropic", "claude-code"
  std::string model;
  std::string api_key_env;
  std::string base_url;
  int max_tokens = 0;
  double temperature = 0;
  ClaudeCodeCfg claude_code;
};

// llm.reasoning
struct ReasoningCfg {
  // Relative to the configuration's directory; its text replaces agent.description.
  std::string system_prompt_file;
  int context_window = 0;   // no effect
  int memory_messages = 0;  // no effect
};

// llm.tool_use
struct ToolUseCfg {
  bool enabled = false;
  int max_iterations = 0;  // as written; see MaxIterations()
  bool parallel_calls = false;  // no effect

  // Model calls per message in the tool loop: max_iterations, or 5 when it is below 1.
  int MaxIterations() const { return max_iterations < 1 ? 5 : max_iterations; }
};

// llm.rate_limit; accepted and kept, read by nothing.
struct LLMRateLimitCfg {
  int requests_per_minute = 0;
  int tokens_per_minute = 0;
  int concurrent_requests = 0;
};

struct LLMCfg {
  LLMProviderCfg primary;
  LLMProviderCfg fallback;  // used only when fallback.provider is set
  ReasoningCfg reasoning;
  ToolUseCfg tool_use;
  LLMRateLimitCfg rate_limit;
};

}  // namespace config
