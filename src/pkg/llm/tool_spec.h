// A tool offered to the model.
#pragma once

#include <string>

namespace pkg::llm {

// InputSchema is the JSON Schema of the arguments as serialised JSON text (one object).
// Text keeps JSON out of this widely included header; providers turn it into the object they
// send with InputSchemaObject (pkg/llm/schema_json.h). An empty or unparsable text stands
// for the empty object.
struct ToolSpec {
  std::string Name;
  std::string Description;
  std::string InputSchema;

  bool operator==(const ToolSpec&) const = default;
};

}  // namespace pkg::llm
