// JSON string literals written by hand, for the hot paths that render records without a JSON
// library (log lines, audit lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Length of the valid UTF-8 sequence starting at p (n bytes available, n > 0), 0 when it is
// not one. Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t UTF8SequenceLength(const unsigned char* p, size_t n);

enum class HTMLEscape { Off, On };

// Appends s as a quoted JSON string with the escapes of Go's encoding/json: quotes,
// backslashes and control characters are escaped (\n \r \t, else \u00XX), invalid UTF-8
// becomes \ufffd, U+2028/U+2029 are escaped so the text stays valid JavaScript too, and with
// HTMLEscape::On also <, > and &.
void AppendJSONString(std::string& out, std::string_view s, HTMLEscape html = HTMLEscape::Off);

}  // namespace core
