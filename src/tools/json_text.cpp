#include "tools/json_text.h"

#include <string>

#include "core/json_read.h"

namespace tools {

core::Result<nlohmann::json> ParseJSON(std::string_view text) {
  // Tool arguments come from the model, answers from outside services: both get the
  // bounded, forgiving reader.
  return core::ReadJSON(text);
}

const char* JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::null: return "null";
    default: return "value";
  }
}

}  // namespace tools
