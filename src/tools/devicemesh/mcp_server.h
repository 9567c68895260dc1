// The device-mesh tools served over MCP on standard input and output (one JSON-RPC message
// per line): what the devicemesh-mcp program runs for the Claude Code program.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "pkg/devicemesh/registry.h"

namespace tools::devicemesh {

struct MCPServerOptions {
  std::string serverName = "devicemesh";
  std::string version = "1.0.0";
  // Appends one line per request handled when set (never the arguments' values).
  std::ostream* debugLog = nullptr;
};

// Serves until in ends. Tools keep their plain names ("fs.read"); a failed call is a result
// with isError set and the error's text; a call of a tool the server does not offer (or
// without a name) is the JSON-RPC error -32602.
void ServeMCP(std::istream& in, std::ostream& out,
              std::shared_ptr<pkg::devicemesh::ToolRegistry> registry, const MCPServerOptions& opts);

}  // namespace tools::devicemesh
