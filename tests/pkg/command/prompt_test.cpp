/*
 * Loads prompt commands from real files in a temporary directory and checks which entries are
 * accepted, how their text is trimmed and which failures stop the listing. The fixture makes a
 * fresh directory before each test and removes it afterwards; tests fill it first and then call
 * the loader.
 */
#include "pkg/command/prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pkg::command {
namespace {

namespace fs = std::filesystem;

class PromptDir : public testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("prompts_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error-code overloads matter because most tests create no locked.md, and the throwing
    // form would fail on the missing file.
    std::error_code ec;
    fs::permissions(dir_ / "locked.md", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

// Names sort by byte, so the capital T of "Traducir" precedes "help". Trimming also covers the
// non-ASCII spaces U+3000 and U+00A0.
TEST_F(PromptDir, ReadsMarkdownFilesInNameOrder) {
  write("resumen.md", "\n  Resume el texto.\n\n");
  write("Traducir.md", "Traduce al ingles:\t\n");
  write("notes.txt", "ignored");
  write("upper.MD", "ignored: suffix is case-sensitive");
  write("help.md", "\xE3\x80\x80shadowed by the built-in later\xC2\xA0");
  fs::create_directory(dir_ / "dir.md");
  ::mkfifo((dir_ / "fifo.md").c_str(), 0600);  // would block a reader

  auto got = LoadPromptCommands(dir_);
  ASSERT_TRUE(got) << got.error().Message();
  // Seven entries exist but three qualify; the directory and the FIFO are left out despite their
  // .md suffix. ASSERT stops here, before the indexing below could run past the end.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "Traducir");
  EXPECT_EQ((*got)[0].Content, "Traduce al ingles:");
  EXPECT_EQ((*got)[1].Name, "help");
  EXPECT_EQ((*got)[1].Content, "shadowed by the built-in later");
  EXPECT_EQ((*got)[2].Name, "resumen");
  EXPECT_EQ((*got)[2].Content, "Resume el texto.");
}

TEST_F(PromptDir, UnreadableFileIsSkipped) {
  write("ok.md", "ok");
  write("locked.md", "secret");
  fs::permissions(dir_ / "locked.md", fs::perms::none);
  // A privileged user can open the file despite its empty permissions, which would make the
  // expectation below meaningless.
  if (std::ifstream(dir_ / "locked.md")) GTEST_SKIP() << "running with permission override";
  auto got = LoadPromptCommands(dir_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "ok");
}

TEST_F(PromptDir, OversizedFileIsSkippedAndNamed) {
  write("ok.md", "ok");
  // 300 * 1024 is 307200 bytes, above the 262144 limit. The call still succeeds and reports the
  // file through the optional list.
  write("huge.md", std::string(300 * 1024, 'x'));
  std::vector<core::Error> skipped;
  auto got = LoadPromptCommands(dir_, &skipped);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "ok");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Message(),
            (dir_ / "huge.md").string() + " is larger than the limit of 262144 bytes");
}

TEST_F(PromptDir, MissingDirIsEmptyOtherListingErrorsFail) {
  auto missing = LoadPromptCommands(dir_ / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto empty = LoadPromptCommands(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A regular file in place of the directory is an error, whereas a missing path counts as having
  // no prompts.
  write("file", "x");
  auto notDir = LoadPromptCommands(dir_ / "file");
  ASSERT_FALSE(notDir);
  EXPECT_NE(notDir.error().Message().find("file"), std::string::npos);
}

}  // namespace
}  // namespace pkg::command
