// Parameters of the effects an action can ask for: SSH commands, HTTP calls, scripts,
// file operations and MCP tool calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/tools/raw_json.h"

namespace pkg::tools {

struct SSHCommandSpec {
  std::string Target;   // a configured target name
  std::string Command;
  std::string Timeout;  // a duration text such as "30s"
};

struct HTTPCallSpec {
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string Timeout;
};

struct ScriptSpec {
  std::string Name;
  std::vector<std::string> Args;
  std::string Timeout;
};

struct FileOpsSpec {
  std::string Op;
  std::string Path;
};

struct MCPCallSpec {
  std::string ServerName;
  std::string ToolName;
  RawJSONObject Arguments;
};

}  // namespace pkg::tools
