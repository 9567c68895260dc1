/*
 * Escapes text for URLs byte by byte, so a multi-byte UTF-8 character becomes several %XX groups;
 * both public functions share one unreserved set and differ in the extra bytes they keep and in
 * how they write a blank.
 */
#include "tools/url_escape.h"

#include <cstring>

namespace tools {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first: '/' is 0x2F and becomes %2F.
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // strchr also matches the terminating NUL, so without the c != 0 test a zero byte would pass
    // unescaped.
    if (unreserved(c) || (c != 0 && std::strchr("$&+:=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace tools
