/*
 * Drives a DailyRotatingWriter with a hand-moved clock and checks which file a record lands in,
 * across UTC day changes, the size limit, restarts and failed opens. A record passes through Write
 * into a queue and may reach the disk later, so a test has to Flush, Close, destroy the writer or
 * poll before it looks at a file. The fixture's clock_ is shared by the writers a test opens, and
 * setting it between writes forces a day change. ReadDayLogs and readLogFile turn the results back
 * into lines, gzipped files included.
 */
#include "shell/logger/daily_rotating_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/logger/day_logs.h"
#include "temp_dir.h"
#include "tests/common/wait.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace shell::logger {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// A clock the test moves by hand.
struct FakeClock {
  // One second before midnight UTC, so a small step changes the day. Atomic, so the test may move
  // it while another thread reads it.
  std::atomic<system_clock::time_point> now{sys_days{2025y / 3 / 9} + 23h + 59min + 59s};
  // The function points at this clock, which must therefore outlive the writers that use it.
  NowFunc func() {
    return [this] { return now.load(); };
  }
};

class DailyRotatingWriterTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<DailyRotatingWriter> open(int64_t maxSizeMB, bool compress) {
    auto w = NewDailyRotatingWriter(root_, "bot", maxSizeMB, compress, clock_.func());
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? *w : nullptr;
  }
  void write(DailyRotatingWriter& w, const std::string& p) {
    auto s = w.Write(p);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  // The file's content once everything queued so far is written.
  std::string file(DailyRotatingWriter& w, const std::string& name) {
    EXPECT_TRUE(w.Flush().has_value());
    return readFile(path("bot/" + name));
  }
  std::string file(const std::string& name) { return readFile(path("bot/" + name)); }
  bool has(const std::string& name) { return exists(path("bot/" + name)); }

  FakeClock clock_;
};

TEST_F(DailyRotatingWriterTest, FirstWriteAfterUTCMidnightStartsTheNewDaysFile) {
  auto w = open(50, false);
  ASSERT_TRUE(w);
  EXPECT_TRUE(has("2025-03-09.jsonl"));  // opened at construction
  write(*w, "{\"n\":1}\n");
  clock_.now = sys_days{2025y / 3 / 10} + 1ms;
  write(*w, "{\"n\":2}\n");
  write(*w, "{\"n\":3}\n");
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(file("2025-03-09.jsonl"), "{\"n\":1}\n");
  EXPECT_EQ(file("2025-03-10.jsonl"), "{\"n\":2}\n{\"n\":3}\n");
  EXPECT_FALSE(has("2025-03-09.jsonl.gz"));  // compression is off
}

TEST_F(DailyRotatingWriterTest, QueuedRecordsReachTheFileWithoutFlush) {
  auto w = open(50, false);
  ASSERT_TRUE(w);
  write(*w, "{\"n\":1}\n");
  write(*w, "{\"n\":2}\n");
  std::string want = "{\"n\":1}\n{\"n\":2}\n";
  testutil::WaitUntil([&] { return file("2025-03-09.jsonl") == want; });
  EXPECT_EQ(file("2025-03-09.jsonl"), want);
}

TEST_F(DailyRotatingWriterTest, SizeLimitMovesToContinuationFiles) {
  auto w = open(1, false);
  ASSERT_TRUE(w);
  // kMiB - 6 bytes plus the 6 of "12345\n" make exactly kMiB, which still fits; the 2 bytes of
  // "b\n" would pass it and go to .1.
  write(*w, std::string(kMiB - 6, 'a'));
  write(*w, "12345\n");  // exactly at the limit: same file
  write(*w, "b\n");      // past it: next file
  EXPECT_EQ(file(*w, "2025-03-09.jsonl").size(), kMiB);
  EXPECT_EQ(file(*w, "2025-03-09.1.jsonl"), "b\n");
  // A record larger than the limit goes whole into a file of its own.
  std::string huge(2 * kMiB, 'h');
  // .1 already holds "b\n", so the big record moves on to .2; that file is then over the limit and
  // "c\n" opens .3.
  write(*w, huge);
  write(*w, "c\n");
  EXPECT_EQ(file(*w, "2025-03-09.2.jsonl"), huge);
  EXPECT_EQ(file(*w, "2025-03-09.3.jsonl"), "c\n");
  // A new day starts again without suffix.
  clock_.now = sys_days{2025y / 3 / 10};
  write(*w, "d\n");
  EXPECT_EQ(file(*w, "2025-03-10.jsonl"), "d\n");
}

TEST_F(DailyRotatingWriterTest, CompressesOnlyTheFileClosedByADayChange) {
  auto w = open(1, true);
  ASSERT_TRUE(w);
  // Fills the first file to exactly kMiB, so the next record has to move to .1. That leaves .1 as
  // the open file when the day changes, and it is the one that gets compressed.
  write(*w, std::string(kMiB - 1, 'a') + "\n");
  write(*w, "{\"after\":\"size rotation\"}\n");  // to .1; the first file stays plain
  clock_.now = sys_days{2025y / 3 / 10} + 5min;
  write(*w, "{\"day\":2}\n");
  ASSERT_TRUE(w->Close().has_value());  // waits for the compression

  EXPECT_TRUE(has("2025-03-09.jsonl"));
  EXPECT_FALSE(has("2025-03-09.jsonl.gz"));
  EXPECT_FALSE(has("2025-03-09.1.jsonl"));
  ASSERT_TRUE(has("2025-03-09.1.jsonl.gz"));
  auto lines = readLogFile(path("bot/2025-03-09.1.jsonl.gz"));
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  EXPECT_EQ(*lines, std::vector<std::string>{"{\"after\":\"size rotation\"}"});
  EXPECT_EQ(file("2025-03-10.jsonl"), "{\"day\":2}\n");
}

TEST_F(DailyRotatingWriterTest, DayChangeLeavesOnlyTheGzipOfTheDay) {
  auto w = open(50, true);
  ASSERT_TRUE(w);
  write(*w, "{\"n\":1}\n");
  clock_.now = sys_days{2025y / 3 / 10};
  write(*w, "{\"n\":2}\n");
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_FALSE(has("2025-03-09.jsonl"));
  auto lines = readLogFile(path("bot/2025-03-09.jsonl.gz"));
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  EXPECT_EQ(*lines, std::vector<std::string>{"{\"n\":1}"});
}

TEST_F(DailyRotatingWriterTest, RestartAppendsAndCountsWhatTheFilesHold) {
  {
    // No Close or Flush here: leaving the block destroys the writer, and the record must have
    // reached the file by then.
    auto w = open(1, false);
    ASSERT_TRUE(w);
    write(*w, "first run\n");
  }
  {
    auto w = open(1, false);
    ASSERT_TRUE(w);
    write(*w, "second run\n");
  }
  EXPECT_EQ(file("2025-03-09.jsonl"), "first run\nsecond run\n");

  // The day's first file is now full and .1 holds something from an earlier run.
  writeFile(path("bot/2025-03-09.jsonl"), std::string(kMiB - 2, 'x') + "\n");
  writeFile(path("bot/2025-03-09.1.jsonl"), std::string(kMiB - 2, 'y') + "\n");
  auto w = open(1, false);
  ASSERT_TRUE(w);
  // One step per write: the record moves on to .1 and is appended to what it holds; the
  // next one finds .1 full as well and moves on to .2.
  write(*w, "next\n");
  write(*w, "more\n");
  EXPECT_EQ(file(*w, "2025-03-09.jsonl").size(), kMiB - 1);
  EXPECT_EQ(file(*w, "2025-03-09.1.jsonl"), std::string(kMiB - 2, 'y') + "\nnext\n");
  EXPECT_EQ(file(*w, "2025-03-09.2.jsonl"), "more\n");
}

TEST_F(DailyRotatingWriterTest, ConstructionAndWriteErrors) {
  writeFile(path("plainfile"), "not a directory");
  auto notDir = NewDailyRotatingWriter(path("plainfile"), "bot", 1, false, clock_.func());
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().Message(),
            "create log dir " + path("plainfile/bot") + ": mkdir " + path("plainfile") +
                ": not a directory");

  std::filesystem::create_directories(path("bot/2025-03-09.jsonl"));
  auto isDir = NewDailyRotatingWriter(root_, "bot", 1, false, clock_.func());
  ASSERT_FALSE(isDir.has_value());
  std::string file = path("bot/2025-03-09.jsonl");
  EXPECT_EQ(isDir.error().Message(),
            "open log file " + file + ": open " + file + ": is a directory");

  // A rotation that cannot open its file writes nothing; the next write tries again.
  std::filesystem::remove(file);
  auto w = open(1, false);
  ASSERT_TRUE(w);
  // A directory again blocks the file name, this time for the next day and after the writer is
  // open, so that it is met during rotation.
  std::filesystem::create_directories(path("bot/2025-03-10.jsonl"));
  clock_.now = sys_days{2025y / 3 / 10};
  auto failed = w->Write("lost\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("open log file " + path("bot/2025-03-10.jsonl"), 0), 0u)
      << failed.error().Message();
  std::filesystem::remove(path("bot/2025-03-10.jsonl"));
  // The clock hasn't moved, so this success shows that the failed rotation was not taken as done.
  write(*w, "kept\n");
  EXPECT_EQ(this->file(*w, "2025-03-10.jsonl"), "kept\n");

  ASSERT_TRUE(w->Close().has_value());
  EXPECT_TRUE(w->Close().has_value());
  // Closing twice is allowed, but a write after Close must report an error.
  EXPECT_FALSE(w->Write("after close\n").has_value());
}

TEST_F(DailyRotatingWriterTest, ConcurrentWritersKeepRecordsWhole) {
  auto w = open(1, false);
  ASSERT_TRUE(w);
  // 6000 records with 300 to 699 bytes of padding: the padding alone comes to 2,937,000 bytes,
  // about 2.8 MiB, so at 1 MiB a file at least three are needed and .2 must exist.
  constexpr int kThreads = 4, kEach = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string rec = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                          ",\"pad\":\"" + std::string(static_cast<size_t>(300 + i % 400), 'p') +
                          "\"}\n";
        ASSERT_TRUE(w->Write(rec).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Comes after the joins, because a write that followed Close would fail.
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_TRUE(has("2025-03-09.2.jsonl"));  // several continuation files were needed
  auto lines = ReadDayLogs(root_, "bot", year_month_day{2025y / 3 / 9});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : *lines) ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
  for (const auto& entry : std::filesystem::directory_iterator(path("bot"))) {
    // No file passed the limit (every record is far smaller than it).
    EXPECT_LE(entry.file_size(), kMiB) << entry.path();
  }
}

TEST(UTCDay, FormatsTheUTCCalendarDate) {
  // The time is cut down to the day, not rounded: one millisecond before midnight still gives the
  // 9th.
  EXPECT_EQ(utcDay(sys_days{2025y / 3 / 9} + 23h + 59min + 59s + 999ms), "2025-03-09");
  EXPECT_EQ(utcDay(sys_days{2025y / 3 / 10}), "2025-03-10");
  EXPECT_EQ(utcDay(sys_days{1999y / 12 / 31} + 1h), "1999-12-31");
}

}  // namespace
}  // namespace shell::logger
