/*
 * Turns the tools of a device-mesh registry into tools the model can call. ToolsForLLM adapts each
 * listed spec through AdaptTool, whose Exec forwards calls to the registry and renders the answer
 * with FormatToolResult.
 */
#include "tools/devicemesh/device_mesh_tools.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tools::devicemesh {

using json = nlohmann::json;

// Strings come back without JSON quotes, null as empty text and the rest as compact JSON, such as
// {"on":true}.
std::string FormatToolResult(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Tool AdaptTool(std::shared_ptr<pkg::devicemesh::ToolRegistry> registry,
               const pkg::devicemesh::ToolSpec& spec) {
  Tool t;
  t.Def.Name = spec.Name;
  t.Def.Description = spec.Description + fmt::format(" [device_mesh: {}]", spec.Capability);
  if (spec.RequiresApproval) t.Def.Description += " (approval required)";
  const json& schema = spec.InputSchema;
  // Without a properties object the tool is offered with no parameters.
  if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
    std::vector<std::string> required;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const auto& n : *r)
        if (n.is_string()) required.push_back(n.get<std::string>());
    }
    for (const auto& [name, prop] : schema["properties"].items()) {  // sorted by name
      // Type stays "string" unless the property names a non-empty one.
      Param p{name, "string", "", false};
      if (prop.is_object()) {
        if (auto ty = prop.find("type"); ty != prop.end() && ty->is_string() && !ty->get<std::string>().empty()) {
          p.Type = ty->get<std::string>();
        }
        if (auto d = prop.find("description"); d != prop.end() && d->is_string()) p.Description = *d;
      }
      p.Required = std::find(required.begin(), required.end(), name) != required.end();
      t.Def.Parameters.push_back(std::move(p));
    }
  }
  // Captures the shared pointer and a copy of the name, because the tool may outlive the spec
  // reference.
  t.Exec = [registry, name = spec.Name](const core::Context& ctx, const Args& args) -> Result {
    // Null arguments are sent as an empty object.
    auto v = registry->Call(ctx, name, args.is_null() ? json::object() : args);
    if (!v) return Result::Fail(v.error());
    return Result::Ok(FormatToolResult(*v));
  };
  return t;
}

std::vector<Tool> ToolsForLLM(std::shared_ptr<pkg::devicemesh::ToolRegistry> registry) {
  std::vector<Tool> out;
  // A null registry yields no tools.
  if (!registry) return out;
  for (const auto& spec : registry->List()) out.push_back(AdaptTool(registry, spec));
  return out;
}

}  // namespace tools::devicemesh
