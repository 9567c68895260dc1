/*
 * Runs real agent loggers against a temporary directory and inspects what they leave: the shape of
 * the records, which levels get through, where output goes in stdout mode, and when old daily
 * files are deleted. NewAgentLogger hands back a logger together with a cleanup; records are
 * written through the former, and the latter ends the periodic sweep. Log files are read back with
 * ReadDayLogs after cleanup or after the handle is destroyed. sweepOldFiles is also called
 * directly with a fixed time, so its date arithmetic can be checked without waiting.
 */
#include "shell/logger/agent_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "shell/logger/daily_rotating_writer.h"
#include "shell/logger/day_logs.h"
#include "temp_dir.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace shell::logger {
namespace {

class AgentLoggerTest : public testing::TempDirTest {
 protected:
  // Polls until cond holds or a generous limit passes.
  template <class F>
  static bool eventually(F cond) {
    // 500 rounds of 10 ms give about 5 seconds; the check after the loop covers a condition that
    // came true during the last sleep.
    for (int i = 0; i < 500; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }
};

TEST_F(AgentLoggerTest, WritesJSONRecordsWithAgentIDIntoTodaysFile) {
  auto al = NewAgentLogger({.BaseDir = root_, .AgentID = "asistente"});
  ASSERT_TRUE(al.has_value()) << al.error().Message();
  al->logger.Debug("dropped at info");
  al->logger.With("component", "llm").Info("llm_response", {{"duration_ms", 42}});
  al->cleanup();
  al->cleanup();  // a second call does nothing

  auto lines = ReadDayLogs(root_, "asistente", system_clock::now(), true);
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  ASSERT_EQ(lines->size(), 1u);
  // ordered_json keeps keys in the order written, which plain json would sort, so the field order
  // itself can be checked.
  auto j = nlohmann::ordered_json::parse(lines->at(0));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "agent_id", "component",
                                            "duration_ms"}));
  EXPECT_EQ(j["agent_id"], "asistente");
  EXPECT_EQ(j["duration_ms"], 42);
  EXPECT_TRUE(exists(path("asistente/" + utcDay(system_clock::now()) + ".jsonl")));
}

TEST_F(AgentLoggerTest, LevelComesFromTheConfig) {
  auto al = NewAgentLogger({.BaseDir = root_, .AgentID = "a", .Level = core::LogLevel::Debug});
  ASSERT_TRUE(al.has_value());
  EXPECT_TRUE(al->logger.Enabled(core::LogLevel::Debug));
  al->cleanup();
  auto quiet = NewAgentLogger({.BaseDir = root_, .AgentID = "b", .Level = core::LogLevel::Error});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->logger.Enabled(core::LogLevel::Warn));
  quiet->cleanup();
}

TEST_F(AgentLoggerTest, StdoutModeWritesToStandardOutputOnly) {
  std::string cwd = std::filesystem::current_path();
  // A relative "stdout" directory or file created by mistake would land in the empty temporary
  // directory, where the is_empty check below finds it.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  ::testing::internal::CaptureStdout();
  auto al = NewAgentLogger({.BaseDir = "stdout", .AgentID = "launcher"});
  ASSERT_TRUE(al.has_value());
  al->logger.Warn("could not create file logger, falling back to stdout", {{"err", "x"}});
  al->cleanup();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  EXPECT_TRUE(std::filesystem::is_empty(root_));  // no directory, no file
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["agent_id"], "launcher");
  // Starts at "level" because the time in front of it changes from run to run.
  EXPECT_EQ(out.substr(out.find("\"level\"")),
            "\"level\":\"WARN\",\"msg\":\"could not create file logger, falling back to "
            "stdout\",\"agent_id\":\"launcher\",\"err\":\"x\"}\n");
}

TEST_F(AgentLoggerTest, WriterErrorIsReturnedUnchanged) {
  // A regular file in place of the log root makes creating its bot subdirectory fail.
  writeFile(path("blocked"), "a file where the log root should be");
  auto al = NewAgentLogger({.BaseDir = path("blocked"), .AgentID = "bot"});
  ASSERT_FALSE(al.has_value());
  EXPECT_EQ(al.error().Message(), "create log dir " + path("blocked/bot") + ": mkdir " +
                                      path("blocked") + ": not a directory");
}

TEST_F(AgentLoggerTest, SweepDeletesDatedFilesOlderThanMaxAge) {
  // With 7 days counted back from noon on 10 March the limit is noon on 3 March: files dated 3
  // March fall before it and go, those of 4 March stay. The files have just been written, so their
  // age has to come from the name.
  const char* deleted[] = {"2025-03-03.jsonl", "2025-03-03.1.jsonl", "2025-03-03.jsonl.gz",
                           "2025-02-01.2.jsonl.gz", "1999-12-31.jsonl"};
  // An old date alone doesn't suffice: 2025-03-01.txt and 2025-03-01.log.gz lack the .jsonl part,
  // and the undated names can't be aged.
  const char* kept[] = {"2025-03-04.jsonl", "2025-03-04.1.jsonl.gz", "2025-03-10.jsonl",
                        "notes.jsonl", "2025-03-01.txt", "2025-03-01.log.gz", "old.jsonl.gz"};
  for (const char* n : deleted) writeFile(path("bot/") + n, "{}\n");
  for (const char* n : kept) writeFile(path("bot/") + n, "{}\n");
  std::filesystem::create_directories(path("bot/2025-01-01.jsonl"));  // a directory, not a file

  sweepOldFiles(path("bot"), 7, sys_days{2025y / 3 / 10} + 12h);
  for (const char* n : deleted) EXPECT_FALSE(exists(path("bot/") + n)) << n;
  for (const char* n : kept) EXPECT_TRUE(exists(path("bot/") + n)) << n;
  EXPECT_TRUE(exists(path("bot/2025-01-01.jsonl")));

  sweepOldFiles(path("missing"), 7, system_clock::now());  // silently nothing
}

TEST_F(AgentLoggerTest, SweepRunsAtStartAndPeriodicallyUntilCleanup) {
  writeFile(path("bot/2000-01-01.jsonl"), "{}\n");
  auto al = NewAgentLogger(
      {.BaseDir = root_, .AgentID = "bot", .MaxAgeDays = 3, .CleanupInterval = 20ms});
  ASSERT_TRUE(al.has_value());
  EXPECT_TRUE(eventually([&] { return !exists(path("bot/2000-01-01.jsonl")); }));

  // Created after the first file has gone, so a sweep at start alone could not remove it.
  writeFile(path("bot/2000-01-02.jsonl.gz"), "x");
  EXPECT_TRUE(eventually([&] { return !exists(path("bot/2000-01-02.jsonl.gz")); }));

  al->cleanup();
  writeFile(path("bot/2000-01-03.jsonl"), "{}\n");
  std::this_thread::sleep_for(100ms);  // several intervals: a running sweep would delete it
  EXPECT_TRUE(exists(path("bot/2000-01-03.jsonl")));
}

TEST_F(AgentLoggerTest, DroppingTheCleanupStopsTheSweep) {
  // Declared outside the block so that the logger outlives the handle; writing must go on working
  // after the sweep has stopped.
  core::Logger kept;
  {
    auto al = NewAgentLogger({.BaseDir = root_, .AgentID = "bot", .CleanupInterval = 10ms});
    ASSERT_TRUE(al.has_value());
    kept = al->logger;
  }  // cleanup never called: the sweep task is stopped and joined here
  kept.Info("still writing");
  writeFile(path("bot/2000-01-03.jsonl"), "{}\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exists(path("bot/2000-01-03.jsonl")));
  auto lines = ReadDayLogs(root_, "bot", system_clock::now(), true);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 1u);
}

}  // namespace
}  // namespace shell::logger
