// The Claude Code tool bridge: an agent whose model is the Claude Code program and which has
// a device mesh gets the device-mesh tools inside that program over MCP. Before the agent is
// built (on every build, reloads included) an MCP configuration file is written that makes
// the program start devicemesh-mcp, and llm.primary.claude_code is pointed at it.
#pragma once

#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/error.h"
#include "core/log.h"

namespace devagents {

struct MCPBridgeResult {
  std::string ConfigPath;
  std::string ServerName;
  std::vector<std::string> ToolNames;  // as the Claude Code program calls them
  std::string BinaryPath;
  std::string DeviceAgentURL;
};

// Changes cfg in place when it applies the bridge (returns true); never fails the agent.
bool ApplyMCPBridge(config::AgentConfig& cfg, const core::Logger& logger, MCPBridgeResult* out = nullptr);

// The launcher's step for every agent configuration it is about to build: ApplyMCPBridge,
// logging "device_mesh MCP bridge wired" when it applied.
void ApplyMCPBridgeBeforeBuild(config::AgentConfig& cfg, const core::Logger& logger);

core::Result<std::string> ResolveDevicemeshMCPBinary();
std::string ResolveDeviceAgentURL(const config::DeviceMeshConfig& dm);
core::Result<std::vector<std::string>> ResolveBridgedToolNames(const config::DeviceMeshConfig* dm);
// "mcp__<server>__<tool>" for each name, sorted. The Claude Code program offers a server's
// tools to the model under names of letters, digits, '_' and '-' only, so any other
// character of a tool name becomes '_' here, as the program names it: fs.read is
// mcp__devicemesh__fs_read. Checked against the real program (the bridge's end-to-end test):
// with the dotted name in --allowedTools it refuses the call.
std::vector<std::string> BuildClaudeAllowedToolNames(const std::string& serverName,
                                                     const std::vector<std::string>& names);
// The directory the bridge's files go in: private to this user (0700, owned by it, not a
// link), under the system's temporary directory.
core::Result<std::string> BridgeDir();
core::Result<std::string> WriteMCPConfig(const std::string& agentID, const std::string& serverName,
                                         const std::string& binPath, const std::string& deviceAgentURL,
                                         const std::string& mode,
                                         const std::vector<std::string>& toolNames);

}  // namespace devagents
