/*
 * Decodes UTF-8 one code point at a time and builds lower-casing, word splitting and blank
 * trimming on top of that. The text functions walk forward by the width the decoder reports, which
 * is at least 1 even for invalid bytes, so their loops always end. Splitting and trimming return
 * views into the caller's text, whereas lower-casing builds a new string. The only shared data is
 * a constant table.
 */
#include "pkg/message/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace pkg::message {
namespace {

// Maps the code points lo, lo + stride, and so on up to hi by adding delta. An entry of 0x100,
// 0x12E, 1, 2 would turn U+0100 into U+0101 and leave U+0101 alone. The stride is used as a
// divisor and must not be 0.
struct LowerRange {
  char32_t lo;
  char32_t hi;
  std::int32_t delta;
  std::uint8_t stride;
};

// Must stay sorted by lo without overlaps, because ToLowerRune does a binary search and looks at a
// single entry.
constexpr LowerRange kLowerRanges[] = {
#include "pkg/message/unicode_lower_table.inc"
};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// End of the last non-space rune. Found in a forward pass: decoding backwards cannot tell
// where an invalid sequence starts.
std::size_t lastNonSpaceEnd(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    i += d.width;
    if (!IsSpace(d.rune)) end = i;
  }
  return end;
}

}  // namespace

// pos must be below s.size(), as the first byte is read unchecked. An invalid sequence yields
// U+FFFD with width 1, so decoding resumes at the very next byte; a real U+FFFD in the text has
// width 3.
DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  const DecodedRune invalid{kReplacementChar, 1};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return invalid;  // continuation, overlong lead, out of range
  if (b0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return invalid;
    // For C3 B1 this is (3 << 6) | 0x31 = 0xF1, the letter ñ.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  // The second byte's range depends on the lead byte: it excludes overlong forms,
  // surrogates (ED A0..BF) and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return invalid;
  if (b0 < 0xF0) {
    if (n < 3 || !isContinuation(p[2])) return invalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !isContinuation(p[2]) || !isContinuation(p[3])) return invalid;
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they are replaced before the
  // length is chosen.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Expects a decoded code point, not a byte. 0x85 and 0xA0 also occur as continuation bytes: "à" is
// C3 A0, and testing raw bytes would split it.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Finds the first range that starts after r, so the one before it is the only range that can
  // hold r.
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                             [](char32_t c, const LowerRange& e) { return c < e.lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const LowerRange& e = *std::prev(it);
  if (r > e.hi || (r - e.lo) % e.stride != 0) return r;
  // The sum is done in signed 64 bits because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + e.delta);
}

// The result can be longer than s, since one invalid byte becomes the three bytes of U+FFFD.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ToLowerRune(b)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, ToLowerRune(d.rune));
    i += d.width;
  }
  return out;
}

// Runs of blanks count as one separator and give no empty fields: " a  b" yields "a" and "b". The
// views are valid only as long as the text behind s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (inField) out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!inField) {
      start = i;
      inField = true;
    }
    i += d.width;
  }
  // Adds a last word that runs to the end of the text with no blank after it.
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    DecodedRune d = DecodeRune(s, begin);
    if (!IsSpace(d.rune)) break;
    begin += d.width;
  }
  s.remove_prefix(begin);
  // A text of blanks only is already empty here, and the result is empty too.
  return s.substr(0, lastNonSpaceEnd(s));
}

}  // namespace pkg::message
