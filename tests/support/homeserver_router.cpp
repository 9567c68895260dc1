/*
 * Turns request targets into decoded path segments and supplies percent-encoding and '*' matching
 * as free functions without shared state. SplitPath cuts the query and splits at '/' first, and
 * only then runs PercentDecode on each piece, so an encoded slash stays inside its segment. Route
 * patterns pass through the same function in the header, which keeps both sides of a match in one
 * form.
 */
#include "tests/support/homeserver_router.h"

namespace testsupport {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' is copied as it stands: "%41" gives
    // "A", while "%4" and "%zz" stay unchanged. A '+' is not read as a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that the shift below stays in range: 0xC3 gives indexes 12
  // and 3, thus "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::vector<std::string> segments;
  size_t start = target.empty() || target[0] != '/' ? 0 : 1;
  // The loop also runs when start equals the size, which yields the empty segment after a trailing
  // slash; it is removed below. Just one is removed, so "/a//" keeps "a" and one empty segment.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    segments.push_back(PercentDecode(target.substr(start, end - start)));
    start = end + 1;
  }
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  if (segments.size() > 2 && segments[0] == "_matrix" &&
      (segments[1] == "client" || segments[1] == "media") && segments[2] == "r0") {
    segments[2] = "v3";
  }
  return segments;
}

// On a mismatch the last '*' takes one more character and matching resumes after it. For "a*c" on
// "abcc", the star first takes "b", the "c" matches too early, and the star then grows to "bc" so
// that the final "c" fits.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace testsupport
