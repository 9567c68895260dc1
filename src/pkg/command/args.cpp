/*
 * Turns command words into arguments, and named arguments into JSON text. ParseArgs joins the
 * words, has tokenize split them again with quotes respected, and sorts each token by its first
 * "=". ArgsToJSON works on the resulting kind of map and passes keys and values alike through
 * appendJSONString.
 */
#include "pkg/command/args.h"

#include <fmt/format.h>

#include "pkg/message/unicode_text.h"

namespace pkg::command {
namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string unquote(std::string value) {
  // The minimum of two characters keeps a lone quote from serving as both ends. Only the outer
  // pair goes: "'a'" in double quotes becomes 'a'.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// A JSON string with the escapes Go's encoder writes: HTML-sensitive characters and the
// line and paragraph separators as \u escapes, invalid UTF-8 as U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': out += fmt::format("\\u{:04x}", b); break;
        default:
          if (b < 0x20) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Width 1 marks a byte that did not decode. A genuine U+FFFD in the text is three bytes wide
    // and is copied unchanged below.
    message::DecodedRune d = message::DecodeRune(s, i);
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else if (d.rune == message::kReplacementChar && d.width == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      // Inside a quote the other quote character and blanks are plain text, so "it's on" stays one
      // token.
      current += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      current += c;
      quote = c;
    } else if (c == ' ') {
      // The check drops the empty tokens that runs of blanks would give. The clear() is needed
      // because a moved-from string has no specified content.
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

ParsedArgs ParseArgs(const std::vector<std::string>& words) {
  ParsedArgs out;
  // The words msg="hello and world" join to msg="hello world", which is one token and ends up as
  // Named["msg"] = hello world.
  for (std::string& token : tokenize(joinWords(words))) {
    const auto eq = token.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.Positional.push_back(std::move(token));
      continue;
    }
    // Only the first "=" splits: a=b=c stores b=c under a, and "k=" stores an empty value.
    out.Named[token.substr(0, eq)] = unquote(token.substr(eq + 1));
  }
  out.Raw = words;
  return out;
}

std::string ArgsToJSON(const std::map<std::string, std::string>& named) {
  if (named.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : named) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    appendJSONString(out, value);
  }
  out += '}';
  return out;
}

}  // namespace pkg::command
