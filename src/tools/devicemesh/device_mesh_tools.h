// Device-mesh tool specs as tools of the registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/devicemesh/registry.h"
#include "tools/tool.h"

namespace tools::devicemesh {

// A device-mesh tool definition as a model tool of the same name ("fs.read"); its
// description names the capability and whether approval is required; parameters are the
// schema's properties in name order. The call goes through the registry (validation, mapping, dispatch).
Tool AdaptTool(std::shared_ptr<pkg::devicemesh::ToolRegistry> registry,
               const pkg::devicemesh::ToolSpec& spec);
// AdaptTool for every spec in name order; empty for a null registry.
std::vector<Tool> ToolsForLLM(std::shared_ptr<pkg::devicemesh::ToolRegistry> registry);
// A value as tool output: a text as it is, null as "", anything else as JSON (keys sorted).
std::string FormatToolResult(const nlohmann::json& value);

}  // namespace tools::devicemesh
