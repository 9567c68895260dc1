// The Claude Code command-line provider: one `claude --print` child process per model call.
// The conversation goes in as text on standard input; the answer comes back as one JSON
// document (json mode) or as JSON lines turned into progress events (stream-json mode).
#pragma once

#include <string>
#include <vector>

#include "config/llm_config.h"
#include "core/log.h"
#include "pkg/llm/completion.h"

namespace shell::llm {

// Variables never passed to the program, besides every name in config::LoadedSecretEnvNames.
inline constexpr const char* kHiddenFromClaudeCode[] = {"ANTHROPIC_API_KEY", "AGENTS_API_KEY",
                                                        "OLLAMA_API_KEY"};

// Each call runs the program (cfg.binary, else `claude` from PATH; a relative path with a '/'
// is taken from the launcher's working directory when the provider is built) in a process
// group of its own, killed as a group when the call's context ends (timeout: cfg.timeout,
// else 5 min) and once the program has exited. Its environment is the launcher's without
// kHiddenFromClaudeCode and without every variable a loaded configuration names as a secret.
// With no working_dir configured every call runs in a fresh private directory that is
// removed when the call ends. Output over 16 MiB fails the call.
pkg::llm::CompleteFunc NewClaudeCodeComplete(const config::ClaudeCodeCfg& cfg, core::Logger log);

// The program's arguments, in order. stream selects stream-json with --verbose.
std::vector<std::string> BuildClaudeArgs(const config::ClaudeCodeCfg& cfg,
                                         const std::string& systemPrompt, bool stream);
// The conversation as text: "User: ", "Assistant: " and "Tool result: " turns, each followed
// by two line feeds; other roles are left out.
std::string FlattenMessages(const std::vector<pkg::llm::Message>& messages);
// A tool's input for display (a JSON text; "" when absent): its command or file_path member
// when it has one, cut to 97 bytes plus "..." when longer than 100 bytes.
std::string TruncateToolInput(const std::string& inputJSON);
// One stream-json line as a progress event; nullopt when it is not JSON.
std::optional<pkg::llm::StreamEvent> ParseStreamLine(const std::string& line);

}  // namespace shell::llm
