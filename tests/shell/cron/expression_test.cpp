/*
 * Checks which cron specs parse, which error text the others give, and when an expression fires
 * next. Most tests are tables whose rows go through Expression::Parse and then Next, with times
 * written as RFC 3339 text and compared as UTC text. The time zone comes from a prefix in the
 * spec, from Parse's second argument, or else from the process's local time. Next answers with a
 * time strictly later than the one given, so feeding each result back in walks through the
 * firings. The last test changes the process-wide TZ variable and puts it back before it checks
 * its results.
 */
#include "shell/cron/expression.h"

#include <stdlib.h>
#include <time.h>

#include <map>

#include <gtest/gtest.h>

#include "core/format.h"

namespace shell::cron {
namespace {

// A time that does not parse fails the test but still gives a default TimePoint, so the remaining
// rows are run.
TimePoint at(const char* rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(TimePoint{});
}

// Expected times are compared as this text, so tables must spell them just as it prints them: with
// Z, and with no fraction for whole seconds.
std::string utc(TimePoint t) { return core::FormatRFC3339(t, true); }

// Gives null, after recording a failure, when the zone cannot be loaded.
std::shared_ptr<const Zone> zone(const char* name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(nullptr);
}

TEST(ExpressionParse, AcceptsTheSyntaxAndRefusesTheRest) {
  struct Case {
    const char* spec;
    const char* err;  // nullptr: accepted; else the start of the error text
  };
  // Some rows turn on how the spec is split. A zone prefix ends at the first space, so
  // "CRON_TZ=UTC" leaves an empty spec, and "TZ= 0 0 * * *" has five good fields but an empty zone
  // name. Six fields are refused because there is no seconds field. Day of week goes up to 7, not
  // 6, since 0 and 7 both mean Sunday.
  const Case cases[] = {
      {"*/5 * * * *", nullptr},
      {"0 9 * * 1-5", nullptr},
      {"0,30 8-18/2 1,15 * *", nullptr},
      {"0 0 1 JAN,jul *", nullptr},
      {"0 0 * * MON-fri", nullptr},
      {"0 12 * * 7", nullptr},
      {"5/15 * ? * *", nullptr},
      {"  0   9 * *  *  ", nullptr},
      {"@yearly", nullptr},
      {"@annually", nullptr},
      {"@monthly", nullptr},
      {"@weekly", nullptr},
      {"@daily", nullptr},
      {"@midnight", nullptr},
      {"@hourly", nullptr},
      {"@every 1h30m", nullptr},
      {"CRON_TZ=Europe/Madrid 0 9 * * *", nullptr},
      {"TZ=America/New_York @daily", nullptr},
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"CRON_TZ=UTC", "empty spec string"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: 0 0 * * * *"},
      {"0 0 * *", "expected exactly 5 fields, found 4"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 8", "end of range (8) above maximum (7): 8"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", "failed to parse int from x"},
      {"* * * foo *", "failed to parse int from foo"},
      {"@every", "@every takes one duration"},
      {"@every 10", "failed to parse duration 10"},
      {"@every -1m", "@every needs a positive duration"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"CRON_TZ=Nowhere/City 0 0 * * *", "provided bad location Nowhere/City: "},
      {"TZ= 0 0 * * *", "provided bad location : empty time zone name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto e = Expression::Parse(c.spec);
    if (!c.err) {
      EXPECT_TRUE(e.has_value()) << e.error().Message();
    } else {
      // Must be fatal: error() may not be read from a spec that was accepted. It also ends the
      // test, so later rows are not tried.
      ASSERT_FALSE(e.has_value());
      // Only the start is compared, which lets a row leave out the tail, such as the spec quoted
      // after "found 4" or the system's reason after a bad location.
      EXPECT_TRUE(e.error().Message().starts_with(c.err)) << e.error().Message();
    }
  }
}

TEST(ExpressionNext, TableInUTC) {
  struct Case {
    const char* spec;
    const char* after;
    const char* next;  // nullptr: never
  };
  const Case cases[] = {
      {"*/5 * * * *", "2024-01-01T10:02:30Z", "2024-01-01T10:05:00Z"},
      {"*/5 * * * *", "2024-01-01T10:05:00Z", "2024-01-01T10:10:00Z"},
      {"* * * * *", "2024-12-31T23:59:59.5Z", "2025-01-01T00:00:00Z"},
      // Weekdays at nine: Friday's has passed, Monday's is next.
      {"0 9 * * 1-5", "2024-01-05T09:00:00Z", "2024-01-08T09:00:00Z"},
      {"0 9 * * mon-fri", "2024-01-06T08:00:00Z", "2024-01-08T09:00:00Z"},
      // Leap days.
      {"0 0 29 2 *", "2023-01-01T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 28 2 *", "2024-02-28T00:00:00Z", "2025-02-28T00:00:00Z"},
      {"0 0 30 2 *", "2024-01-01T00:00:00Z", nullptr},
      {"0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      // Day of month and day of week both restricted: either matches.
      {"0 0 13 * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"0 0 13 * 5", "2024-09-06T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"0 0 13 * 5", "2024-09-13T00:00:00Z", "2024-09-20T00:00:00Z"},
      // One of them "*": only the other counts.
      {"0 0 13 * *", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"0 0 * * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      // A field starting with "*" counts as "*", steps included: the 1st, 11th, 21st or 31st
      // that is also a Friday.
      {"0 0 */10 * 5", "2024-09-01T00:00:00Z", "2024-10-11T00:00:00Z"},
      // Sunday as 0, 7 and sun.
      {"0 12 * * 0", "2024-09-02T00:00:00Z", "2024-09-08T12:00:00Z"},
      {"0 12 * * 7", "2024-09-02T00:00:00Z", "2024-09-08T12:00:00Z"},
      {"0 12 * * SUN", "2024-09-02T00:00:00Z", "2024-09-08T12:00:00Z"},
      {"0 0 1 jan,jul *", "2024-02-01T00:00:00Z", "2024-07-01T00:00:00Z"},
      {"15 10-12/2 * * *", "2024-05-01T10:15:00Z", "2024-05-01T12:15:00Z"},
      {"5/20 * * * *", "2024-05-01T10:46:00Z", "2024-05-01T11:05:00Z"},
      {"@hourly", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"},
      {"@daily", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00Z"},
      {"@weekly", "2024-05-01T10:00:00Z", "2024-05-05T00:00:00Z"},
      {"@monthly", "2024-05-01T10:00:00Z", "2024-06-01T00:00:00Z"},
      {"@yearly", "2024-05-01T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"@every 90s", "2024-05-01T10:00:00.5Z", "2024-05-01T10:01:30Z"},
      {"@every 1h", "2024-05-01T10:20:00Z", "2024-05-01T11:20:00Z"},
  };
  auto z = zone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " after " + c.after);
    // These specs carry no prefix, so the zone passed here applies and the table does not depend
    // on the machine's local time.
    auto e = Expression::Parse(c.spec, z);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    auto n = e->Next(at(c.after));
    // An expression that can never match, such as 30 February, must end the search with an empty
    // result. The search still has to reach far enough for leap days: from 1 March 2024 the next
    // 29 February is almost four years away.
    if (!c.next) {
      EXPECT_FALSE(n.has_value());
    } else {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(utc(*n), c.next);
    }
  }
}

// New York in 2024: clocks go from 02:00 EST to 03:00 EDT on 10 March (07:00Z) and from
// 02:00 EDT back to 01:00 EST on 3 November (06:00Z).
TEST(ExpressionNext, DaylightSavingDays) {
  struct Case {
    const char* spec;
    const char* after;
    const char* next;
  };
  // To work out a row, add the local offset: New York is 4 hours behind UTC in summer and 5 in
  // winter. So 02:30 on 11 March is 06:30Z, while 01:30 is 05:30Z on 3 November (first pass) and
  // 06:30Z a day later. The hourly rows jump from 05:00Z to 07:00Z because 06:00Z is 01:00 for the
  // second time. Madrid is 2 hours ahead in summer and 1 in winter.
  const Case cases[] = {
      // 02:30 does not exist on 10 March: it fires at the jump, then normally again.
      {"CRON_TZ=America/New_York 30 2 * * *", "2024-03-09T12:00:00Z", "2024-03-10T07:00:00Z"},
      {"CRON_TZ=America/New_York 30 2 * * *", "2024-03-10T07:00:00Z", "2024-03-11T06:30:00Z"},
      {"CRON_TZ=America/New_York 0 3 * * *", "2024-03-09T12:00:00Z", "2024-03-10T07:00:00Z"},
      {"TZ=America/New_York * * * * *", "2024-03-10T06:59:00Z", "2024-03-10T07:00:00Z"},
      {"TZ=America/New_York * * * * *", "2024-03-10T07:00:00Z", "2024-03-10T07:01:00Z"},
      // 01:30 happens twice on 3 November: only the first one fires.
      {"CRON_TZ=America/New_York 30 1 * * *", "2024-11-02T12:00:00Z", "2024-11-03T05:30:00Z"},
      {"CRON_TZ=America/New_York 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"},
      {"CRON_TZ=America/New_York 0 * * * *", "2024-11-03T05:00:00Z", "2024-11-03T07:00:00Z"},
      {"CRON_TZ=America/New_York 0 * * * *", "2024-11-03T05:59:00Z", "2024-11-03T07:00:00Z"},
      // Starting inside the repeated hour (second pass): the earlier pass already had it.
      {"CRON_TZ=America/New_York 45 1 * * *", "2024-11-03T06:10:00Z", "2024-11-04T06:45:00Z"},
      // Ordinary days in a zone with a summer offset.
      {"CRON_TZ=Europe/Madrid 0 9 * * *", "2024-07-01T00:00:00Z", "2024-07-01T07:00:00Z"},
      {"CRON_TZ=Europe/Madrid 0 9 * * *", "2024-12-01T00:00:00Z", "2024-12-01T08:00:00Z"},
      // Madrid 2024: 02:00 -> 03:00 on 31 March (01:00Z), 03:00 -> 02:00 on 27 October.
      {"CRON_TZ=Europe/Madrid 30 2 * * *", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00Z"},
      {"CRON_TZ=Europe/Madrid 30 2 * * *", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
      {"CRON_TZ=Europe/Madrid 30 2 * * *", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " after " + c.after);
    // No zone argument: each row's own prefix names the zone.
    auto e = Expression::Parse(c.spec);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    auto n = e->Next(at(c.after));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(utc(*n), c.next);
  }
}

// A daily entry fires exactly once on every local day around both changes, whatever time
// of the night it names.
TEST(ExpressionNext, DailyEntriesFireOncePerLocalDayAcrossChanges) {
  auto ny = zone("America/New_York");
  // 02:00, 02:30 and 02:59 fall in the hour skipped in March, and 01:30 in the hour repeated in
  // November. 03:00 is the first minute after the jump; midnight and noon lie away from both
  // changes.
  for (const char* spec : {"0 0 * * *", "30 1 * * *", "0 2 * * *", "30 2 * * *", "59 2 * * *",
                           "0 3 * * *", "0 12 * * *"}) {
    // Both starts are three days before a change, so seven daily firings run past it: 02:30 from 7
    // March covers the 8th to the 14th, with the change on the 10th.
    for (const char* from : {"2024-03-07T12:00:00Z", "2024-10-31T12:00:00Z"}) {
      SCOPED_TRACE(std::string(spec) + " from " + from);
      auto e = Expression::Parse(spec, ny);
      ASSERT_TRUE(e.has_value());
      // Firings counted per New York date, keyed by the day's number since the epoch.
      std::map<int64_t, int> perDay;
      TimePoint t = at(from);
      for (int i = 0; i < 7; ++i) {
        auto n = e->Next(t);
        ASSERT_TRUE(n.has_value());
        // Without progress the loop would count the same instant again and blame the day count
        // instead of Next.
        ASSERT_GT(*n, t);
        auto wall = ny->ToWall(std::chrono::floor<std::chrono::seconds>(*n));
        ++perDay[std::chrono::floor<std::chrono::days>(wall).count()];
        t = *n;
      }
      // Seven firings on seven different dates leave no date with two; the loop below names the
      // date when one has.
      EXPECT_EQ(perDay.size(), 7u);
      for (const auto& [day, n] : perDay) EXPECT_EQ(n, 1) << "day " << day;
    }
  }
}

// Without a prefix the launcher's local time applies, TZ included.
TEST(ExpressionNext, LocalTimeFollowsTZ) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv pointed to. After this, old only tells
  // whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  // Makes the C library read the changed TZ.
  tzset();
  auto e = Expression::Parse("30 2 * * *");
  ASSERT_TRUE(e.has_value());
  // Both questions are asked while TZ still names New York; the results are checked after it is
  // restored.
  auto n = e->Next(at("2024-03-09T12:00:00Z"));
  auto n2 = e->Next(at("2024-07-01T00:00:00Z"));
  // Restored before the results are asserted, since a failed ASSERT returns from the test and
  // would leave New York time to the tests that follow. A TZ that was unset is removed rather than
  // set to empty, which is a different setting.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(n.has_value());
  // 02:30 is skipped on this day, so local time follows the same rule as a named zone and fires at
  // the jump.
  EXPECT_EQ(utc(*n), "2024-03-10T07:00:00Z");
  ASSERT_TRUE(n2.has_value());
  // The start is 20:00 on 30 June in New York, so the next 02:30 is on 1 July, at the summer
  // offset of 4 hours.
  EXPECT_EQ(utc(*n2), "2024-07-01T06:30:00Z");
}

}  // namespace
}  // namespace shell::cron
