/*
 * Checks how core::yaml reads YAML text into typed values and how it words its errors. The first
 * tests convert single nodes, wrapped by valueOf in a one-line document, through the As...
 * functions, which take a path used in messages. The YamlMap tests go through readTarget instead:
 * it parses a document, reads keys into a Target through Map objects that share one Decoder, and
 * gets the outcome from Finish. Many expectations compare whole messages, with line and column, so
 * a change of wording or position fails here.
 */
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace std::chrono_literals;
using core::yaml::Decoder;
using core::yaml::Map;

// The node of key "v" in a one-line document "v: <value>".
YAML::Node valueOf(const std::string& value) {
  auto doc = core::yaml::Parse("v: " + value + "\n");
  EXPECT_TRUE(doc.has_value()) << value;
  return (*doc)["v"];
}

TEST(YamlScalars, Text) {
  EXPECT_EQ(*core::yaml::AsText(valueOf("plain words"), "v"), "plain words");
  EXPECT_EQ(*core::yaml::AsText(valueOf("5"), "v"), "5");
  EXPECT_EQ(*core::yaml::AsText(valueOf("1.50"), "v"), "1.50");  // written form kept
  EXPECT_EQ(*core::yaml::AsText(valueOf("true"), "v"), "true");
  // Quoting makes null ordinary text. The plain ~ and the missing value below it are real nulls,
  // which read as empty text without an error.
  EXPECT_EQ(*core::yaml::AsText(valueOf("'null'"), "v"), "null");
  EXPECT_EQ(*core::yaml::AsText(valueOf("~"), "v"), "");
  EXPECT_EQ(*core::yaml::AsText(valueOf(""), "v"), "");

  // The path "x.y" is only a label put in front of the message. The node itself was found under
  // "v", so the two need not agree.
  auto m = core::yaml::AsText(valueOf("{a: 1}"), "x.y");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "x.y: expected text, got a mapping (line 1, column 4)");
  auto s = core::yaml::AsText(valueOf("[a]"), "x.y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "x.y: expected text, got a sequence (line 1, column 4)");
}

TEST(YamlScalars, Bool) {
  for (const char* t : {"true", "True", "TRUE", "yes", "on", "Y"}) {
    auto b = core::yaml::AsBool(valueOf(t), "v");
    ASSERT_TRUE(b) << t;
    EXPECT_TRUE(*b) << t;
  }
  // A result that holds false still counts as a success, so the result and its value are checked
  // apart. Null reads as false.
  for (const char* f : {"false", "False", "no", "OFF", "n", "~"}) {
    auto b = core::yaml::AsBool(valueOf(f), "v");
    ASSERT_TRUE(b) << f;
    EXPECT_FALSE(*b) << f;
  }
  // Quoted "true" is text and no longer a boolean, and the number 1 does not stand for true.
  for (const char* bad : {"\"true\"", "1", "maybe", "[true]", "{a: true}"}) {
    EXPECT_FALSE(core::yaml::AsBool(valueOf(bad), "v")) << bad;
  }
  EXPECT_EQ(core::yaml::AsBool(valueOf("[true]"), "a.b").error().Message(),
            "a.b: expected boolean, got a sequence (line 1, column 4)");
}

TEST(YamlScalars, Int) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The prefix picks the base: 0x1F is 16 + 15 = 31, 0o17 and 017 are both 8 + 7 = 15, and 0b101
  // is 4 + 1 = 5. Underscores between digits are skipped, and null reads as 0.
  for (const Case& c : {Case{"42", 42}, Case{"-7", -7}, Case{"+3", 3}, Case{"0x1F", 31},
                        Case{"0o17", 15}, Case{"017", 15}, Case{"0b101", 5}, Case{"1_000", 1000},
                        Case{"0", 0}, Case{"~", 0},
                        Case{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                        Case{"9223372036854775807", std::numeric_limits<int64_t>::max()}}) {
    auto v = core::yaml::AsInt(valueOf(c.in), "v");
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // Quoted digits are text. "09" fails because the leading zero means octal, which has no digit 9,
  // "0x" has no digits at all, and 9223372036854775808 is one more than int64_t can hold.
  for (const char* bad : {"abc", "'5'", "\"5\"", "1.5", "1e3", "true", "0x", "09",
                          "9223372036854775808", "[1]", "12abc"}) {
    EXPECT_FALSE(core::yaml::AsInt(valueOf(bad), "v")) << bad;
  }
  EXPECT_EQ(core::yaml::AsInt(valueOf("x"), "llm.tool_use.max_iterations").error().Message(),
            "llm.tool_use.max_iterations: expected integer, got \"x\" (line 1, column 4)");
}

TEST(YamlScalars, Real) {
  struct Case {
    const char* in;
    double want;
  };
  // Integer spellings are accepted as reals too, hexadecimal included, and a digit may be missing
  // on one side of the point.
  for (const Case& c : {Case{"1.5", 1.5}, Case{"2", 2}, Case{"-1e3", -1000}, Case{".5", 0.5},
                        Case{"3.", 3}, Case{"0x10", 16}, Case{"~", 0}}) {
    auto v = core::yaml::AsReal(valueOf(c.in), "v");
    ASSERT_TRUE(v) << c.in;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*core::yaml::AsReal(valueOf(".inf"), "v")));
  // NaN is unequal even to itself, so it needs isnan and could not sit in the table above.
  EXPECT_TRUE(std::isnan(*core::yaml::AsReal(valueOf(".nan"), "v")));
  // 1e999 is beyond the range of double and must be an error, not turn into infinity, which has to
  // be written as .inf.
  for (const char* bad : {"'1.5'", "abc", "1.5.5", "e5", "1e", "true", "1e999", "{}"}) {
    EXPECT_FALSE(core::yaml::AsReal(valueOf(bad), "v")) << bad;
  }
}

TEST(YamlScalars, DurationNeedsUnits) {
  struct Case {
    const char* in;
    core::Duration want;
  };
  // Quotes make no difference here, unlike for numbers, because a duration is text either way.
  // Null reads as zero.
  for (const Case& c : {Case{"30s", 30s}, Case{"\"30s\"", 30s}, Case{"1h30m", 90min},
                        Case{"1.5s", 1500ms}, Case{"-2m", -2min}, Case{"~", 0s}}) {
    auto v = core::yaml::AsDuration(valueOf(c.in), "v");
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // Even zero needs a unit, quoted or not.
  for (const char* bad : {"30", "0", "1.5", "'30'", "'0'", "true", "thirty", "[30s]"}) {
    EXPECT_FALSE(core::yaml::AsDuration(valueOf(bad), "v")) << bad;
  }
  // A plain 30 gets the message that asks for a unit, while the quoted '30' below is reported as a
  // duration whose unit is missing. Both carry the path and the position.
  EXPECT_EQ(core::yaml::AsDuration(valueOf("30"), "tools.ssh.timeout").error().Message(),
            "tools.ssh.timeout: expected duration text with a unit such as \"30s\", got \"30\" "
            "(line 1, column 4)");
  EXPECT_EQ(core::yaml::AsDuration(valueOf("'30'"), "t").error().Message(),
            "t: time: missing unit in duration \"30\" (line 1, column 4)");
}

TEST(YamlScalars, ListsAndMaps) {
  // Elements follow the rules of AsText, so the number 2 arrives as the text "2".
  EXPECT_EQ(*core::yaml::AsTextList(valueOf("[a, 2, 'c']"), "v"),
            (std::vector<std::string>{"a", "2", "c"}));
  EXPECT_TRUE(core::yaml::AsTextList(valueOf("~"), "v")->empty());
  // A single text is not taken as a list of one.
  EXPECT_EQ(core::yaml::AsTextList(valueOf("a"), "v").error().Message(),
            "v: expected list of texts, got \"a\" (line 1, column 4)");
  // The path gains the zero-based index of the bad element, and the position is that element's: in
  // "v: [a, {b: c}]" the inner brace is at column 8.
  EXPECT_EQ(core::yaml::AsTextList(valueOf("[a, {b: c}]"), "v").error().Message(),
            "v[1]: expected text, got a mapping (line 1, column 8)");

  auto m = core::yaml::AsTextMap(valueOf("{A: 1, B: two}"), "env");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("A"), "1");
  EXPECT_EQ(m->at("B"), "two");
  EXPECT_FALSE(core::yaml::AsTextMap(valueOf("[a]"), "env"));
  EXPECT_FALSE(core::yaml::AsTextMap(valueOf("{A: [1]}"), "env"));
  // A repeated key is an error; neither value silently wins.
  EXPECT_FALSE(core::yaml::AsTextMap(valueOf("{A: 1, A: 2}"), "env"));
}

TEST(YamlParse, SyntaxErrorsCarryPosition) {
  auto bad = core::yaml::Parse("a: 1\nb: c: d\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "yaml: illegal map value (line 2, column 5)");

  EXPECT_FALSE(core::yaml::Parse("a: [1, 2\n"));
  EXPECT_FALSE(core::yaml::Parse("a: *missing\n"));
  // An empty document is a null node, not an error. The readTarget("") case further down relies on
  // this.
  EXPECT_TRUE(core::yaml::Parse("")->IsNull());
}

TEST(YamlParse, DeepNestingIsAnErrorNotACrash) {
  // A parser that recurses once per bracket could exhaust the stack at this depth, so the nesting
  // has to be refused as an ordinary error.
  std::string deep(100000, '[');
  auto r = core::yaml::Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("yaml:"), std::string::npos);
}

// name and count start with values that differ from empty and zero, so a test can tell a key that
// was left alone from one that was read as null. The optional expose keeps "absent" apart from
// "false".
struct Target {
  std::string name = "default-name";
  bool on = false;
  int count = 7;
  std::optional<bool> expose;
  core::Duration wait{};
  std::vector<std::string> names;
};

// The reads return nothing to check: an error stays in the Decoder, and Finish reports it at the
// end. Only a syntax error returns earlier, before there is a tree to read.
core::Status readTarget(const std::string& text, Target& t) {
  auto doc = core::yaml::Parse(text);
  if (!doc) return core::Fail(doc.error());
  Decoder d;
  // The root has an empty path, so keys are reported as "section.count", and an error on the root
  // itself says "top level".
  Map root(d, *doc, "");
  Map s = root.Child("section");
  s.Text("name", t.name);
  s.Bool("on", t.on);
  s.Int("count", t.count);
  s.OptBool("expose", t.expose);
  s.Dur("wait", t.wait);
  // The callback's Map carries the item's index in its path, as in "items[1].name". An item
  // without a name adds an empty text to names.
  root.Records("items", [&](const Map& item) {
    std::string n;
    item.Text("name", n);
    t.names.push_back(n);
  });
  return d.Finish();
}

TEST(YamlMap, AbsentAndNullKeepDefaultsUnknownKeysIgnored) {
  Target t;
  // "name:" without a value is null and leaves the default in place, whereas AsText on a null node
  // gives empty text.
  ASSERT_TRUE(readTarget("section:\n  on: true\n  name:\n  other: [1, 2]\nextra: {x: 1}\n", t));
  EXPECT_EQ(t.name, "default-name");
  EXPECT_TRUE(t.on);
  EXPECT_EQ(t.count, 7);
  EXPECT_FALSE(t.expose.has_value());

  Target t2;
  ASSERT_TRUE(readTarget("section:\n  expose: false\n  wait: 2s\n", t2));
  ASSERT_TRUE(t2.expose.has_value());
  EXPECT_FALSE(*t2.expose);
  EXPECT_EQ(t2.wait, 2s);

  Target t3;
  // Neither an empty document nor a section without a body is an error; both read as if the keys
  // were absent.
  ASSERT_TRUE(readTarget("", t3));
  ASSERT_TRUE(readTarget("section:\n", t3));
}

TEST(YamlMap, ErrorsNameTheKeyPath) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Columns count from 1: in "  count: x" two spaces and "count: " fill nine columns, so x is at
  // 10. A repeated key is reported where it appears the second time. 99999999999 would fit AsInt's
  // int64_t but not the int field of Target.
  const Case cases[] = {
      {"section:\n  count: x\n", "section.count: expected integer, got \"x\" (line 2, column 10)"},
      {"section: hello\n", "section: expected mapping, got \"hello\" (line 1, column 10)"},
      {"section:\n  on: [true]\n", "section.on: expected boolean, got a sequence (line 2, column 7)"},
      {"section:\n  count: 1\n  count: 2\n",
       "section: mapping key \"count\" already defined (line 3, column 3)"},
      {"section:\n  count: 99999999999\n",
       "section.count: integer 99999999999 out of range (line 2, column 10)"},
      {"items:\n  - name: a\n  - name: {b: 1}\n",
       "items[1].name: expected text, got a mapping (line 3, column 11)"},
      {"items: {name: a}\n", "items: expected list of mappings, got a mapping (line 1, column 8)"},
      {"- a\n- b\n", "top level: expected mapping, got a sequence (line 1, column 1)"},
      {"just text\n", "top level: expected mapping, got \"just text\" (line 1, column 1)"},
  };
  for (const auto& c : cases) {
    Target t;
    auto st = readTarget(c.doc, t);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().Message(), c.want) << c.doc;
  }
}

TEST(YamlMap, FirstErrorWins) {
  Target t;
  auto st = readTarget("section:\n  on: maybe\n  count: x\n", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "section.on: expected boolean, got \"maybe\" (line 2, column 7)");
  EXPECT_EQ(t.count, 7);  // reads after the error do nothing
}

TEST(YamlMap, AliasesReadLikeTheirAnchor) {
  Target t;
  ASSERT_TRUE(readTarget("base: &b {name: shared, count: 3}\nsection: *b\n", t));
  EXPECT_EQ(t.name, "shared");
  EXPECT_EQ(t.count, 3);
}

TEST(YamlMap, MergeKeysBringInEntriesWithoutOverriding) {
  Target t;
  // The section's own count wins although the merge key is written before it, so the order in the
  // text does not decide.
  ASSERT_TRUE(readTarget("base: &b {name: shared, count: 3}\nsection:\n  <<: *b\n  count: 4\n", t));
  EXPECT_EQ(t.name, "shared");
  EXPECT_EQ(t.count, 4);

  Target t2;
  // name comes from a, the first source in the list, while count and on are found only in b.
  ASSERT_TRUE(readTarget("a: &a {name: A}\nb: &b {name: B, count: 2, on: true}\n"
                         "section:\n  <<: [*a, *b]\n",
                         t2));
  EXPECT_EQ(t2.name, "A");  // earlier sources win
  EXPECT_EQ(t2.count, 2);
  EXPECT_TRUE(t2.on);

  Target t3;
  ASSERT_TRUE(readTarget("section:\n  '<<': {count: 9}\n", t3));  // quoted: an ordinary key
  EXPECT_EQ(t3.count, 7);

  Target t4;
  // The message names the section that holds the merge key, and the position is that of the value
  // after "<<: ".
  auto st = readTarget("section:\n  <<: text\n", t4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "section: expected mapping to merge, got \"text\" (line 2, column 7)");

  // AsTextMap follows merge keys as well: A comes from the base, and the local B replaces the
  // merged one.
  auto env = core::yaml::Parse("base: &e {A: '1', B: '2'}\nenv:\n  <<: *e\n  B: three\n");
  ASSERT_TRUE(env);
  auto m = core::yaml::AsTextMap((*env)["env"], "env");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A", "1"}, {"B", "three"}}));
}

TEST(YamlMap, RepeatedMergesAreBounded) {
  // Each level merges the previous one twice: 2^14 merged mappings for a few lines of text.
  std::string doc = "l0: &l0 {count: 1}\n";
  // The first round writes "l1: &l1 {<<: [*l0, *l0]}". The text grows by one line per level while
  // the mappings to merge double, which is why a limit on text size alone would not help.
  for (int i = 1; i <= 14; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [*l" +
           std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]}\n";
  }
  doc += "section: {<<: *l14}\n";
  Target t;
  auto st = readTarget(doc, t);
  ASSERT_FALSE(st);
  // The "section:" path shows that the limit is met while the section is read, not during parsing.
  EXPECT_NE(st.error().Message().find("section: too many merged mappings"), std::string::npos)
      << st.error().Message();
}

}  // namespace
