/*
 * Lays out small log directories on disk and checks which lines a day's read returns, in what
 * order, and what happens to files that are damaged or absent. The fixture tests write plain or
 * gzip files below root_/bot, call ReadDayLogs with the root, a directory name and a date or time
 * point, then compare the lines or the error text. A call that finds the directory succeeds even
 * if some entries are unreadable; a missing directory is an error. The date parser for file names
 * is tested apart with a table, since it needs no disk.
 */
#include "shell/logger/day_logs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "temp_dir.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace shell::logger {
namespace {

class DayLogsTest : public testing::TempDirTest {
 protected:
  // gzopen creates no directories, so the parent comes first. An ASSERT failing here leaves only
  // this helper; the calling test goes on.
  void writeGzip(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    gzFile gz = gzopen(path(rel).c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
    // Closing writes out the buffered data and the gzip trailer, so the file is complete only
    // after this.
    ASSERT_EQ(gzclose(gz), Z_OK);
  }
};

TEST_F(DayLogsTest, ReadsTheDaysFilesInNameOrder) {
  writeFile(path("bot/2025-03-10.jsonl"), "{\"f\":\"base\"}\n\n{\"f\":\"base2\"}\r\n");
  writeFile(path("bot/2025-03-10.1.jsonl"), "{\"f\":1}\n");
  writeFile(path("bot/2025-03-10.2.jsonl"), "{\"f\":2}\n{\"partial\":");  // being written
  writeFile(path("bot/2025-03-10.10.jsonl"), "{\"f\":10}\n");
  writeGzip("bot/2025-03-10.3.jsonl.gz", "{\"f\":3}\n{\"f\":\"3b\"}\n");
  writeFile(path("bot/2025-03-09.jsonl"), "{\"f\":\"other day\"}\n");
  writeFile(path("bot/2025-03-10.txt"), "{\"f\":\"not a log\"}\n");
  writeFile(path("bot/notes.jsonl"), "{\"f\":\"notes\"}\n");

  // Order is by bytes of the name, not by number: after "2025-03-10." comes '1', '2', '3' or the
  // 'j' of "jsonl", so .1, .10, .2, .3 and the unnumbered file last. The blank line and the "\r"
  // are dropped, and the unfinished "{\"partial\":" still counts as a line.
  auto lines = ReadDayLogs(root_, "bot", year_month_day{2025y / 3 / 10});
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"f\":1}", "{\"f\":10}", "{\"f\":2}",
                                              "{\"partial\":", "{\"f\":3}", "{\"f\":\"3b\"}",
                                              "{\"f\":\"base\"}", "{\"f\":\"base2\"}"}));
}

TEST_F(DayLogsTest, SkipsFilesThatCannotBeRead) {
  writeFile(path("bot/2025-03-10.1.jsonl"), "{\"ok\":1}\n");
  // zlib's gzread passes input without a gzip header through unchanged, so this case needs the
  // reader to tell the two apart.
  writeFile(path("bot/2025-03-10.2.jsonl.gz"), "plain text pretending to be gzip\n");
  std::string gz;
  {
    writeGzip("bot/full.gz", std::string(5000, 'z') + "\n");
    gz = readFile(path("bot/full.gz"));
    std::filesystem::remove(path("bot/full.gz"));
  }
  writeFile(path("bot/2025-03-10.3.jsonl.gz"), gz.substr(0, gz.size() / 2));  // truncated
  // A line at the limit makes the whole file unreadable, even its good lines.
  writeFile(path("bot/2025-03-10.4.jsonl"), "{\"lost\":1}\n" + std::string(1024 * 1024, 'l') + "\n");
  // One byte less is fine.
  std::string longest(1024 * 1024 - 1, 'k');
  // 1048575 characters before the newline, against 1048576 in file 4.
  writeFile(path("bot/2025-03-10.5.jsonl"), longest + "\n");
  // A directory with a log's name must be passed over without failing the call.
  std::filesystem::create_directories(path("bot/2025-03-10.6.jsonl"));

  auto lines = ReadDayLogs(root_, "bot", year_month_day{2025y / 3 / 10});
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], "{\"ok\":1}");
  EXPECT_EQ((*lines)[1], longest);
}

TEST_F(DayLogsTest, EmptyDayAndMissingDirectory) {
  std::filesystem::create_directories(path("bot"));
  auto none = ReadDayLogs(root_, "bot", year_month_day{2025y / 3 / 10});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto missing = ReadDayLogs(root_, "ghost", year_month_day{2025y / 3 / 10});
  ASSERT_FALSE(missing.has_value());
  // The path appears twice in the message: once from the directory read, once from the failed open
  // beneath it.
  std::string dir = path("ghost");
  EXPECT_EQ(missing.error().Message(),
            "read dir " + dir + ": open " + dir + ": no such file or directory");
}

TEST_F(DayLogsTest, TimePointPicksTheCalendarDayOfItsZone) {
  writeFile(path("bot/2025-03-10.jsonl"), "{\"day\":10}\n");
  writeFile(path("bot/2025-03-11.jsonl"), "{\"day\":11}\n");
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Etc/GMT-14", 1);  // fourteen hours east of UTC
  tzset();
  // Noon UTC on the 10th is 02:00 on the 11th at UTC+14, so the two calls below must pick
  // different files.
  auto t = sys_days{2025y / 3 / 10} + 12h;
  auto utc = ReadDayLogs(root_, "bot", t, true);
  auto local = ReadDayLogs(root_, "bot", t);
  // The zone is restored before the first ASSERT, which could return early and leave later tests
  // in the changed zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(utc.has_value());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*utc, std::vector<std::string>{"{\"day\":10}"});
  EXPECT_EQ(*local, std::vector<std::string>{"{\"day\":11}"});
}

// Accepted names are a zero-padded real date, then optionally one number, then .jsonl with or
// without .gz; the bare date passes too. Anything before the date, or a second number, gives
// nullopt.
TEST(ParseDateFromFilename, Cases) {
  struct Case {
    const char* name;
    std::optional<year_month_day> want;
  } cases[] = {
      {"2025-03-04.jsonl", 2025y / 3 / 4},
      {"2025-03-04.jsonl.gz", 2025y / 3 / 4},
      {"2025-03-04.1.jsonl", 2025y / 3 / 4},
      {"2025-03-04.12.jsonl.gz", 2025y / 3 / 4},
      {"2024-02-29.jsonl", 2024y / 2 / 29},
      {"2025-03-04", 2025y / 3 / 4},
      {"notes.jsonl", std::nullopt},
      {"2025-02-29.jsonl", std::nullopt},  // not a real day
      {"2025-3-04.jsonl", std::nullopt},
      {"2025-03-04x.jsonl", std::nullopt},
      {"2025-03-04.1.2.jsonl", std::nullopt},
      {"x.2025-03-04.jsonl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDateFromFilename(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace shell::logger
