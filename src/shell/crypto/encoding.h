// Small encodings of the crypto engine: hexadecimal text, constant-time comparison, and the
// text a Matrix signature covers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace shell::crypto {

std::string HexEncode(std::string_view bytes);
// Upper or lower case; fails for an odd length or a non-hexadecimal character (the error
// names the position, never the text, which may be a secret).
core::Result<std::string> HexDecode(std::string_view text);

// Compares two byte strings in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The canonical JSON of a signed object without its "signatures" and "unsigned" members.
core::Result<std::string> SignableJSON(const nlohmann::json& object);

}  // namespace shell::crypto
