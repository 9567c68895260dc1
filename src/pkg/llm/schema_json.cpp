#include "pkg/llm/schema_json.h"

namespace pkg::llm {

nlohmann::json InputSchemaObject(const ToolSpec& tool) {
  // allow_exceptions=false: bad text yields a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(tool.InputSchema, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace pkg::llm
