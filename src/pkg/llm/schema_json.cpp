#include "pkg/llm/schema_json.h"

#include "core/json_read.h"

namespace pkg::llm {

nlohmann::json InputSchemaObject(const ToolSpec& tool) {
  // Schemas of outside tool servers are read like any outside JSON; bad text is no schema.
  auto parsed = core::ReadJSON(tool.InputSchema);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

}  // namespace pkg::llm
