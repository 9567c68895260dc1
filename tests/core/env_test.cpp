#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

std::string lookup(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> vars = {
      {"A", "x"}, {"A_B1", "y"}, {"HOME", "/home/u"}, {"1", "one"}, {"*", "star"}, {"a b", "sp"}};
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

TEST(ExpandEnv, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // plain and braced names
      {"${A}", "x"},
      {"$A", "x"},
      {"$A_B1", "y"},
      {"$A_B1z", ""},  // longest run of name characters
      {"$A-b", "x-b"},
      {"pre$A.post", "prex.post"},
      {"${A}${A}", "xx"},
      {"${HOME}/data", "/home/u/data"},
      {"${UNSET}", ""},
      {"$UNSET!", "!"},
      {"${a b}", "sp"},  // anything up to the brace is the name
      // one-character special names
      {"$$", ""},
      {"$$A", "A"},
      {"a$1b", "aoneb"},
      {"$12", "one2"},  // a single digit only
      {"$*", "star"},
      {"${*}", "star"},
      {"${1}", "one"},
      {"$#$@$!$?$-", ""},
      // bad syntax is removed
      {"${}", ""},
      {"a${}b", "ab"},
      {"${A", "A"},
      {"x${", "x"},
      // dollar signs that start no reference stay
      {"$", "$"},
      {"a$", "a$"},
      {"$ x", "$ x"},
      {"$%", "$%"},
      {"$.5", "$.5"},
      {"$\xc3\xa9", "$\xc3\xa9"},
      {"no refs", "no refs"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ExpandEnv(c.in, lookup), c.want) << "input: " << c.in;
  }
}

TEST(ExpandEnv, DigitAfterDollarIsDroppedWhenUnset) {
  auto none = [](std::string_view) { return std::string(); };
  EXPECT_EQ(core::ExpandEnv("price: $5 or $$", none), "price:  or ");
}

TEST(ExpandEnv, DefaultLookupReadsProcessEnvironment) {
  ::setenv("LAUNCHER_ENV_TEST_VAR", "from-env", 1);
  EXPECT_EQ(core::ExpandEnv("a ${LAUNCHER_ENV_TEST_VAR} $LAUNCHER_ENV_TEST_VAR"),
            "a from-env from-env");
  ::unsetenv("LAUNCHER_ENV_TEST_VAR");
  EXPECT_EQ(core::ExpandEnv("[${LAUNCHER_ENV_TEST_VAR}]"), "[]");
}

TEST(GetEnv, NamesThatCannotExistReadEmpty) {
  ::setenv("LAUNCHER_ENV_TEST_VAR", "v", 1);
  EXPECT_EQ(core::GetEnv("LAUNCHER_ENV_TEST_VAR"), "v");
  EXPECT_EQ(core::GetEnv("LAUNCHER_ENV_TEST_VAR=v"), "");
  EXPECT_EQ(core::GetEnv(std::string_view("LAUNCHER_ENV_TEST_VAR\0x", 23)), "");
  EXPECT_EQ(core::GetEnv(""), "");
  ::unsetenv("LAUNCHER_ENV_TEST_VAR");
}

}  // namespace
