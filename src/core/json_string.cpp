/*
 * Writes a text as a quoted JSON string literal in one pass, straight onto the end of the caller's
 * buffer. AppendJSONString picks one of two instantiations of appendEscaped, which asks
 * UTF8SequenceLength to judge each sequence that starts with a non-ASCII byte. No state is kept
 * between calls.
 */
#include "core/json_string.h"

namespace core {

size_t UTF8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    // The second byte's range shuts out overlong forms after E0 and surrogates after ED: ED A0 80
    // would be U+D800, so ED stops at 9F.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Runs of bytes that need no escape are copied in one piece.
template <bool kHTML>
void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Bytes from start up to i are checked but not yet copied; each escape flushes them first, then
  // moves start past itself.
  size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && (!kHTML || (b != '<' && b != '>' && b != '&'))) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t len = UTF8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, HTMLEscape html) {
  if (html == HTMLEscape::On) {
    appendEscaped<true>(out, s);
  } else {
    appendEscaped<false>(out, s);
  }
}

}  // namespace core
