#include "core/env.h"

#include <cstdlib>
#include <utility>

namespace core {

namespace {

bool isSpecialVar(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the name after a '$' (s is non-empty). Returns the name and how many bytes of s it
// spans; an empty name with a non-zero width is bad syntax whose bytes are dropped, an empty
// name with width 0 means "no reference here".
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without a closing brace
  }
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

bool IsEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

std::string GetEnv(std::string_view name) {
  // getenv needs a NUL-terminated name; '=' or NUL can never be part of a variable's name.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string ExpandEnv(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[copied, j) is still to be copied
  for (size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = shellName(text.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: the consumed bytes vanish
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out.append(lookup(name));
    }
    j += width;
    copied = j + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

}  // namespace core
