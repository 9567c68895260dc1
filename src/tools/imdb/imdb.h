// imdb_search: film search on OMDb (which serves IMDb data), as Spanish Markdown text.
#pragma once

#include <chrono>
#include <string>

#include "config/agent_config.h"
#include "core/env.h"
#include "core/log.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::imdb {

// Setting naming the OMDb API's base address (path "/" is appended).
inline constexpr char kBaseURLEnv[] = "LAUNCHER_OMDB_URL";
inline constexpr char kDefaultBaseURL[] = "https://www.omdbapi.com";
// Where the result's links point: "<title page base>/title/<id>/".
inline constexpr char kTitlePageBase[] = "https://www.imdb.com";

struct Options {
  std::string baseURL = kDefaultBaseURL;
  // The tool's settings: key (or the variable naming it, read at every call) and time-out.
  config::IMDbToolCfg cfg;
  // Where the variable named by cfg.api_key_env is looked up.
  core::EnvLookup env = core::GetEnv;
};

// The tool with the base address from the environment.
Tool NewIMDbSearch(const config::IMDbToolCfg& cfg);
Tool NewIMDbSearch(Options options);

// The catalogue's step: imdb_search when tools.imdb.enabled.
void Register(Registry& reg, const config::IMDbToolCfg& cfg, const core::Logger& logger);

}  // namespace tools::imdb
