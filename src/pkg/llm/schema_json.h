// The JSON side of ToolSpec::InputSchema, for providers that build request bodies.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/llm/tool_spec.h"

namespace pkg::llm {

// The tool's schema as a JSON object; the empty object when the text is empty, not valid
// JSON or not an object.
nlohmann::json InputSchemaObject(const ToolSpec& tool);

}  // namespace pkg::llm
