/*
 * Runs ReadSmallFile over a table of real files in a temporary directory and compares either the
 * text or the exact error. The cases cover the size limit from both sides, a missing file and a
 * directory.
 */
#include "core/small_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/temp_dir.h"

namespace core {
namespace {

TEST(ReadSmallFile, LimitAndErrors) {
  testutil::TempDir dir;
  const std::string small = dir.Write("small.yaml", "agent: {id: a}\n");
  const std::string exact = dir.Write("exact.md", std::string(1000, 'x'));
  const std::string huge = dir.Write("huge.yaml", std::string(3 * 1024 * 1024, '['));
  const std::string missing = dir.Join("missing.yaml");
  struct Case {
    std::string path;
    size_t limit;
    std::string want;   // the text, when it is read
    std::string error;  // else the error
    // Unknown means the kind is not checked, as in the directory case, where only the message
    // counts.
    ErrorKind kind = ErrorKind::Unknown;
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999. A directory can
  // be opened on POSIX systems and fails only when read, so its message begins with "read", not
  // "open".
  const Case cases[] = {
      {small, kMaxSmallFileBytes, "agent: {id: a}\n", ""},
      {exact, 1000, std::string(1000, 'x'), ""},
      {exact, 999, "", exact + " is larger than the limit of 999 bytes",
       ErrorKind::InvalidArgument},
      {huge, kMaxSmallFileBytes, "", huge + " is larger than the limit of 262144 bytes",
       ErrorKind::InvalidArgument},
      {missing, kMaxSmallFileBytes, "", "open " + missing + ": no such file or directory",
       ErrorKind::NotFound},
      {dir.Path(), kMaxSmallFileBytes, "", "read " + dir.Path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto text = ReadSmallFile(c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(text.has_value()) << c.path << ": " << text.error().Message();
      EXPECT_EQ(*text, c.want);
      continue;
    }
    ASSERT_FALSE(text.has_value()) << c.path;
    EXPECT_EQ(text.error().Message(), c.error);
    if (c.kind != ErrorKind::Unknown) EXPECT_TRUE(text.error().Is(c.kind)) << c.error;
  }
}

}  // namespace
}  // namespace core
