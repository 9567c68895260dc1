// Loading and validating configuration files. The loaders never log; each returns the record
// or an error naming the file, with the cause reachable through Error::Cause().
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "config/agent_config.h"
#include "config/keys.h"
#include "config/special_config.h"
#include "core/env.h"
#include "core/error.h"

namespace config {

// Reads path, expands $NAME / ${NAME} in the whole text (lookup: the process environment by
// default), parses the YAML and validates. Errors: "read config <path>: <cause>",
// "parse config <path>: <cause>", "invalid config <path>: <cause>". Sets ConfigDir.
// Every loader here adds the file's secret variable names to LoadedSecretEnvNames
// (config/secret_env.h) once it has parsed.
core::Result<AgentConfig> Load(const std::string& path,
                               const core::EnvLookup& lookup = core::GetEnv);

// An agent's or a special agent's file, told apart by a special.id in it: read, expanded
// and parsed once. Errors as for Load (a special file's validation as for LoadSpecial);
// the file's size is limited (core/small_file.h).
using AgentOrSpecial = std::variant<AgentConfig, SpecialConfig>;
core::Result<AgentOrSpecial> LoadAgentOrSpecial(const std::string& path,
                                                const core::EnvLookup& lookup = core::GetEnv);

// A light reader for listings: no expansion, and no validation beyond agent.id, which fails
// with the bare message "agent.id is required". ConfigDir stays empty.
core::Result<AgentConfig> LoadMeta(const std::string& path);

// Like Load for a special agent's file: "read special config <path>: <cause>",
// "parse special config <path>: <cause>", "invalid special config <path>: <cause>".
core::Result<SpecialConfig> LoadSpecial(const std::string& path,
                                        const core::EnvLookup& lookup = core::GetEnv);

// The key findings of the file as written (before expansion, so that lines match the file):
// keys the parser ignores and values outside the words a key accepts. Errors as for Load's
// read and parse steps.
core::Result<std::vector<KeyFinding>> CheckFileKeys(const std::string& path);

// First failing rule: "agent.id is required", "matrix.homeserver is required",
// "matrix.user_id is required"; a robot (agent.type "robot") is then valid; otherwise
// "llm.primary.provider is required".
core::Status Validate(const AgentConfig& cfg);
// "special.id is required", "special.type is required", "llm.primary.provider is required".
core::Status Validate(const SpecialConfig& cfg);

// The directory part of a path, cleaned like Go's filepath.Dir: "agents/a/config.yaml" ->
// "agents/a", "config.yaml" -> ".", "/config.yaml" -> "/".
std::string DirOf(std::string_view path);

}  // namespace config
