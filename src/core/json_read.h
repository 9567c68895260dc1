// Reading JSON that comes from outside the process: homeserver and model answers, tool
// arguments, files a user edits.
//
// Two things a strict parse gets wrong for such text:
//  - nesting has no bound, and nlohmann copies and compares values recursively, so one
//    value nested a hundred thousand levels deep overflows the stack later, far from the
//    parse; here nesting deeper than a limit is refused (or dropped) while parsing;
//  - one invalid UTF-8 byte or lone surrogate escape anywhere fails the whole text; here
//    each bad sequence becomes U+FFFD and the rest is read as sent.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace core {

// Containers (objects and arrays) deeper than this are refused: the top-level value is at
// depth 1. No answer we read legitimately comes close.
inline constexpr int kMaxJSONDepth = 64;

enum class TooDeep {
  Fail,  // the parse fails with an error naming the limit
  Drop,  // the too-deep container is left out of its parent; the rest is kept
};

struct JSONReadOptions {
  int maxDepth = kMaxJSONDepth;
  TooDeep tooDeep = TooDeep::Fail;
};

// Parses text from outside. Fails (kind InvalidArgument) on a syntax error, with the
// decoder's message without its "[json.exception...]" prefix, or on nesting deeper than
// the limit under TooDeep::Fail.
Result<nlohmann::json> ReadJSON(std::string_view text, JSONReadOptions opts = {});
// The same, keeping the order of object members.
Result<nlohmann::ordered_json> ReadOrderedJSON(std::string_view text, JSONReadOptions opts = {});

// The text with every invalid UTF-8 sequence and every lone surrogate escape (\ud800 not
// followed by a low surrogate escape, or a low one alone) replaced by U+FFFD; unchanged
// text is returned as is. Exposed for tests.
std::string RepairJSONText(std::string_view text);

}  // namespace core
