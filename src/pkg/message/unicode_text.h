// Unicode text operations on UTF-8 byte strings, with Go's treatment of invalid input:
// a byte that does not start a valid sequence decodes as U+FFFD with width one, so no
// input is rejected and every byte is looked at exactly once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::message {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed: 1..4, never 0 on non-empty input
};

// Decodes the code point starting at s[pos] (pos < s.size()). Invalid, overlong, surrogate
// and truncated sequences give {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Unicode White_Space plus NEL: the set that separates fields.
bool IsSpace(char32_t r);

// Simple (one-to-one) lower-case mapping; code points without one map to themselves.
char32_t ToLowerRune(char32_t r);

// Lower-cases every code point; invalid bytes come out as U+FFFD.
std::string ToLower(std::string_view s);

// Splits at runs of white space and drops empty pieces. The pieces are views into s and
// keep their bytes unchanged (invalid bytes included).
std::vector<std::string_view> Fields(std::string_view s);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace pkg::message
