/*
 * Checks FormatTime and ParseTime against fixed UTC instants built by at(), so no result depends
 * on the current time. Formatting is held to exact text, parsing to several spellings of one
 * instant plus malformed input, and sorting the formatted text must give time order.
 */
#include "shell/memory/time_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace shell::memory {
namespace {

using namespace std::chrono;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  // The sum is in nanoseconds and is cast to the clock's own tick, so the 1 ns cases need a clock
  // that fine.
  return time_point_cast<system_clock::duration>(
      sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(TimeText, FormatsUTCWithTrimmedFraction) {
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {at(2025, 3, 1, 10, 20, 30, 0), "2025-03-01 10:20:30 +0000 UTC"},
      {at(2025, 3, 1, 10, 20, 30, 123456000), "2025-03-01 10:20:30.123456 +0000 UTC"},
      {at(2025, 3, 1, 10, 20, 30, 123456789), "2025-03-01 10:20:30.123456789 +0000 UTC"},
      {at(2025, 3, 1, 10, 20, 30, 500000000), "2025-03-01 10:20:30.5 +0000 UTC"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31 23:59:59.000000001 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(TimeText, ParsesEveryStoredForm) {
  auto base = at(2025, 3, 1, 10, 20, 30, 0);
  // An offset is subtracted to reach UTC: 12:20:30 at +0200 is 10:20:30, which is base.
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2025-03-01 10:20:30.123456789 +0000 UTC", base + nanoseconds(123456789)},
      {"2025-03-01 10:20:30 +0000 UTC", base},
      {"2025-03-01 10:20:30", base},  // SQLite's CURRENT_TIMESTAMP
      {"2025-03-01T10:20:30.5Z", base + milliseconds(500)},
      {"2025-03-01 12:20:30 +0200 CEST", base},
      {"2025-03-01T12:20:30+02:00", base},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Near misses must fail too: month 13, a point without digits, a zone name without an offset, a
  // trailing space.
  for (const char* bad : {"", "2025-03-01", "2025-13-01 10:20:30", "2025-03-01 10:20:30.",
                          "2025-03-01 10:20:30 UTC", "1740824430", "2025-03-01 10:20:30 +0000 "}) {
    auto got = ParseTime(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_NE(got.error().Message().find("parse time"), std::string::npos);
  }
}

TEST(TimeText, TextOrderIsTimeOrder) {
  // LoadMessages sorts by the text; the trimmed fraction must not break that.
  auto t = at(2025, 3, 1, 10, 20, 30, 0);
  // Kept in ascending order, since neighbours are compared. 5, 50 and 500 ms give .005, .05 and
  // .5; against .500000001, the space after .5 sorts before a digit.
  std::vector<system_clock::time_point> times = {
      t, t + nanoseconds(1), t + milliseconds(5), t + milliseconds(50), t + milliseconds(500),
      t + milliseconds(500) + nanoseconds(1), t + seconds(1), t + hours(24 * 40)};
  for (size_t i = 1; i < times.size(); i++) {
    EXPECT_LT(FormatTime(times[i - 1]), FormatTime(times[i])) << i;
  }
  EXPECT_LT("2025-03-01 10:20:30", FormatTime(t + nanoseconds(1)));
}

}  // namespace
}  // namespace shell::memory
