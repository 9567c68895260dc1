// The tools of a connected MCP server as ordinary tools of the registry.
#pragma once

#include <string>
#include <vector>

#include <memory>

#include "core/log.h"
#include "shell/mcp/client.h"
#include "shell/mcp/manager.h"
#include "config/agent_config.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::mcptools {

// Call limit of a converted tool when the server's entry sets none.
inline constexpr auto kDefaultCallTimeout = std::chrono::seconds(30);

// One Tool per server tool (only those named in filter when it is non-empty), named
// prefix + the server's name, calling the server by its own name with the timeout (30 s when
// zero). A result the server flags as an error reaches the model as a tool error. Logs
// "converted MCP tools" with server and count.
std::vector<Tool> FromMCPServer(std::shared_ptr<shell::mcp::Client> client, const std::string& prefix,
                                const std::vector<std::string>& filter, core::Duration timeout,
                                const core::Logger& logger);

// A server's input schema as parameters: only an object schema with properties gives any.
std::vector<Param> ConvertSchema(const std::string& schemaJSON);

// The text of a result: text items appended as they are, any other item as
// "[non-text content: <kind>]" and a line feed; "[ERROR] " in front of an error result.
std::string ExtractTextFromResult(const shell::mcp::CallResult* result);

// The catalogue's step: the tools of every connected server of manager that has an entry in
// servers, registered into reg ("registered MCP tools" with server and count); a connected
// server without an entry is warned about ("no config found for MCP server").
void RegisterMCPTools(Registry& reg, const shell::mcp::Manager* manager,
                      const std::vector<config::MCPServerCfg>& servers, const core::Logger& logger);

}  // namespace tools::mcptools
