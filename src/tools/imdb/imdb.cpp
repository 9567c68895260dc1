/*
 * Builds the imdb_search tool, which looks a film title up on OMDb and answers with a numbered
 * Markdown list. Register hands the settings to the first NewIMDbSearch, which adds the base
 * address, and the second one wraps the call in a Tool. A call checks its query and key before it
 * sends a request, then turns the response body into JSON, the JSON into Film entries and those
 * into text. Transport and parse failures have the key redacted before they are returned.
 */
#include "tools/imdb/imdb.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "tools/json_text.h"
#include "tools/secret_text.h"
#include "tools/service_http.h"
#include "tools/url_escape.h"

namespace tools::imdb {

namespace {

// 64 * 1024 = 65536 bytes, handed to ServiceGet with every request.
constexpr size_t kBodyLimit = 64 << 10;
constexpr size_t kShown = 5;

using json = nlohmann::json;

struct Film {
  std::string title;
  std::string year;
  std::string id;
  std::string type;
  std::string poster;
};

// Gives "" for a non-object, a missing key or a value that is not a string, so odd answers leave
// blanks instead of raising exceptions. A year sent as the number 1999 would come out empty.
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Query keys in sorted order, as the service's own client libraries send them.
std::string buildSearchURL(const std::string& base, const std::string& apiKey,
                           const std::string& query, long long year) {
  std::string url = fmt::format("{}/?apikey={}&s={}&type=movie", base, QueryEscape(apiKey),
                                QueryEscape(query));
  if (year > 0) url += fmt::format("&y={}", year);
  return url;
}

std::string formatResults(const std::vector<Film>& films, const std::string& query) {
  if (films.empty()) return fmt::format("No se encontraron películas para '{}'", query);
  std::string out = fmt::format("🎬 Resultados de IMDb para '{}':\n\n", query);
  for (size_t i = 0; i < films.size() && i < kShown; ++i) {
    const Film& f = films[i];
    if (i > 0) out += "\n";
    out += fmt::format("{}. **{}** ({})\n", i + 1, f.title, f.year);
    out += fmt::format("   • Tipo: {}\n", f.type);
    out += fmt::format("   • IMDb ID: {}\n", f.id);
    // OMDb writes "N/A" for a value it lacks; the empty case covers an entry without the field.
    if (f.poster.empty() || f.poster == "N/A") {
      out += "   • Poster: No disponible\n";
    } else {
      out += fmt::format("   • Poster: {}\n", f.poster);
    }
    out += fmt::format("   • Link: {}/title/{}/\n", kTitlePageBase, f.id);
  }
  // The test also keeps the unsigned subtraction from wrapping. With 10 films, 5 are listed and
  // the last line reports 5 more.
  if (films.size() > kShown) {
    out += fmt::format("\n... y {} resultado(s) más", films.size() - kShown);
  }
  return out;
}

}  // namespace

Tool NewIMDbSearch(const config::IMDbToolCfg& cfg) {
  Options opts;
  opts.baseURL = ServiceBaseURL(kBaseURLEnv, kDefaultBaseURL);
  opts.cfg = cfg;
  return NewIMDbSearch(std::move(opts));
}

Tool NewIMDbSearch(Options options) {
  while (!options.baseURL.empty() && options.baseURL.back() == '/') options.baseURL.pop_back();
  Def def{"imdb_search",
          "Search for movies or series on IMDb by title. Returns up to 5 results with title, "
          "year, type, poster image URL, and IMDb ID.",
          {{"query", "string", "The movie or series title to search for", true},
           {"year", "integer", "Optional year to filter results (e.g., 2020)", false}}};
  auto client = std::make_shared<core::HttpClient>();
  auto exec = [client, opts = std::move(options)](const core::Context& ctx,
                                                  const Args& args) -> Result {
    const std::string query = GetString(args, "query");
    if (query.empty()) return Result::Fail("imdb_search: query is required");
    const std::string key = opts.cfg.ResolvedAPIKey(opts.env);
    if (key.empty()) {
      return Result::Fail(
          "imdb_search: API key not configured (set imdb.api_key or imdb.api_key_env in config)");
    }
    // 0 stands for no filter, and buildSearchURL also drops negative years. A year passed as the
    // text "2020" is not a number, so the search runs unfiltered.
    long long year = 0;
    if (args.is_object()) {
      auto it = args.find("year");
      if (it != args.end() && it->is_number()) year = GetInt(args, "year");
    }
    // Every error text below passes through RedactError: the key travels in the address.
    auto fail = [&key](std::string_view context, const core::Error& cause) {
      return Result::Fail(core::Error::Wrap(context, RedactError(cause, key)));
    };
    auto resp = client->Do(ctx, ServiceGet(buildSearchURL(opts.baseURL, key, query, year),
                                           opts.cfg.Timeout(), kBodyLimit));
    if (!resp) return fail("imdb_search", resp.error());
    if (resp->status != 200) {
      return Result::Fail(fmt::format("imdb_search: HTTP {}", resp->status));
    }
    auto doc = ParseJSON(resp->body);
    if (!doc) return fail("imdb_search: parse response", doc.error());
    if (!doc->is_object()) {
      return fail("imdb_search: parse response", core::Error("expected a JSON object"));
    }
    // OMDb reports a search without matches as the string "False" in an ordinary JSON answer. It
    // is returned as a success, so the model reads it as an answer rather than a broken tool.
    if (textOf(*doc, "Response") == "False") {
      return Result::Ok(fmt::format("No se encontraron resultados para '{}'. Error: {}", query,
                                    RedactSecret(textOf(*doc, "Error"), key)));
    }
    std::vector<Film> films;
    auto search = doc->find("Search");
    // A missing or null list leaves films empty, which formatResults turns into its own "nothing
    // found" text; any other type is an error.
    if (search != doc->end() && !search->is_null()) {
      if (!search->is_array()) {
        return fail("imdb_search: parse response", core::Error("Search: expected a list"));
      }
      for (const json& item : *search) {
        films.push_back({textOf(item, "Title"), textOf(item, "Year"), textOf(item, "imdbID"),
                         textOf(item, "Type"), textOf(item, "Poster")});
      }
    }
    return Result::Ok(formatResults(films, query));
  };
  return Tool{std::move(def), std::move(exec)};
}

void Register(Registry& reg, const config::IMDbToolCfg& cfg, const core::Logger& logger) {
  if (!cfg.enabled) return;
  reg.Register(NewIMDbSearch(cfg));
  logger.Debug("registered imdb tool");
}

}  // namespace tools::imdb
