// wikipedia_search: the best matching article of a Wikipedia edition (opensearch), then its
// summary (REST page summary), as Markdown text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/signal.h"
#include "tools/tool.h"

namespace tools::wikipedia {

// Setting naming the editions' base address; "{lang}" is replaced by the language code, so
// the default reaches https://es.wikipedia.org, https://en.wikipedia.org, ...
inline constexpr char kBaseURLEnv[] = "LAUNCHER_WIKIPEDIA_URL";
inline constexpr char kDefaultBaseURL[] = "https://{lang}.wikipedia.org";

struct Options {
  std::string baseURL = kDefaultBaseURL;
  core::Duration timeout = std::chrono::seconds(15);
};

Options OptionsFromEnv(const core::EnvLookup& env = core::GetEnv);

// NewWikipediaSearch() reads its settings from the environment.
Tool NewWikipediaSearch();
Tool NewWikipediaSearch(Options options);

// Lower-cased, only a-z, 0-9 and '-' kept; "es" when nothing is left.
std::string SanitizeLang(std::string_view lang);
// Extracts longer than 1500 bytes are cut after the last '.' between bytes 1001 and 1500,
// else after 1001 bytes, and end in " [...]".
std::string CutExtract(std::string_view extract);

}  // namespace tools::wikipedia
