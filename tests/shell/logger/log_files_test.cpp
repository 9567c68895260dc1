#include "shell/logger/log_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace shell::logger {
namespace {

class LogFilesTest : public testing::TempDirTest {
 protected:
  // Sets the file's modification time to an hour ago plus offset.
  void touch(const std::string& rel, seconds offset) {
    std::filesystem::last_write_time(path(rel), base_ + offset);
  }
  const std::filesystem::file_time_type base_ = std::filesystem::file_time_type::clock::now() - 1h;
};

TEST_F(LogFilesTest, TheCurrentFileIsTheLatestDaysLastChanged) {
  EXPECT_EQ(CurrentLogFile(root_, "bot"), std::nullopt) << "no directory";
  struct Step {
    const char* name;   // a file written now
    const char* want;   // the current file afterwards
  } steps[] = {
      {"2025-03-09.jsonl", "2025-03-09.jsonl"},
      {"2025-03-09.1.jsonl", "2025-03-09.1.jsonl"},      // size rotation
      {"2025-03-10.jsonl", "2025-03-10.jsonl"},          // a new day
      {"2025-03-09.2.jsonl", "2025-03-10.jsonl"},        // an older day never wins
      {"2025-03-10.1.jsonl", "2025-03-10.1.jsonl"},
      {"2025-03-10.jsonl", "2025-03-10.jsonl"},          // a restart appends to the first file
      {"2025-03-10.2.jsonl.gz", "2025-03-10.jsonl"},     // compressed files are finished
  };
  int t = 0;
  for (const auto& s : steps) {
    writeFile(path(std::string("bot/") + s.name), "{}\n");
    touch(std::string("bot/") + s.name, seconds(++t));
    EXPECT_EQ(CurrentLogFile(root_, "bot"), path(std::string("bot/") + s.want)) << s.name;
  }
  // Changed at the same moment: the higher continuation number.
  touch("bot/2025-03-10.jsonl", seconds(t + 1));
  touch("bot/2025-03-10.1.jsonl", seconds(t + 1));
  EXPECT_EQ(CurrentLogFile(root_, "bot"), path("bot/2025-03-10.1.jsonl"));
}

// The last records in writing order: a day's first file, then its continuations by number
// (.10 after .2), today's after yesterday's; files of other days and names are no logs here.
TEST_F(LogFilesTest, TailTakesTheLastRecordsOfTodayAndYesterday) {
  writeFile(path("bot/2025-03-09.jsonl"), "y1\ny2\n");
  writeFile(path("bot/2025-03-09.1.jsonl"), "y3\n");
  writeFile(path("bot/2025-03-10.jsonl"), "t1\n\nt2\n");
  writeFile(path("bot/2025-03-10.1.jsonl"), "t3\n");
  writeFile(path("bot/2025-03-10.2.jsonl"), "t4\n");
  writeFile(path("bot/2025-03-10.10.jsonl"), "t5\nt6");  // the last line is being written
  writeFile(path("bot/2025-03-08.jsonl"), "old\n");
  writeFile(path("bot/2025-03-10.x.jsonl"), "not ours\n");
  writeFile(path("bot/notes.jsonl"), "notes\n");
  auto now = sys_days{2025y / 3 / 10} + 23h;
  struct Case {
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {2, {"t5", "t6"}},
      {6, {"t1", "t2", "t3", "t4", "t5", "t6"}},
      {8, {"y2", "y3", "t1", "t2", "t3", "t4", "t5", "t6"}},
      {100, {"y1", "y2", "y3", "t1", "t2", "t3", "t4", "t5", "t6"}},
  };
  for (const auto& c : cases) {
    auto got = TailLogs(root_, "bot", now, c.n);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.n;
  }
  auto missing = TailLogs(root_, "nobody", now, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("read dir " + path("nobody"), 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace shell::logger
