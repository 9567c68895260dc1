#include "pkg/message/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::message {
namespace {

TEST(DecodeRune, FollowsGoForValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  std::vector<Case> cases{
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x80\x83", U'\u2003', 3},
      {"\xF0\x90\x90\x80", U'\U00010400', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\x80", kReplacementChar, 1},              // lone continuation byte
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},          // overlong
      {"\xE0\x80\x80", kReplacementChar, 1},      // overlong 3-byte
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xF0\x80\x80\x80", kReplacementChar, 1},  // overlong 4-byte
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},          // truncated
      {"\xE2\x82" "A", kReplacementChar, 1},
      {"\xF0\x9F\x98", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(ToLowerRune, UsesTheSimpleUnicodeMapping) {
  struct Case {
    char32_t in, want;
  };
  std::vector<Case> cases{
      {U'A', U'a'},           {U'z', U'z'},           {U'@', U'@'},
      {U'\u00C0', U'\u00E0'},  // À
      {U'\u00D7', U'\u00D7'},  // × has no case
      {U'\u0100', U'\u0101'},  // alternating pairs of Latin Extended-A
      {U'\u0101', U'\u0101'},  {U'\u0130', U'i'},      // İ: simple mapping is plain i
      {U'\u0178', U'\u00FF'},  // Ÿ
      {U'\u03A3', U'\u03C3'},  // Σ
      {U'\u0401', U'\u0451'},  // Ё
      {U'\u1E9E', U'\u00DF'},  // ẞ -> ß
      {U'\u00DF', U'\u00DF'},  {U'\u2126', U'\u03C9'},  // Ohm sign
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u2160', U'\u2170'},  // Roman numeral one
      {U'\u24B6', U'\u24D0'},  // circled A
      {U'\uFF21', U'\uFF41'},  // fullwidth A
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\U0001E900', U'\U0001E922'},  // Adlam
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(ToLowerRune(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(ToLower, LowersEveryCodePointAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");                // ÉTÉ
  EXPECT_EQ(ToLower("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ
  EXPECT_EQ(ToLower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToLower("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToLower(""), "");
}

TEST(Fields, SplitsAtUnicodeWhiteSpaceRuns) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases{
      {"", {}},
      {" \t\n ", {}},
      {"a b", {"a", "b"}},
      {"  a \t\r\n\v\f b  ", {"a", "b"}},
      {"a\xC2\xA0" "b", {"a", "b"}},        // no-break space
      {"a\xC2\x85" "b", {"a", "b"}},        // next line
      {"a\xE3\x80\x80" "b", {"a", "b"}},    // ideographic space
      {"a\xE2\x80\xAF" "b", {"a", "b"}},    // narrow no-break space
      {"a\xE2\x80\xA8" "b", {"a", "b"}},    // line separator
      {"a\xE1\x9A\x80" "b", {"a", "b"}},    // ogham space mark
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // zero width space is no white space
      {"a\xEF\xBB\xBF" "b", {"a\xEF\xBB\xBF" "b"}},  // BOM neither
      {"a\xFF b\xC2", {"a\xFF", "b\xC2"}},  // invalid bytes stay in their field
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto f : Fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  hi there \n"), "hi there");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80hi\xC2\xA0"), "hi");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xFF x \xFF"), "\xFF x \xFF");
}

}  // namespace
}  // namespace pkg::message
