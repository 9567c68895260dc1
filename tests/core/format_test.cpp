#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace core {
namespace {

TEST(Quote, GoEscapes) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {"hola", R"("hola")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
           {std::string("\x00\x07\x7f", 3), R"("\x00\a\x7f")"},
           {"año ☃ 🙂", R"("año ☃ 🙂")"},
           {"\xff" "ok", R"("\xffok")"},
           {"zero\u200bwidth", R"("zero\u200bwidth")"},
           {"nb\u00a0sp", R"("nb\u00a0sp")"},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Duration, FormatLikeGo) {
  struct Case { Duration d; std::string want; };
  for (const auto& c : std::vector<Case>{
           {0s, "0s"}, {45s, "45s"}, {2min, "2m0s"}, {1h + 2min + 3s, "1h2m3s"},
           {1500ms, "1.5s"}, {500ms, "500ms"}, {1500us, "1.5ms"}, {1us, "1µs"},
           {999ns, "999ns"}, {-90s, "-1m30s"}, {26h, "26h0m0s"},
           {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, ParseAcceptsUnitsAndRejectsBareNumbers) {
  struct Case { std::string in; Duration want; };
  for (const auto& c : std::vector<Case>{
           {"30s", 30s}, {"1h30m", 90min}, {"1.5h", 90min}, {"-2m", -2min},
           {"300ms", 300ms}, {"1us", 1us}, {"1µs", 1us}, {"+5s", 5s}, {".5s", 500ms},
           {"1h2m3.5s", 1h + 2min + 3500ms}, {"0s", 0s},
       }) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad { std::string in, msg; };
  for (const auto& c : std::vector<Bad>{
           {"30", "time: missing unit in duration \"30\""},
           {"0", "time: missing unit in duration \"0\""},
           {"", "time: invalid duration \"\""},
           {"abc", "time: invalid duration \"abc\""},
           {"5x", "time: unknown unit \"x\" in duration \"5x\""},
           {".s", "time: invalid duration \".s\""},
           {"9999999999999h", "time: invalid duration \"9999999999999h\""},
       }) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

TEST(EscapeHTML, MarkupAndQuotesBecomeText) {
  EXPECT_EQ(EscapeHTML("<script>alert('x&y')</script> \"ok\""),
            "&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt; &quot;ok&quot;");
  EXPECT_EQ(EscapeHTML("plain ünïcode"), "plain ünïcode");
}

TEST(FormatList, LikePercentV) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");
}

TEST(RFC3339, NanoTrimsAndRoundTrips) {
  using sc = std::chrono::system_clock;
  sc::time_point t = sc::time_point(std::chrono::seconds(1741608000)) + 120ms;  // 2025-03-10T12:00:00.12Z
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2025-03-10T12:00:00.12Z");
  EXPECT_EQ(FormatRFC3339(t, true), "2025-03-10T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(sc::time_point(std::chrono::seconds(1741608000)), true),
            "2025-03-10T12:00:00Z");
  auto back = ParseRFC3339("2025-03-10T13:00:00.12+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2025-03-10 12:00:00"));

  setenv("TZ", "America/Bogota", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-10T07:00:00.12-05:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-10T12:00:00.12Z");
}

}  // namespace
}  // namespace core
