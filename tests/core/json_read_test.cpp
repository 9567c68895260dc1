/*
 * Pins down how JSON text is repaired and parsed. RepairJSONText is tried alone on bad bytes and
 * surrogate escapes, then through ReadJSON, which also gets deeply nested input in both modes:
 * TooDeep::Fail returns an error, TooDeep::Drop cuts the value at the limit. An object or array
 * counts as a level, a plain value does not.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace core {
namespace {

using nlohmann::json;

// Nested(2) gives {"a":{"a":1}}, two levels around the value, and depth 0 gives inner alone. Loops
// build the text, so a depth of 100000 needs no recursion here.
std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

struct RepairCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(RepairJSONText, ReplacesBadSequencesOnly) {
  const std::string fffd = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"clean ascii", R"({"a":"b"})", R"({"a":"b"})"},
      {"valid multibyte", "{\"a\":\"ñ€😀\"}", "{\"a\":\"ñ€😀\"}"},
      {"stray continuation byte", "{\"a\":\"x\x80y\"}", "{\"a\":\"x" + fffd + "y\"}"},
      {"lead byte then ascii", "{\"a\":\"\xC3z\"}", "{\"a\":\"" + fffd + "z\"}"},
      {"truncated at end", "\"\xE2\x82", "\"" + fffd},
      {"overlong form", "\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"lone high surrogate escape", R"(["\ud800x"])", R"(["\ufffdx"])"},
      {"lone low surrogate escape", R"(["\uDC00"])", R"(["\ufffd"])"},
      {"high surrogate before a non-low escape", R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])"},
      {"pair kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {"escaped backslash is no escape", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"outside a string untouched", R"({"k":1} \ud800)", R"({"k":1} \ud800)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairJSONText(c.in), c.want) << c.name;
  }
}

TEST(ReadJSON, BadTextBecomesReplacementCharacters) {
  auto doc = ReadJSON("{\"body\":\"ok \xFF then \\ud800 end\",\"n\":2}");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ((*doc)["body"], "ok \xEF\xBF\xBD then \xEF\xBF\xBD end");
  EXPECT_EQ((*doc)["n"], 2);
}

TEST(ReadJSON, DepthLimit) {
  struct Case {
    const char* name;
    int depth;
    TooDeep mode;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", kMaxJSONDepth, TooDeep::Fail, true},
      {"one beyond fails", kMaxJSONDepth + 1, TooDeep::Fail, false},
      {"hostile depth fails", 100000, TooDeep::Fail, false},
      {"hostile depth dropped", 100000, TooDeep::Drop, true},
  };
  for (const auto& c : cases) {
    auto doc = ReadJSON(Nested(c.depth), {.tooDeep = c.mode});
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    if (!doc) {
      // maxDepth is left at its default above, so this literal 64 has to follow any change of that
      // default.
      EXPECT_EQ(doc.error().Message(), "JSON nested deeper than 64 levels") << c.name;
      EXPECT_TRUE(doc.error().Is(ErrorKind::InvalidArgument)) << c.name;
    }
  }
}

TEST(ReadJSON, DropLeavesTheRestAndCutsTheDeepPart) {
  // An array of events where the second one is nested far too deep.
  std::string text = R"({"events":[{"id":1},)" + Nested(100000) + R"(,{"id":3}],"next":"s2"})";
  auto doc = ReadJSON(text, {.maxDepth = 8, .tooDeep = TooDeep::Drop});
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ((*doc)["next"], "s2");
  const json& events = (*doc)["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["id"], 1);
  EXPECT_EQ(events[2]["id"], 3);
  // The deep event keeps its first levels; a copy of it is now cheap and safe.
  json copy = events[1];
  int depth = 0;
  // The object at depth 8 is still there but empty, since its member would sit at depth 9;
  // contains("a") ends the walk on it, so depths 3 to 7 give the count of 5. The const operator[]
  // needs that check, as it must not be given an absent key.
  for (const json* v = &copy; v->is_object() && v->contains("a"); v = &(*v)["a"]) ++depth;
  EXPECT_EQ(depth, 5);  // the event at depth 3 and four below it; depth 9 is left out
}

TEST(ReadJSON, DropTakesOutEveryTooDeepMember) {
  std::string deep = Nested(100);
  // Two deep elements stand side by side before the 3, so removing one must not skip the next.
  auto doc = ReadJSON(R"({"a":)" + deep + R"(,"b":)" + deep + R"(,"c":[)" + deep + "," + deep +
                          R"(,3],"d":4})",
                      {.maxDepth = 2, .tooDeep = TooDeep::Drop});
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // Objects at depth 2 stay (emptied); everything at depth 3 is gone.
  EXPECT_EQ(*doc, json::parse(R"({"a":{},"b":{},"c":[3],"d":4})"));
}

TEST(ReadJSON, SyntaxErrorsKeepTheDecoderMessage) {
  auto doc = ReadJSON("hello");
  ASSERT_FALSE(doc.has_value());
  // rfind with position 0 tests for a prefix, leaving the rest of the parser's message open.
  EXPECT_EQ(doc.error().Message().rfind("parse error at line 1, column 1", 0), 0u)
      << doc.error().Message();
  EXPECT_FALSE(ReadJSON(R"({"a":"\uZZZZ"})").has_value());
}

}  // namespace
}  // namespace core
