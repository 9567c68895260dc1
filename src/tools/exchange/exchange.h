// The four exchange-rate tools on the ExchangeRate-API v6 service: current rate, conversion,
// supported codes and historical rate, as Spanish Markdown text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/agent_config.h"
#include "core/env.h"
#include "core/error.h"
#include "core/log.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::exchange {

// Setting naming the service's base address ("/v6/<key>/..." is appended).
inline constexpr char kBaseURLEnv[] = "LAUNCHER_EXCHANGE_RATE_URL";
inline constexpr char kDefaultBaseURL[] = "https://v6.exchangerate-api.com";

struct Options {
  std::string baseURL = kDefaultBaseURL;
  config::ExchangeRateToolCfg cfg;
  // Where the variable named by cfg.api_key_env is looked up (once, at construction).
  core::EnvLookup env = core::GetEnv;
  // The clock historical dates are checked against.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// Options with the base address from the environment.
Options OptionsFromConfig(const config::ExchangeRateToolCfg& cfg);

// Each fails with "exchange rate: no API key configured (set api_key or api_key_env in
// config)" when neither the key nor its variable gives one.
core::Result<Tool> NewExchangeRateGet(const Options& options);
core::Result<Tool> NewExchangeRateConvert(const Options& options);
core::Result<Tool> NewExchangeRateList(const Options& options);
core::Result<Tool> NewExchangeRateHistorical(const Options& options);

// Trimmed of white space and upper-cased.
std::string NormalizeCurrency(std::string_view code);

// The catalogue's step: the four tools when tools.exchange_rate.enabled, each left out with
// a warning when it cannot be built.
void Register(Registry& reg, const config::ExchangeRateToolCfg& cfg, const core::Logger& logger);

}  // namespace tools::exchange
