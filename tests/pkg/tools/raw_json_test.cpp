/*
 * Checks that a map of keys to raw JSON text becomes one compact object with sorted keys, and that
 * a value which does not parse as exactly one JSON value is refused.
 */
#include "pkg/tools/raw_json.h"

#include <gtest/gtest.h>

namespace pkg::tools {
namespace {

TEST(MarshalRawJSONObject, WritesCompactObjectInKeyOrder) {
  struct Case {
    RawJSONObject in;
    std::string want;
  };
  std::vector<Case> cases{
      {{}, "{}"},
      {{{"b", "1"}, {"a", "\"x\""}}, R"({"a":"x","b":1})"},
      {{{"nested", R"( { "k" : [1, 2.5, null, true] } )"}}, R"({"nested":{"k":[1,2.5,null,true]}})"},
      {{{"s", R"("a\"b")"}}, R"({"s":"a\"b"})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalRawJSONObject(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalRawJSONObject, RejectsValuesThatAreNotOneJSONValue) {
  for (const char* bad : {"", "nope", "1 2", "{\"a\":", "\"unterminated"}) {
    auto got = MarshalRawJSONObject({{"k", bad}});
    ASSERT_FALSE(got) << bad;
    // The message has to quote the key, so that a caller can tell which entry was bad.
    EXPECT_NE(got.error().Message().find("\"k\""), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace pkg::tools
