/*
 * Follows command arguments from raw text to JSON: splitting into words, sorting words into named
 * and positional arguments, and encoding the named ones. Each stage is tested separately with its
 * own table, so a failure points at one function.
 */
#include "pkg/command/args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pkg::command {
namespace {

TEST(Tokenize, SplitsAtBlanksOutsideQuotes) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Quotes stay in the words. In a"b c"d e the quote opens mid-word and protects the first blank,
  // so the split falls at the second one.
  std::vector<Case> cases{
      {"", {}},
      {"   ", {}},
      {"a  b ", {"a", "b"}},
      {"a\tb", {"a\tb"}},  // only byte 32 separates
      {"path=\"/tmp/a b\" x", {"path=\"/tmp/a b\"", "x"}},
      {"k='a \"b\" c'", {"k='a \"b\" c'"}},
      {"\"a 'b\" c", {"\"a 'b\"", "c"}},
      {"k=\"open end", {"k=\"open end"}},  // unclosed quote runs to the end
      {"a\"b c\"d e", {"a\"b c\"d", "e"}},
      {"\\\" x", {"\\\" x"}},  // no escape character: the quote opens
      {"\"\"", {"\"\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.want) << c.in;
}

TEST(ParseArgs, NamedAndPositional) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
  };
  // Input words may already be cut inside a quoted value: path="/tmp/a and b" are joined with a
  // blank, then lose their quotes, giving /tmp/a b. Quotes are stripped only as a matching pair,
  // so a lone one stays in the value.
  std::vector<Case> cases{
      {"none", {}, {}, {}},
      {"quoted value split by the parser is rejoined",
       {"path=\"/tmp/a", "b\""}, {}, {{"path", "/tmp/a b"}}},
      {"single quotes", {"q='x", "y'"}, {}, {{"q", "x y"}}},
      {"empty value", {"k="}, {}, {{"k", ""}}},
      {"leading equals is positional", {"=v", "a"}, {"=v", "a"}, {}},
      {"first equals splits", {"a=b=c"}, {}, {{"a", "b=c"}}},
      {"later key wins", {"k=1", "k=2"}, {}, {{"k", "2"}}},
      {"unclosed single quote kept", {"k='open"}, {}, {{"k", "'open"}}},
      {"mismatched quotes kept", {"k=\"a'"}, {}, {{"k", "\"a'"}}},
      {"lone quote kept", {"k=\""}, {}, {{"k", "\""}}},
      {"empty quotes strip to empty", {"k=\"\""}, {}, {{"k", ""}}},
      {"quotes inside a key", {"\"a b\"=c"}, {}, {{"\"a b\"", "c"}}},
      {"mixed", {"list", "recursive=true", "x"}, {"list", "x"}, {{"recursive", "true"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.words);
    EXPECT_EQ(got.Positional, c.positional) << c.name;
    EXPECT_EQ(got.Named, c.named) << c.name;
    // Raw keeps the words as passed in, before rejoining, so the split path example still has two
    // entries there.
    EXPECT_EQ(got.Raw, c.words) << c.name;
  }
}

TEST(ArgsToJSON, StringMembersInKeyOrder) {
  struct Case {
    std::map<std::string, std::string> in;
    std::string want;
  };
  // An empty map gives an empty string, not "{}". Values stay JSON strings, so true is quoted, and
  // an invalid UTF-8 byte becomes the replacement character.
  std::vector<Case> cases{
      {{}, ""},
      {{{"b", "2"}, {"a", "true"}}, R"({"a":"true","b":"2"})"},
      {{{"k", "say \"hi\"\\\n\t"}}, R"({"k":"say \"hi\"\\\n\t"})"},
      {{{"h", "<a&b>"}}, R"({"h":"\u003ca\u0026b\u003e"})"},
      {{{"c", std::string("\x01", 1)}}, R"({"c":"\u0001"})"},
      {{{"u", "\xC3\xB1 \xE2\x80\xA8"}}, "{\"u\":\"\xC3\xB1 \\u2028\"}"},
      {{{"bad", "a\xFF"}}, R"({"bad":"a\ufffd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgsToJSON(c.in), c.want);
}

}  // namespace
}  // namespace pkg::command
