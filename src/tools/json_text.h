// JSON decoding for tool code: library exceptions become error values with a short text.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tools {

// The parsed value, or an error with the decoder's message (e.g. "parse error at line 1,
// column 1: syntax error while parsing value - invalid literal; last read: 'h'"). Nesting
// deeper than core::kMaxJSONDepth fails; invalid UTF-8 becomes U+FFFD (core/json_read.h).
core::Result<nlohmann::json> ParseJSON(std::string_view text);

// The JSON type of v as a word: "object", "array", "string", "number", "boolean", "null".
const char* JSONTypeName(const nlohmann::json& v);

}  // namespace tools
