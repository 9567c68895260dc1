#include "tools/json_text.h"

#include <string>

namespace tools {

core::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; readers
    // only need the part after it.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return core::Fail(std::string(what), core::ErrorKind::InvalidArgument);
  }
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
