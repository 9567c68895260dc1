// The local file tools: read_file, list_directory, write_file, append_file and delete_file,
// confined to the directories of tools.file_ops.allowed_paths. Every call opens what it
// touches by walking down from the allowed directory without following links, so the check
// holds for the file actually read, written, created or removed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/log.h"
#include "tools/read_cap.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::file {

using tools::kMaxReadBytes;  // read_file's output limit (tools/read_cap.h)
inline constexpr size_t kMaxWriteBytes = 1 << 20;
inline constexpr size_t kMaxAppendTotal = 10 << 20;
inline constexpr size_t kMaxListEntries = 500;

Tool NewReadFile(const config::FileOpsToolCfg& cfg);
Tool NewListDirectory(const config::FileOpsToolCfg& cfg);
Tool NewWriteFile(const config::FileOpsToolCfg& cfg);
Tool NewAppendFile(const config::FileOpsToolCfg& cfg);
Tool NewDeleteFile(const config::FileOpsToolCfg& cfg);

// The file family's catalogue step: the reading tools, and the writing ones unless
// read_only. Returns the tools in registration order.
std::vector<Tool> FileTools(const config::FileOpsToolCfg& cfg);

// The catalogue step of the family: when tools.file_ops.enabled, registers FileTools and
// logs "registered file tools".
void RegisterFileTools(Registry& registry, const config::AgentConfig& cfg,
                       const core::Logger& logger);

// True only when key is present and a JSON boolean true.
bool getBool(const Args& args, const char* key);

}  // namespace tools::file
