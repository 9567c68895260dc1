/*
 * Checks the tool that tells the current date and time, with the clock replaced by one fixed
 * instant so that the expected texts can be written out in full. A test sets the process's TZ,
 * then Run builds the tool with that clock, executes it and hands back its output. TZ is shared by
 * the whole process, so the fixture removes it again after each test.
 */
#include "tools/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tools::clock {
namespace {

// 2025-03-01T10:20:30Z
const auto kInstant = std::chrono::system_clock::from_time_t(1740824430);

class CurrentTime : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // setenv alone changes the environment; tzset makes the C library read the zone again.
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  std::string Run(const std::string& argsJSON) {
    Tool tool = NewCurrentTime([] { return kInstant; });
    Result r = tool.Exec(core::Context::Background(), nlohmann::json::parse(argsJSON));
    EXPECT_FALSE(r.Failed());
    return r.Output;
  }
};

TEST_F(CurrentTime, Definition) {
  Tool tool = NewCurrentTime();
  EXPECT_EQ(tool.Def.Name, "current_time");
  EXPECT_EQ(tool.Def.Description,
            "Returns the current date and time in the server's timezone. Use this when you need "
            "to know the current time or date.");
  ASSERT_EQ(tool.Def.Parameters.size(), 1u);
  EXPECT_EQ(tool.Def.Parameters[0].Name, "format");
  EXPECT_EQ(tool.Def.Parameters[0].Type, "string");
  EXPECT_FALSE(tool.Def.Parameters[0].Required);
}

TEST_F(CurrentTime, FormatsLocalTime) {
  struct Case {
    const char* tz;
    const char* args;
    const char* want;
  };
  // 10:20:30 UTC is 11:20:30 in Madrid (+1 in winter) and 05:20:30 in New York (-5). An empty or
  // non-text format falls back to the default layout.
  const std::vector<Case> cases = {
      {"UTC", "{}", "Current time: 2025-03-01T10:20:30Z\nTimezone: UTC"},
      {"UTC", R"({"format":""})", "Current time: 2025-03-01T10:20:30Z\nTimezone: UTC"},
      {"UTC", R"({"format":42})", "Current time: 2025-03-01T10:20:30Z\nTimezone: UTC"},
      {"Europe/Madrid", "{}", "Current time: 2025-03-01T11:20:30+01:00\nTimezone: CET"},
      {"Europe/Madrid", R"({"format":"%d/%m/%Y %H:%M"})",
       "Current time: 01/03/2025 11:20\nTimezone: CET"},
      {"America/New_York", R"({"format":"%A %H:%M:%S"})",
       "Current time: Saturday 05:20:30\nTimezone: EST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.args);
    SetZone(c.tz);
    EXPECT_EQ(Run(c.args), c.want);
  }
}

TEST_F(CurrentTime, OversizedFormatNeverFails) {
  SetZone("UTC");
  std::string format;
  // 6000 bytes of format. At 24 characters for one %c the full expansion would take 72000, so the
  // bound below shows that it is not printed whole.
  for (int i = 0; i < 3000; ++i) format += "%c";
  std::string out = Run(nlohmann::json{{"format", format}}.dump());
  EXPECT_EQ(out.rfind("Current time: ", 0), 0u);
  EXPECT_LT(out.size(), 5000u);
}

}  // namespace
}  // namespace tools::clock
