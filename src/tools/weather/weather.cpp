/*
 * Answers a call with two HTTP requests in a fixed order: geocodeCity turns the city name into a
 * Place, and its coordinates feed fetchWeather, whose Forecast is then printed by formatWeather.
 * If the first request fails, the second is not sent. The read helpers carry the JSON into the
 * structs: they accept missing values and report wrong types, and their callers wrap such an error
 * with the name of the response it came from. The options and one HTTP client are fixed when the
 * tool is built and shared by its calls.
 */
#include "tools/weather/weather.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/http.h"
#include "tools/json_text.h"
#include "tools/service_http.h"
#include "tools/url_escape.h"

namespace tools::weather {

namespace {

// 32 << 10 is 32768 and 64 << 10 is 65536; each is handed to ServiceGet with its request.
constexpr size_t kGeocodingLimit = 32 << 10;
constexpr size_t kForecastLimit = 64 << 10;

using json = nlohmann::json;

struct Place {
  std::string name;
  std::string country;
  double latitude = 0;
  double longitude = 0;
};

// The five vectors are parallel: index i means the same day in each. They are filled independently
// and can differ in length, so code that reads them must check the index against each one, as
// formatWeather does.
struct Forecast {
  double temperature = 0;
  long long humidity = 0;
  double windSpeed = 0;
  long long weatherCode = 0;
  double apparentTemperature = 0;
  std::vector<std::string> days;
  std::vector<double> maxima;
  std::vector<double> minima;
  std::vector<long long> codes;
  std::vector<long long> rainChance;
};

// Field readers with the services' conventions: an absent member or null reads as zero
// (Open-Meteo sends null for values it lacks), a member of another type is an error.
core::Status readNumber(const json& obj, const char* key, double& out) {
  // Reset first, so that an early return leaves zero and not a value from before.
  out = 0;
  if (!obj.is_object()) return core::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_number()) return core::Fail(fmt::format("{}: expected a number", key));
  out = it->get<double>();
  return core::Ok();
}

core::Status readInt(const json& obj, const char* key, long long& out) {
  out = 0;
  if (!obj.is_object()) return core::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  // Stricter than readNumber: a value stored as floating point, such as 55.0, is an error here.
  if (!it->is_number_integer()) return core::Fail(fmt::format("{}: expected an integer", key));
  out = it->get<long long>();
  return core::Ok();
}

core::Status readText(const json& obj, const char* key, std::string& out) {
  out.clear();
  if (!obj.is_object()) return core::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(fmt::format("{}: expected a string", key));
  out = it->get<std::string>();
  return core::Ok();
}

// A list member: absent or null is an empty list; elements of the wrong type are errors,
// null elements read as zero.
template <class T>
core::Status readList(const json& obj, const char* key, std::vector<T>& out) {
  out.clear();
  if (!obj.is_object()) return core::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_array()) return core::Fail(fmt::format("{}: expected a list", key));
  for (const json& v : *it) {
    if (v.is_null()) {
      // A null keeps its slot so that later elements stay with their day: [12, null, 9] becomes
      // 12, 0, 9. Skipping it would move 9 to the second day. For strings, T{} is the empty
      // string.
      out.push_back(T{});
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return core::Fail(fmt::format("{}: expected a list of strings", key));
      out.push_back(v.get<std::string>());
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return core::Fail(fmt::format("{}: expected a list of numbers", key));
      out.push_back(v.get<double>());
    } else {
      // The remaining case is an integer type; a new element type would land here and be held to
      // the integer test unless it gets its own branch.
      if (!v.is_number_integer()) {
        return core::Fail(fmt::format("{}: expected a list of integers", key));
      }
      out.push_back(v.get<T>());
    }
  }
  return core::Ok();
}

// Malformed JSON and valid JSON of another top-level type both become errors, so the callers can
// look up members in the result directly.
core::Result<json> parseObject(const std::string& body) {
  auto decoded = ParseJSON(body);
  if (!decoded) return core::Fail(decoded.error());
  json parsed = std::move(*decoded);
  if (!parsed.is_object()) return core::Fail("expected a JSON object");
  return parsed;
}

// Asks for a single match (count=1), so an ambiguous name resolves to the one the service puts
// first. The name and country returned are the service's, not the user's spelling.
core::Result<Place> geocodeCity(const core::Context& ctx, core::HttpClient& client,
                                const Options& opts, const std::string& city) {
  std::string url = fmt::format("{}/v1/search?name={}&count=1&language=es&format=json",
                                opts.geocodingURL, QueryEscape(city));
  auto resp = client.Do(ctx, ServiceGet(std::move(url), opts.timeout, kGeocodingLimit));
  if (!resp) return core::Fail(resp.error());

  auto invalid = [](core::Error cause) {
    return core::Wrap("invalid geocoding response", std::move(cause));
  };
  auto doc = parseObject(resp->body);
  if (!doc) return invalid(doc.error());
  auto results = doc->find("results");
  // A "results" of another type means a malformed response, while an absent, null or empty one
  // means an unknown city. This test has to come first: the next condition also accepts a non-list
  // and would report it as not found.
  if (results != doc->end() && !results->is_null() && !results->is_array()) {
    return invalid(core::Error("results: expected a list"));
  }
  if (results == doc->end() || !results->is_array() || results->empty()) {
    return core::Fail(fmt::format("city {} not found", core::Quote(city)),
                      core::ErrorKind::NotFound);
  }
  const json& first = results->front();
  if (!first.is_object()) return invalid(core::Error("results: expected a list of objects"));
  Place place;
  // The braced list runs all four readers, left to right, before the loop looks at a status. The
  // error returned is therefore the first failure in the order written here.
  for (auto st : {readText(first, "name", place.name), readText(first, "country", place.country),
                  readNumber(first, "latitude", place.latitude),
                  readNumber(first, "longitude", place.longitude)}) {
    if (!st) return invalid(st.error());
  }
  return place;
}

core::Result<Forecast> fetchWeather(const core::Context& ctx, core::HttpClient& client,
                                    const Options& opts, double lat, double lon) {
  // Coordinates are rounded to four decimals, so 40.41678 is sent as 40.4168. The lists asked for
  // under "daily" are the ones read by name below, so the two must change together.
  std::string url = fmt::format(
      "{}/v1/forecast?latitude={:.4f}&longitude={:.4f}"
      "&current=temperature_2m,relative_humidity_2m,apparent_temperature,weather_code,"
      "wind_speed_10m"
      "&daily=temperature_2m_max,temperature_2m_min,weather_code,precipitation_probability_max"
      "&timezone=auto&forecast_days=3",
      opts.forecastURL, lat, lon);
  auto resp = client.Do(ctx, ServiceGet(std::move(url), opts.timeout, kForecastLimit));
  if (!resp) return core::Fail(resp.error());
  // The body goes into the error so that the service's own explanation reaches the caller.
  if (resp->status != 200) {
    return core::Fail(fmt::format("API returned {}: {}", resp->status, resp->body));
  }

  auto invalid = [](core::Error cause) {
    return core::Wrap("invalid forecast response", std::move(cause));
  };
  auto doc = parseObject(resp->body);
  if (!doc) return invalid(doc.error());
  // Stands in for a missing section. The pointers that section() returns lead either here or into
  // doc, so both must live until the last read below.
  const json empty = json::object();
  // An absent or null section reads as an empty object, which leaves its figures at zero and its
  // lists empty; a section of another type is an error.
  auto section = [&](const char* key) -> core::Result<const json*> {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return &empty;
    if (!it->is_object()) return core::Fail(fmt::format("{}: expected an object", key));
    return &*it;
  };
  auto current = section("current");
  if (!current) return invalid(current.error());
  auto daily = section("daily");
  if (!daily) return invalid(daily.error());

  Forecast f;
  // The first dereference opens the Result, the second follows the pointer inside it.
  const json& c = **current;
  const json& d = **daily;
  // All ten readers run before the first status is tested, each writing its own field; f is
  // returned only if none of them failed.
  for (auto st : {readNumber(c, "temperature_2m", f.temperature),
                  readInt(c, "relative_humidity_2m", f.humidity),
                  readNumber(c, "wind_speed_10m", f.windSpeed),
                  readInt(c, "weather_code", f.weatherCode),
                  readNumber(c, "apparent_temperature", f.apparentTemperature),
                  readList(d, "time", f.days), readList(d, "temperature_2m_max", f.maxima),
                  readList(d, "temperature_2m_min", f.minima),
                  readList(d, "weather_code", f.codes),
                  readList(d, "precipitation_probability_max", f.rainChance)}) {
    if (!st) return invalid(st.error());
  }
  return f;
}

std::string formatWeather(const std::string& city, const std::string& country,
                          const Forecast& f) {
  std::string out = fmt::format("Tiempo en {}, {}\n\n", city, country);
  out += "AHORA:\n";
  out += fmt::format("  Temperatura: {:.1f} C (sensacion termica: {:.1f} C)\n", f.temperature,
                     f.apparentTemperature);
  out += fmt::format("  Humedad: {}%\n", f.humidity);
  out += fmt::format("  Viento: {:.1f} km/h\n", f.windSpeed);
  out += fmt::format("  Condicion: {}\n", WeatherCodeToText(f.weatherCode));
  // Without days the heading is left out too.
  if (!f.days.empty()) {
    out += "\nPREVISION:\n";
    for (size_t i = 0; i < f.days.size(); ++i) {
      // A day the service gave no figures for is left out rather than shown as zeros.
      if (i >= f.minima.size() || i >= f.maxima.size() || i >= f.codes.size()) continue;
      out += fmt::format("  {}: {:.0f}/{:.0f} C, {}", f.days[i], f.minima[i], f.maxima[i],
                         WeatherCodeToText(f.codes[i]));
      // The rain chance is optional: a day without it is still listed, unlike a day without a
      // minimum, maximum or code.
      if (i < f.rainChance.size()) out += fmt::format(", prob. lluvia: {}%", f.rainChance[i]);
      out += "\n";
    }
  }
  return out;
}

}  // namespace

// The ranges leave gaps, and a code in one of them, or a negative one, reaches the last line: 49
// gives "Codigo 49".
std::string WeatherCodeToText(long long code) {
  if (code == 0) return "Despejado";
  if (code == 1) return "Mayormente despejado";
  if (code == 2) return "Parcialmente nublado";
  if (code == 3) return "Nublado";
  if (code >= 45 && code <= 48) return "Niebla";
  if (code >= 51 && code <= 55) return "Llovizna";
  if (code >= 56 && code <= 57) return "Llovizna helada";
  if (code >= 61 && code <= 65) return "Lluvia";
  if (code >= 66 && code <= 67) return "Lluvia helada";
  if (code >= 71 && code <= 77) return "Nieve";
  if (code >= 80 && code <= 82) return "Chubascos";
  if (code >= 85 && code <= 86) return "Chubascos de nieve";
  if (code >= 95 && code <= 99) return "Tormenta";
  return fmt::format("Codigo {}", code);
}

// Only the addresses come from env; timeout keeps the default of Options.
Options OptionsFromEnv(const core::EnvLookup& env) {
  Options opts;
  opts.geocodingURL = ServiceBaseURL(kGeocodingURLEnv, kDefaultGeocodingURL, env);
  opts.forecastURL = ServiceBaseURL(kForecastURLEnv, kDefaultForecastURL, env);
  return opts;
}

// The environment is read once, here; a later change does not affect a tool already built.
Tool NewWeather() { return NewWeather(OptionsFromEnv()); }

Tool NewWeather(Options options) {
  // The request paths begin with '/', so a base ending in one would give "//v1/search". The loop
  // removes several in a row, and the empty() test guards back(), which is undefined on an empty
  // string.
  while (!options.geocodingURL.empty() && options.geocodingURL.back() == '/') {
    options.geocodingURL.pop_back();
  }
  while (!options.forecastURL.empty() && options.forecastURL.back() == '/') {
    options.forecastURL.pop_back();
  }
  Def def{"get_weather",
          "Get current weather conditions and 3-day forecast for a city. Returns temperature, "
          "humidity, wind speed, and weather description.",
          {{"city", "string", "City name to look up (e.g. 'Madrid', 'New York', 'Tokyo')", true}}};
  // ToolFunc is a std::function and needs a copyable lambda; through the shared_ptr, copies of the
  // tool use the same client.
  auto client = std::make_shared<core::HttpClient>();
  auto exec = [client, opts = std::move(options)](const core::Context& ctx,
                                                  const Args& args) -> Result {
    const std::string city = GetString(args, "city");
    if (city.empty()) return Result::Fail("get_weather: city is required");
    auto place = geocodeCity(ctx, *client, opts, city);
    if (!place) return Result::Fail(core::Error::Wrap("get_weather: geocoding failed", place.error()));
    // Place supplies the coordinates here and the city and country shown in the text below.
    auto forecast = fetchWeather(ctx, *client, opts, place->latitude, place->longitude);
    if (!forecast) {
      return Result::Fail(core::Error::Wrap("get_weather: forecast failed", forecast.error()));
    }
    return Result::Ok(formatWeather(place->name, place->country, *forecast));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace tools::weather
