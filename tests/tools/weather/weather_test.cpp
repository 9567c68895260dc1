/*
 * Runs the get_weather tool over HTTP against a local fake that answers both the geocoding and the
 * forecast requests. A call has two steps: the city name is looked up first, and the coordinates
 * found there go into the forecast request, so a failed lookup ends the call before any forecast
 * is asked for. The tests compare the Spanish report, the exact request targets and the start of
 * the error messages. Passing nullopt as a canned reply puts the fake back to its own data. The
 * last two tests need no server and check the weather code texts and the options read from the
 * environment.
 */
#include "tools/weather/weather.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/fake_services.h"

namespace tools::weather {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeOpenMeteo;
using testsupport::FakeReply;

// Each test gets its own fake with two known cities and one forecast, so canned replies and
// recorded requests do not carry over from test to test.
class Weather : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start().has_value());
    fake.AddCity({"Madrid", "España", 40.4165, -3.70256});
    fake.AddCity({"New York", "Estados Unidos", 40.71427, -74.00597});
    // The figures are picked to show rounding in the report: wind 8.44 prints as 8.4, and the
    // days' 4.6/14.2 and 2.0/11.5 print as 5/14 and 2/12. The second day has no rain chance, which
    // the report shows as 0%.
    fake.SetWeather({12.3,
                     65,
                     10.0,
                     3,
                     8.44,
                     {{"2025-01-10", 4.6, 14.2, 61, 80}, {"2025-01-11", 2.0, 11.5, 0, std::nullopt}}});
  }

  // The geocoding address has no trailing slash and the forecast address has one. Both must lead
  // to targets with a single slash, as the exact "/v1/..." comparisons check.
  Options opts(core::Duration timeout = 5s) {
    Options o;
    o.geocodingURL = fake.BaseURL();
    o.forecastURL = fake.BaseURL() + "/";
    o.timeout = timeout;
    return o;
  }

  // Builds a new tool for each call, so a timeout passed here applies to that call alone. ctx is a
  // second, independent way to end the call.
  Result run(const nlohmann::json& args, const core::Context& ctx = core::Context::Background(),
             core::Duration timeout = 5s) {
    return NewWeather(opts(timeout)).Exec(ctx, args);
  }

  FakeOpenMeteo fake;
};

TEST_F(Weather, Definition) {
  Tool tool = NewWeather(opts());
  EXPECT_EQ(tool.Def.Name, "get_weather");
  EXPECT_EQ(tool.Def.Description,
            "Get current weather conditions and 3-day forecast for a city. Returns temperature, "
            "humidity, wind speed, and weather description.");
  ASSERT_EQ(tool.Def.Parameters.size(), 1u);
  EXPECT_EQ(tool.Def.Parameters[0].Name, "city");
  EXPECT_EQ(tool.Def.Parameters[0].Type, "string");
  EXPECT_EQ(tool.Def.Parameters[0].Description,
            "City name to look up (e.g. 'Madrid', 'New York', 'Tokyo')");
  EXPECT_TRUE(tool.Def.Parameters[0].Required);
}

TEST_F(Weather, ReportsCurrentConditionsAndForecast) {
  // The query is in lower case while the report says "Madrid, España": the heading uses the name
  // and country from the geocoding reply, not the user's text.
  Result r = run({{"city", "madrid"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "Tiempo en Madrid, España\n\n"
            "AHORA:\n"
            "  Temperatura: 12.3 C (sensacion termica: 10.0 C)\n"
            "  Humedad: 65%\n"
            "  Viento: 8.4 km/h\n"
            "  Condicion: Nublado\n"
            "\nPREVISION:\n"
            "  2025-01-10: 5/14 C, Lluvia, prob. lluvia: 80%\n"
            "  2025-01-11: 2/12 C, Despejado, prob. lluvia: 0%\n");

  auto geo = fake.RequestsTo("/v1/search");
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].target, "/v1/search?name=madrid&count=1&language=es&format=json");
  auto fc = fake.RequestsTo("/v1/forecast");
  ASSERT_EQ(fc.size(), 1u);
  // Coordinates are sent with at most four decimals, so -3.70256 becomes -3.7026 while 40.4165 is
  // unchanged.
  EXPECT_EQ(fc[0].target,
            "/v1/forecast?latitude=40.4165&longitude=-3.7026"
            "&current=temperature_2m,relative_humidity_2m,apparent_temperature,weather_code,"
            "wind_speed_10m"
            "&daily=temperature_2m_max,temperature_2m_min,weather_code,"
            "precipitation_probability_max&timezone=auto&forecast_days=3");
}

TEST_F(Weather, CityNameIsQueryEscaped) {
  Result r = run({{"city", "New York"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output.rfind("Tiempo en New York, Estados Unidos\n", 0), 0u);
  auto geo = fake.RequestsTo("/v1/search");
  ASSERT_EQ(geo.size(), 1u);
  // The raw target shows the space sent as "+", and the decoded parameter below shows that the
  // server still reads the original name.
  EXPECT_EQ(geo[0].target, "/v1/search?name=New+York&count=1&language=es&format=json");
  EXPECT_EQ(geo[0].Query("name"), "New York");
}

TEST_F(Weather, ForecastWithoutOrWithShortDailyLists) {
  // A reply with no "daily" part gives a report without the PREVISION section. Code 46 falls
  // inside the fog range, and -1.25, a tie that binary floating point holds exactly, prints as
  // -1.2 because it rounds to the even digit.
  fake.SetForecastReply(FakeReply{
      200, R"({"current":{"temperature_2m":-1.25,"relative_humidity_2m":90,)"
           R"("apparent_temperature":-4,"weather_code":46,"wind_speed_10m":0}})"});
  Result r = run({{"city", "Madrid"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "Tiempo en Madrid, España\n\nAHORA:\n"
            "  Temperatura: -1.2 C (sensacion termica: -4.0 C)\n"
            "  Humedad: 90%\n  Viento: 0.0 km/h\n  Condicion: Niebla\n");

  // A date without its figures is left out; a missing rain chance leaves the suffix out.
  fake.SetForecastReply(FakeReply{
      200, R"({"current":{},"daily":{"time":["2025-01-10","2025-01-11"],)"
           R"("temperature_2m_max":[20.4,21],"temperature_2m_min":[10,11],)"
           R"("weather_code":[50],"precipitation_probability_max":[]}})"});
  // The lists have different lengths: two dates and temperatures, one weather code, no rain
  // chances. Day one has all it needs except the rain chance and prints 10/20 from 10 and 20.4;
  // day two has no code and is dropped. An empty "current" object does not fail the call.
  r = run({{"city", "Madrid"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_NE(r.Output.find("\nPREVISION:\n  2025-01-10: 10/20 C, Codigo 50\n"), std::string::npos)
      << r.Output;
  EXPECT_EQ(r.Output.find("2025-01-11"), std::string::npos);
}

TEST_F(Weather, Failures) {
  // 40 KiB of padding, placed last in an otherwise valid reply. Reading stops inside the padding
  // string, so the JSON is left unclosed and the case ends in a parse error even though the city
  // data came first.
  const std::string big(40 << 10, 'x');
  struct Case {
    std::string name;
    nlohmann::json args;
    std::optional<FakeReply> geocoding;
    std::optional<FakeReply> forecast;
    std::string wantPrefix;
    // Shows which step failed: 0 means the call ended at the arguments or the lookup, 1 means the
    // forecast was requested once and not retried.
    size_t forecastCalls;
  };
  const std::vector<Case> cases = {
      {"no city", nlohmann::json::object(), {}, {}, "get_weather: city is required", 0},
      {"city not a string", {{"city", 7}}, {}, {}, "get_weather: city is required", 0},
      {"unknown city", {{"city", "Atlantis"}}, {}, {},
       R"(get_weather: geocoding failed: city "Atlantis" not found)", 0},
      {"empty results", {{"city", "Madrid"}}, FakeReply{200, R"({"results":[]})"}, {},
       R"(get_weather: geocoding failed: city "Madrid" not found)", 0},
      // The geocoding status is not checked: an error page fails as an unreadable body.
      {"geocoding error page", {{"city", "Madrid"}}, FakeReply{502, "<html>bad gateway</html>"},
       {}, "get_weather: geocoding failed: invalid geocoding response: parse error", 0},
      {"geocoding wrong types", {{"city", "Madrid"}},
       FakeReply{200, R"({"results":[{"name":"Madrid","latitude":"40"}]})"}, {},
       "get_weather: geocoding failed: invalid geocoding response: latitude: expected a number",
       0},
      {"geocoding body over the read limit", {{"city", "Madrid"}},
       FakeReply{200, R"({"results":[{"name":"Madrid","country":"España","latitude":1,)"
                      R"("longitude":2}],"pad":")" + big + "\"}"},
       {}, "get_weather: geocoding failed: invalid geocoding response: parse error", 0},
      {"forecast error status", {{"city", "Madrid"}}, {},
       FakeReply{400, R"({"error":true,"reason":"Latitude must be in range"})"},
       R"(get_weather: forecast failed: API returned 400: {"error":true,"reason":"Latitude must be in range"})",
       1},
      {"forecast not JSON", {{"city", "Madrid"}}, {}, FakeReply{200, "sunny"},
       "get_weather: forecast failed: invalid forecast response: parse error", 1},
      {"forecast wrong types", {{"city", "Madrid"}}, {},
       FakeReply{200, R"({"current":{"temperature_2m":"warm"}})"},
       "get_weather: forecast failed: invalid forecast response: temperature_2m: expected a "
       "number",
       1},
      {"forecast humidity not an integer", {{"city", "Madrid"}}, {},
       FakeReply{200, R"({"current":{"relative_humidity_2m":65.5}})"},
       "get_weather: forecast failed: invalid forecast response: relative_humidity_2m: "
       "expected an integer",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    // Both replies are set in each round, also when they are nullopt; otherwise the canned reply
    // of an earlier case would decide the result of a later one.
    fake.SetGeocodingReply(c.geocoding);
    fake.SetForecastReply(c.forecast);
    Result r = run(c.args);
    ASSERT_TRUE(r.Failed()) << r.Output;
    // rfind with position 0 matches only at the start, so this is a prefix test. The JSON library
    // adds its own details after "parse error", and those are not pinned down.
    EXPECT_EQ(r.Err->Message().rfind(c.wantPrefix, 0), 0u) << r.Err->Message();
    EXPECT_EQ(fake.RequestsTo("/v1/forecast").size(), c.forecastCalls);
  }
}

TEST_F(Weather, TimeoutAndCancellationEndTheCall) {
  // The reply is held back for 3 s against a 200 ms tool timeout, so the lookup is what runs out
  // of time.
  fake.SetGeocodingReply(FakeReply{200, R"({"results":[]})", "application/json", 3s});
  auto start = std::chrono::steady_clock::now();
  Result r = run({{"city", "Madrid"}}, core::Context::Background(), 200ms);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message().rfind("get_weather: geocoding failed: GET http://127.0.0.1:", 0), 0u)
      << r.Err->Message();
  EXPECT_TRUE(r.Err->Is(core::ErrorKind::DeadlineExceeded)) << r.Err->Message();
  // The query (it carries the user's text) stays out of the error.
  EXPECT_EQ(r.Err->Message().find("Madrid"), std::string::npos);

  fake.SetGeocodingReply(std::nullopt);
  fake.SetForecastReply(FakeReply{200, "{}", "application/json", 3s});
  // Here the tool keeps its 5 s timeout and the caller's context ends after 200 ms. The lookup
  // answers normally again, so the deadline falls in the forecast step.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  r = run({{"city", "Madrid"}}, ctx);
  cancel();
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message().rfind("get_weather: forecast failed: GET ", 0), 0u)
      << r.Err->Message();
  EXPECT_TRUE(r.Err->Is(core::ErrorKind::DeadlineExceeded)) << r.Err->Message();
  // Covers both calls, which should take about 400 ms together. Waiting out even one 3 s reply
  // would break the 2.5 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(WeatherCodes, Texts) {
  // Holds the edges of the code ranges and the values just outside them: 44, 50, 58, 78, 100 and
  // -1 fall back to "Codigo N". 46 has the same text as 45 and 48, so fog is a range and not a
  // list of single codes.
  const std::map<long long, std::string> cases = {
      {0, "Despejado"},       {1, "Mayormente despejado"},
      {2, "Parcialmente nublado"}, {3, "Nublado"},
      {44, "Codigo 44"},      {45, "Niebla"},
      {46, "Niebla"},         {48, "Niebla"},
      {50, "Codigo 50"},      {51, "Llovizna"},
      {55, "Llovizna"},       {56, "Llovizna helada"},
      {57, "Llovizna helada"}, {58, "Codigo 58"},
      {61, "Lluvia"},         {65, "Lluvia"},
      {66, "Lluvia helada"},  {67, "Lluvia helada"},
      {71, "Nieve"},          {77, "Nieve"},
      {78, "Codigo 78"},      {80, "Chubascos"},
      {82, "Chubascos"},      {85, "Chubascos de nieve"},
      {86, "Chubascos de nieve"}, {95, "Tormenta"},
      {99, "Tormenta"},       {100, "Codigo 100"},
      {-1, "Codigo -1"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(WeatherCodeToText(code), text) << code;
}

TEST(WeatherOptions, FromEnvironment) {
  std::map<std::string, std::string> env = {
      {kGeocodingURLEnv, "http://127.0.0.1:9/geo/"}, {kForecastURLEnv, ""}};
  // Looking up a name that is not in the map yields an empty string, so an unset variable and an
  // empty one look the same here. Both lead to the default address, and a given address loses its
  // trailing slash.
  Options o = OptionsFromEnv([&](std::string_view k) { return env[std::string(k)]; });
  EXPECT_EQ(o.geocodingURL, "http://127.0.0.1:9/geo");
  EXPECT_EQ(o.forecastURL, "https://api.open-meteo.com");
  EXPECT_EQ(o.timeout, std::chrono::seconds(15));
  Options d = OptionsFromEnv([](std::string_view) { return std::string(); });
  EXPECT_EQ(d.geocodingURL, "https://geocoding-api.open-meteo.com");
}

}  // namespace
}  // namespace tools::weather
