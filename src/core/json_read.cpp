#include "core/json_read.h"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The length of the valid UTF-8 sequence starting at text[i], or 0 when it is invalid
// (bad lead byte, bad or missing continuation, overlong form, surrogate, above U+10FFFF).
// *bad is set to the number of bytes that make up the invalid prefix (at least one).
size_t utf8Sequence(std::string_view text, size_t i, size_t* bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      *bad = k;
      return 0;
    }
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b(i + k) < min || b(i + k) > max) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

// The value of the four hex digits at text[i], or -1.
int hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char ch = text[k];
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

struct DepthExceeded {};

std::string parseMessage(const nlohmann::json::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The repaired text, or nothing when the text needs no repair (the common case: no copy).
std::optional<std::string> repair(std::string_view text) {
  std::optional<std::string> out;  // made on the first repair only
  size_t copied = 0;               // text[0, copied) is already in *out
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(copied, from - copied));
    out->append(with);
    copied = from + len;
  };

  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      size_t n = utf8Sequence(text, i, &bad);
      if (n == 0) {
        replace(i, bad, kReplacement);
        i += bad;
      } else {
        i += n;
      }
      continue;
    }
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // An escape: only \uXXXX needs a look.
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int unit = hex4(text, i + 2);
    if (unit < 0) {  // a broken escape stays a syntax error
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = paired ? hex4(text, i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      replace(i, 6, kReplacementEscape);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      replace(i, 6, kReplacementEscape);
    }
    i += 6;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string RepairJSONText(std::string_view text) {
  auto fixed = repair(text);
  return fixed ? std::move(*fixed) : std::string(text);
}

namespace {

// Removes what the parser left marked as discarded (it takes out only one such member per
// object). Recursion is safe here: the depth is already bounded.
template <class Json>
void pruneDiscarded(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_discarded()) {
        it = v.erase(it);
      } else {
        pruneDiscarded(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_discarded()) {
        it = v.erase(it);
      } else {
        pruneDiscarded(*it);
        ++it;
      }
    }
  }
}

template <class Json>
Result<Json> read(std::string_view text, JSONReadOptions opts) {
  const int maxDepth = std::max(opts.maxDepth, 1);
  // The callback's depth counts the containers around the value (0 for the top level).
  typename Json::parser_callback_t limit = [&](int depth, typename Json::parse_event_t event,
                                               Json&) {
    if ((event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      if (opts.tooDeep == TooDeep::Fail) throw DepthExceeded{};
      return false;
    }
    return true;
  };
  std::optional<std::string> repaired = repair(text);
  try {
    Json doc = repaired ? Json::parse(*repaired, limit) : Json::parse(text, limit);
    if (opts.tooDeep == TooDeep::Drop) pruneDiscarded(doc);
    return doc;
  } catch (const DepthExceeded&) {
    return Fail(fmt::format("JSON nested deeper than {} levels", maxDepth),
                ErrorKind::InvalidArgument);
  } catch (const typename Json::exception& e) {
    return Fail(parseMessage(e), ErrorKind::InvalidArgument);
  }
}

}  // namespace

Result<nlohmann::json> ReadJSON(std::string_view text, JSONReadOptions opts) {
  return read<nlohmann::json>(text, opts);
}

Result<nlohmann::ordered_json> ReadOrderedJSON(std::string_view text, JSONReadOptions opts) {
  return read<nlohmann::ordered_json>(text, opts);
}

}  // namespace core
