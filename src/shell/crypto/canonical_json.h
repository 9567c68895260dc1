// Canonical JSON as Matrix signs it, and the unpadded base64 Matrix uses for keys and
// signatures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace shell::crypto {

// Object keys sorted by code point, no insignificant white space, UTF-8 kept as is,
// only the escapes JSON requires. Numbers must be integers: a fraction fails.
core::Result<std::string> CanonicalJSON(const nlohmann::json& value);

// Standard alphabet, without '=' padding.
std::string EncodeBase64(std::string_view bytes);
// Same, with '=' padding (secret storage fields are written this way by most clients).
std::string EncodeBase64Padded(std::string_view bytes);
// Accepts the standard and the URL-safe alphabet, padded or not; anything else fails.
core::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace shell::crypto
