/*
 * Looks up an article with two requests in a fixed order: searchArticle turns the query into a
 * title, and fetchSummary gets the summary of that title, which formatSummary renders as Markdown.
 * Both go to the same language edition, chosen by the code that SanitizeLang has cleaned. Finding
 * no title is a successful call with a message, while transport, status and parsing failures are
 * errors.
 */
#include "tools/wikipedia/wikipedia.h"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/http.h"
#include "tools/json_text.h"
#include "tools/service_http.h"
#include "tools/url_escape.h"

namespace tools::wikipedia {

namespace {

constexpr size_t kSearchLimit = 32 << 10;
constexpr size_t kSummaryLimit = 64 << 10;
// Both bounds count bytes, not characters, so accented text is cut after fewer letters.
constexpr size_t kExtractMax = 1500;
constexpr size_t kExtractMin = 1000;
constexpr char kUserAgent[] = "wikipedia-bot/1.0 (Matrix agent; educational use)";

using json = nlohmann::json;

struct Summary {
  std::string title;
  std::string description;
  std::string extract;
  std::string pageURL;
};

// Replaces each placeholder and resumes the search behind the inserted text, so "{lang}.host" with
// "fr" becomes "fr.host". A base without the placeholder comes back unchanged, and the language
// then does not alter the address.
std::string editionURL(const std::string& base, const std::string& lang) {
  std::string url = base;
  const std::string_view placeholder = "{lang}";
  for (size_t pos = url.find(placeholder); pos != std::string::npos;
       pos = url.find(placeholder, pos + lang.size())) {
    url.replace(pos, placeholder.size(), lang);
  }
  return url;
}

core::HttpRequest request(std::string url, core::Duration timeout, size_t limit) {
  core::HttpRequest req = ServiceGet(std::move(url), timeout, limit);
  // The assignment replaces the whole header list, including anything ServiceGet put there.
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/json"}};
  return req;
}

// "build request" for requests the client refuses to start, "http request" for failures
// on the way.
core::Error transportError(core::Error err) {
  if (err.Is(core::ErrorKind::InvalidArgument)) return core::Error::Wrap("build request", err);
  return core::Error::Wrap("http request", err);
}

// An empty string is a success that means "no article"; the caller must test for it before asking
// for a summary.
core::Result<std::string> searchArticle(const core::Context& ctx, core::HttpClient& client,
                                        const Options& opts, const std::string& lang,
                                        const std::string& query) {
  std::string url = fmt::format(
      "{}/w/api.php?action=opensearch&search={}&limit=1&namespace=0&format=json"
      "&redirects=resolve",
      editionURL(opts.baseURL, lang), QueryEscape(query));
  auto resp = client.Do(ctx, request(std::move(url), opts.timeout, kSearchLimit));
  if (!resp) return core::Fail(transportError(resp.error()));
  if (resp->status != 200) return core::Fail(fmt::format("API returned HTTP {}", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return core::Wrap("parse response", doc.error());
  if (!doc->is_array()) {
    return core::Wrap("parse response",
                      core::Error(fmt::format("expected a JSON list, got {}", JSONTypeName(*doc))));
  }
  // [query, [titles], [descriptions], [links]]: anything else means no article.
  if (doc->size() < 2) return std::string();
  const json& titles = (*doc)[1];
  if (!titles.is_array() || titles.empty()) return std::string();
  // One title that is not a string makes the whole list count as no article, even if the first is
  // usable.
  for (const json& t : titles) {
    if (!t.is_string()) return std::string();
  }
  return titles.front().get<std::string>();
}

// A missing member or one of another type reads as "", which formatSummary uses to leave out
// optional parts. The object test matters for "desktop", whose type the caller does not check.
std::string textMember(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Result<Summary> fetchSummary(const core::Context& ctx, core::HttpClient& client,
                                   const Options& opts, const std::string& lang,
                                   const std::string& title) {
  // The title has to stay one path segment: "AC/DC" is sent as "AC%2FDC".
  std::string url = fmt::format("{}/api/rest_v1/page/summary/{}", editionURL(opts.baseURL, lang),
                                PathEscape(title));
  auto resp = client.Do(ctx, request(std::move(url), opts.timeout, kSummaryLimit));
  if (!resp) return core::Fail(transportError(resp.error()));
  // Tested before the general status check so that a missing article carries the NotFound kind.
  if (resp->status == 404) {
    return core::Fail(fmt::format("article {} not found", core::Quote(title)),
                      core::ErrorKind::NotFound);
  }
  if (resp->status != 200) return core::Fail(fmt::format("API returned HTTP {}", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return core::Wrap("parse response", doc.error());
  if (!doc->is_object()) {
    return core::Wrap("parse response", core::Error(fmt::format(
                                             "expected a JSON object, got {}", JSONTypeName(*doc))));
  }
  Summary s;
  s.title = textMember(*doc, "title");
  s.description = textMember(*doc, "description");
  s.extract = textMember(*doc, "extract");
  auto urls = doc->find("content_urls");
  if (urls != doc->end() && urls->is_object()) {
    auto desktop = urls->find("desktop");
    if (desktop != urls->end()) s.pageURL = textMember(*desktop, "page");
  }
  return s;
}

// ASCII is enough here, since SanitizeLang lets no other letters through.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string formatSummary(const std::string& lang, const Summary& s) {
  std::string out = fmt::format("📖 **{}**\n", s.title);
  if (!s.description.empty()) out += fmt::format("_{}_\n", s.description);
  out += "\n";
  if (!s.extract.empty()) out += CutExtract(s.extract) + "\n";
  if (!s.pageURL.empty()) out += fmt::format("\n🔗 {}\n", s.pageURL);
  out += fmt::format("_(Wikipedia {})_", upper(lang));
  return out;
}

}  // namespace

// Unwanted characters are dropped, not refused: "EN_us" becomes "enus", and "../" leaves nothing
// and gives "es". The result is inserted into the request address, so dots, slashes and the like
// must not survive.
std::string SanitizeLang(std::string_view lang) {
  std::string out;
  for (char c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out.empty() ? std::string("es") : out;
}

std::string CutExtract(std::string_view extract) {
  if (extract.size() <= kExtractMax) return std::string(extract);
  size_t keep = 0;
  // Searches backwards from index 1500 to 1001, so the last full stop in that window wins and is
  // kept: one at 1200 gives keep = 1201. Index 1500 exists because shorter texts have already
  // returned.
  for (size_t i = kExtractMax; i > kExtractMin; --i) {
    if (extract[i] == '.') {
      keep = i + 1;
      break;
    }
  }
  if (keep == 0) {
    // No full stop in the window, so the cut starts at 1001 bytes and can only move back. If a
    // two-byte "é" occupies bytes 1000 and 1001, keep drops to 1000 and the letter is left out
    // whole.
    keep = kExtractMin + 1;
    // Never split a UTF-8 sequence: a broken character would make the text invalid for
    // the JSON it travels in next.
    while (keep > 0 && (static_cast<unsigned char>(extract[keep]) & 0xC0) == 0x80) --keep;
  }
  return std::string(extract.substr(0, keep)) + " [...]";
}

Options OptionsFromEnv(const core::EnvLookup& env) {
  Options opts;
  // Only the base address comes from env; the other options keep their defaults.
  opts.baseURL = ServiceBaseURL(kBaseURLEnv, kDefaultBaseURL, env);
  return opts;
}

Tool NewWikipediaSearch() { return NewWikipediaSearch(OptionsFromEnv()); }

Tool NewWikipediaSearch(Options options) {
  while (!options.baseURL.empty() && options.baseURL.back() == '/') options.baseURL.pop_back();
  Def def{
      "wikipedia_search",
      "Search Wikipedia and retrieve a structured article summary. Returns the title, "
      "description, extract (plain text summary), and article URL. Supports multiple languages "
      "via the 'lang' parameter (e.g. 'es', 'en', 'fr'). Use this tool whenever the user asks "
      "about a topic, person, place, concept, or event that would have a Wikipedia article.",
      {{"query", "string",
        "Search term or topic to look up on Wikipedia (e.g. 'Albert Einstein', 'fotosíntesis', "
        "'Segunda Guerra Mundial')",
        true},
       {"lang", "string",
        "Wikipedia language code (default: 'es' for Spanish). Common values: 'es' (Spanish), "
        "'en' (English), 'fr' (French), 'de' (German), 'pt' (Portuguese)",
        false}}};
  // Shared ownership keeps the lambda copyable, as ToolFunc requires, and copies of the tool use
  // the same client.
  auto client = std::make_shared<core::HttpClient>();
  auto exec = [client, opts = std::move(options)](const core::Context& ctx,
                                                  const Args& args) -> Result {
    const std::string query = GetString(args, "query");
    if (query.empty()) return Result::Fail("wikipedia_search: query is required");
    std::string langArg = GetString(args, "lang");
    // The default applies twice: here for an absent or empty argument, and in SanitizeLang when no
    // character survives. Use lang from here on, not langArg.
    const std::string lang = SanitizeLang(langArg.empty() ? "es" : langArg);

    auto title = searchArticle(ctx, *client, opts, lang, query);
    if (!title) {
      return Result::Fail(core::Error::Wrap("wikipedia_search: search failed", title.error()));
    }
    // Reported through Ok so that the model receives it as an answer it can pass on, not as a
    // failed call.
    if (title->empty()) {
      return Result::Ok(fmt::format("No se encontraron artículos en Wikipedia ({}) para: {}",
                                    lang, core::Quote(query)));
    }
    auto summary = fetchSummary(ctx, *client, opts, lang, *title);
    if (!summary) {
      return Result::Fail(
          core::Error::Wrap("wikipedia_search: summary fetch failed", summary.error()));
    }
    return Result::Ok(formatSummary(lang, *summary));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace tools::wikipedia
