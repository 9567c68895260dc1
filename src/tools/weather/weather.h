// get_weather: current conditions and a 3-day forecast from Open-Meteo (geocoding, then
// forecast), as Spanish text.
#pragma once

#include <chrono>
#include <string>

#include "core/env.h"
#include "core/signal.h"
#include "tools/tool.h"

namespace tools::weather {

// Settings naming the services' base addresses (paths /v1/search and /v1/forecast are
// appended).
inline constexpr char kGeocodingURLEnv[] = "LAUNCHER_OPEN_METEO_GEOCODING_URL";
inline constexpr char kForecastURLEnv[] = "LAUNCHER_OPEN_METEO_FORECAST_URL";
inline constexpr char kDefaultGeocodingURL[] = "https://geocoding-api.open-meteo.com";
inline constexpr char kDefaultForecastURL[] = "https://api.open-meteo.com";

struct Options {
  std::string geocodingURL = kDefaultGeocodingURL;
  std::string forecastURL = kDefaultForecastURL;
  // Whole-request limit of each of the two calls.
  core::Duration timeout = std::chrono::seconds(15);
};

// The base addresses from the environment, the public services by default.
Options OptionsFromEnv(const core::EnvLookup& env = core::GetEnv);

// NewWeather() reads its settings from the environment.
Tool NewWeather();
Tool NewWeather(Options options);

// The Spanish text of a WMO weather interpretation code.
std::string WeatherCodeToText(long long code);

}  // namespace tools::weather
