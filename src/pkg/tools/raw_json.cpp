/*
 * Parses each member's text and dumps the assembled object, so the result is re-serialised JSON
 * rather than pasted text.
 */
#include "pkg/tools/raw_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace pkg::tools {

core::Result<std::string> MarshalRawJSONObject(const RawJSONObject& object) {
  try {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, text] : object) {
      // Without exceptions a bad text yields a discarded value, which lets the error name its
      // member.
      nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) {
        return core::Fail(fmt::format("invalid JSON value for member {}", core::Quote(key)),
                          core::ErrorKind::InvalidArgument);
      }
      out[key] = std::move(value);
    }
    // Replaces invalid UTF-8, possible in the unparsed keys, where dump would otherwise throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("marshal JSON object: {}", e.what()));
  }
}

}  // namespace pkg::tools
