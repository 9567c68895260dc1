/*
 * Tests LoadDotEnv by writing one file with a line for each form of input, loading it, and reading
 * the variables back from the process environment. The result's kept and ignored lists are
 * compared whole, so order counts too. The variables are set or cleared before loading, because a
 * name that already exists is kept and not replaced.
 */
#include "launcher/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/temp_dir.h"

namespace launcher {
namespace {

// The marker keeps an unset variable apart from one set to an empty value, which DOTENV_T_EMPTY
// relies on.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(DotEnv, SetsWhatTheEnvironmentLacksAndNeverOverrides) {
  testutil::TempDir dir("dotenv");
  ::setenv("DOTENV_T_KEPT", "from-env", 1);
  ::unsetenv("DOTENV_T_PLAIN");
  ::unsetenv("DOTENV_T_QUOTED");
  ::unsetenv("DOTENV_T_SINGLE");
  ::unsetenv("DOTENV_T_EXPORTED");
  ::unsetenv("DOTENV_T_EMPTY");
  ::unsetenv("DOTENV_T_LAST");
  std::string path = dir.Write(".env",
                               "# comment\n"
                               "\n"
                               "DOTENV_T_PLAIN=a=b c\n"
                               "DOTENV_T_QUOTED=\"with spaces\"\n"
                               "DOTENV_T_SINGLE='x'\n"
                               "  export DOTENV_T_EXPORTED = $HOME\n"
                               "DOTENV_T_KEPT=from-file\n"
                               "DOTENV_T_EMPTY=\n"
                               "no equals sign\n"
                               "=value\n"
                               "1BAD=x\n"
                               "DOTENV_T_LAST=first\n"
                               "DOTENV_T_LAST=second\r\n");
  auto r = LoadDotEnv(path);
  ASSERT_TRUE(r) << r.error().Message();
  // The name ends at the first "=", and later ones belong to the value.
  EXPECT_EQ(env("DOTENV_T_PLAIN"), "a=b c");
  EXPECT_EQ(env("DOTENV_T_QUOTED"), "with spaces");
  EXPECT_EQ(env("DOTENV_T_SINGLE"), "x");
  EXPECT_EQ(env("DOTENV_T_EXPORTED"), "$HOME");  // no expansion
  EXPECT_EQ(env("DOTENV_T_KEPT"), "from-env");
  EXPECT_EQ(env("DOTENV_T_EMPTY"), "");
  // The first line of a name sets it; a later one finds it set, like any variable that exists.
  EXPECT_EQ(env("DOTENV_T_LAST"), "first");
  EXPECT_EQ(r->kept, (std::vector<std::string>{"DOTENV_T_KEPT", "DOTENV_T_LAST"}));
  EXPECT_EQ(r->ignored, (std::vector<std::string>{"line 9: no \"=\"", "line 10: not a variable name",
                                                  "line 11: not a variable name"}));

  // A file that does not exist is a success with nothing set, while a path that cannot be read as
  // a file is an error.
  auto missing = LoadDotEnv(dir.Path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->set.empty());
  EXPECT_FALSE(LoadDotEnv(dir.Path()).has_value()) << "a directory is not a file";
}

}  // namespace
}  // namespace launcher
