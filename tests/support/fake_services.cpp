/*
 * Serves canned JSON over loopback HTTP in the shapes of Open-Meteo and Wikipedia.
 * FakeService::Impl holds the server, the request log, the overrides and the scripted data, while
 * the constructor of each fake installs a router that maps a path to an endpoint name and an
 * answer. For each GET, handle() records the request, runs the router, lets an override for that
 * endpoint replace the answer, and falls back to 404. Log, overrides and data share one mutex, so
 * tests can change them while the server runs; the router is read without it and has to be in
 * place before Start().
 */
#include "tests/support/fake_services.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/support/serve.h"

namespace testsupport {

namespace {

using ojson = nlohmann::ordered_json;

// The cast keeps bytes of UTF-8 text from reaching tolower() as negative values, which would be
// undefined.
std::string serviceLowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FakeReply serviceJsonReply(int status, const ojson& body) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace

std::string ServiceRequest::Query(const std::string& key) const {
  // An absent parameter and an empty one both read as "".
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::string ServiceRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names are stored as the client sent them, so both sides are folded for each comparison.
    if (serviceLowerAscii(k) == serviceLowerAscii(name)) return v;
  }
  return "";
}

struct FakeService::Impl {
  // Finds the endpoint of a request and its scripted answer; nullopt: no such endpoint.
  using Router = std::function<std::optional<FakeReply>(const ServiceRequest&, std::string&)>;

  // Read by handle() without the mutex, so it must not change while the server runs.
  Router router;
  mutable std::mutex mu;
  std::vector<ServiceRequest> requests;
  // Keyed by the endpoint name the router reports, such as "search" or "summary", not by path.
  std::map<std::string, FakeReply> overrides;
  // Scripted data of the two fakes.
  std::vector<FakeOpenMeteo::City> cities;
  std::optional<FakeOpenMeteo::Weather> weather;
  std::vector<FakeWikipedia::Article> articles;

  LoopbackServer http;

  // Takes the mutex twice for short spans and holds it neither around the router nor during the
  // delay. The routers lock the same non-recursive mutex, so keeping it here would deadlock.
  void handle(const httplib::Request& req, httplib::Response& res) {
    ServiceRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.params) rec.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers[k] = v;

    std::string endpoint;
    std::optional<FakeReply> reply;
    {
      std::lock_guard lock(mu);
      // Logged first, so requests that end in a 404, an error or a long delay are recorded too.
      requests.push_back(rec);
    }
    // The router reads scripted data under the lock itself.
    reply = router ? router(rec, endpoint) : std::nullopt;
    {
      std::lock_guard lock(mu);
      // The router still runs when an override exists, because only it can name the endpoint. The
      // name stays empty for unknown paths, which therefore cannot be overridden.
      if (!endpoint.empty()) {
        auto it = overrides.find(endpoint);
        if (it != overrides.end()) reply = it->second;
      }
    }
    if (!reply) reply = serviceJsonReply(404, ojson{{"error", "no such endpoint"}});
    // A delay set on an override counts here too, since the final reply has been chosen by now.
    if (reply->delay.count() > 0) http.Stopping().WaitFor(reply->delay);
    res.status = reply->status;
    res.set_content(reply->body, reply->contentType.c_str());
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {}

FakeService::~FakeService() { Stop(); }

// Sends every GET path to handle(); no other method gets a route. The lambdas keep the raw Impl
// pointer, which stays valid because the destructor stops the server before impl_ is released.
core::Result<int> FakeService::Start() {
  Impl* impl = impl_.get();
  int bound = impl->http.Start([impl](httplib::Server& srv) {
    srv.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
      impl->handle(req, res);
    });
    // Turns an exception from a handler into a JSON 500. A forecast request with latitude=abc ends
    // here, since std::stod throws on it; the router's lock is released as the exception leaves.
    srv.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) {
      res.status = 500;
      res.set_content(R"({"error":"internal"})", "application/json");
    });
  });
  if (bound <= 0) return core::Fail("fake service: cannot bind 127.0.0.1", core::ErrorKind::Unavailable);
  return bound;
}

void FakeService::Stop() { impl_->http.Stop(); }

int FakeService::Port() const { return impl_->http.Port(); }

std::string FakeService::BaseURL() const { return impl_->http.URL(); }

std::vector<ServiceRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<ServiceRequest> FakeService::RequestsTo(const std::string& pathPrefix) const {
  std::vector<ServiceRequest> out;
  // Requests() returns a copy, so its records can be moved out. The prefix is compared with the
  // path alone: "/v1/" matches both Open-Meteo endpoints.
  for (auto& r : Requests()) {
    if (r.path.rfind(pathPrefix, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// An override answers each request to its endpoint until it is replaced or erased by nullopt;
// erasing one that was not set does nothing.
void FakeService::setOverride(const std::string& endpoint, std::optional<FakeReply> reply) {
  std::lock_guard lock(impl_->mu);
  if (reply) {
    impl_->overrides[endpoint] = std::move(*reply);
  } else {
    impl_->overrides.erase(endpoint);
  }
}

// Takes no lock, so call it before Start().
void FakeService::setRouter(Router router) { impl_->router = std::move(router); }

// ---- Open-Meteo ----

FakeOpenMeteo::FakeOpenMeteo() {
  Impl* impl = impl_.get();
  // Holds the mutex for the whole answer, because it reads the cities and the weather in place
  // rather than from copies.
  impl->router = [impl](const ServiceRequest& req,
                        std::string& endpoint) -> std::optional<FakeReply> {
    std::lock_guard lock(impl->mu);
    if (req.path == "/v1/search") {
      endpoint = "search";
      const std::string name = serviceLowerAscii(req.Query("name"));
      ojson body = ojson::object();
      for (const auto& c : impl->cities) {
        // The whole name has to match, apart from ASCII case: "madrid" finds "Madrid", "madr"
        // finds nothing. The first city added wins and the loop stops there, so results never
        // holds more than one entry.
        if (serviceLowerAscii(c.name) != name) continue;
        body["results"] = ojson::array({ojson{{"id", 3117735},
                                            {"name", c.name},
                                            {"latitude", c.latitude},
                                            {"longitude", c.longitude},
                                            {"elevation", 667.0},
                                            {"feature_code", "PPLC"},
                                            {"country_code", "XX"},
                                            {"timezone", "Europe/Madrid"},
                                            {"population", 3255944},
                                            {"country", c.country}}});
        break;
      }
      // The real service leaves "results" out when nothing matches.
      body["generationtime_ms"] = 0.52;
      return serviceJsonReply(200, body);
    }
    if (req.path == "/v1/forecast") {
      endpoint = "forecast";
      // The endpoint name is set before this check, so an override can answer a forecast even when
      // no weather was scripted.
      if (!impl->weather) {
        return serviceJsonReply(400, ojson{{"error", true}, {"reason", "no weather scripted"}});
      }
      const auto& w = *impl->weather;
      // The daily block is made of columns: entry i of each array belongs to day i. Two scripted
      // days give five arrays of length 2, and with no days the arrays are still present but
      // empty.
      ojson daily = ojson::object();
      daily["time"] = ojson::array();
      daily["temperature_2m_max"] = ojson::array();
      daily["temperature_2m_min"] = ojson::array();
      daily["weather_code"] = ojson::array();
      daily["precipitation_probability_max"] = ojson::array();
      for (const auto& d : w.days) {
        daily["time"].push_back(d.date);
        daily["temperature_2m_max"].push_back(d.max);
        daily["temperature_2m_min"].push_back(d.min);
        daily["weather_code"].push_back(d.weatherCode);
        // A day without a rain chance adds null instead of being skipped; otherwise the later
        // values would slide onto the wrong dates.
        daily["precipitation_probability_max"].push_back(d.rainChance ? ojson(*d.rainChance)
                                                                      : ojson(nullptr));
      }
      // The coordinates are only echoed, with 0 for a missing one; they do not select the weather,
      // so every place gets the same scripted values. Time and zone are fixed, which keeps answers
      // the same from run to run.
      ojson body = {
          {"latitude", std::stod(req.Query("latitude").empty() ? "0" : req.Query("latitude"))},
          {"longitude",
           std::stod(req.Query("longitude").empty() ? "0" : req.Query("longitude"))},
          {"generationtime_ms", 0.09},
          {"utc_offset_seconds", 3600},
          {"timezone", "Europe/Madrid"},
          {"timezone_abbreviation", "CET"},
          {"elevation", 651.0},
          {"current_units",
           {{"time", "iso8601"},
            {"interval", "seconds"},
            {"temperature_2m", "°C"},
            {"relative_humidity_2m", "%"},
            {"apparent_temperature", "°C"},
            {"weather_code", "wmo code"},
            {"wind_speed_10m", "km/h"}}},
          {"current",
           {{"time", "2025-01-10T12:00"},
            {"interval", 900},
            {"temperature_2m", w.temperature},
            {"relative_humidity_2m", w.humidity},
            {"apparent_temperature", w.apparentTemperature},
            {"weather_code", w.weatherCode},
            {"wind_speed_10m", w.windSpeed}}},
          {"daily_units",
           {{"time", "iso8601"},
            {"temperature_2m_max", "°C"},
            {"temperature_2m_min", "°C"},
            {"weather_code", "wmo code"},
            {"precipitation_probability_max", "%"}}},
          {"daily", daily}};
      return serviceJsonReply(200, body);
    }
    return std::nullopt;
  };
}

// Cities are kept in the order added, and a later one with the same name is hidden by the first.
void FakeOpenMeteo::AddCity(City city) {
  std::lock_guard lock(impl_->mu);
  impl_->cities.push_back(std::move(city));
}

void FakeOpenMeteo::SetWeather(Weather weather) {
  std::lock_guard lock(impl_->mu);
  // Replaces the previous weather as a whole, days included.
  impl_->weather = std::move(weather);
}

// ---- Wikipedia ----

FakeWikipedia::FakeWikipedia() {
  Impl* impl = impl_.get();
  impl->router = [impl](const ServiceRequest& req,
                        std::string& endpoint) -> std::optional<FakeReply> {
    // "/<lang>/..." : the edition is the first path segment.
    if (req.path.size() < 2 || req.path[0] != '/') return std::nullopt;
    // Searching from index 1 skips the leading slash. For "/es/w/api.php" it finds index 3, so
    // lang is "es" and rest is "/w/api.php", with its slash kept. A path with a single segment has
    // no second slash and is left to the 404.
    size_t slash = req.path.find('/', 1);
    if (slash == std::string::npos) return std::nullopt;
    const std::string lang = req.path.substr(1, slash - 1);
    const std::string rest = req.path.substr(slash);
    // Taken only now, since splitting the path needs nothing but the request.
    std::lock_guard lock(impl->mu);

    if (rest == "/w/api.php") {
      endpoint = "opensearch";
      const std::string search = req.Query("search");
      const std::string needle = serviceLowerAscii(search);
      ojson titles = ojson::array();
      ojson links = ojson::array();
      for (const auto& a : impl->articles) {
        // An empty search is skipped here because find("") would match every title.
        if (a.lang != lang || needle.empty()) continue;
        // Part of a title is enough, ASCII case ignored, and the first article added in that
        // language is the only one returned.
        if (serviceLowerAscii(a.title).find(needle) == std::string::npos) continue;
        titles.push_back(a.title);
        links.push_back(a.pageURL);
        break;
      }
      ojson descriptions = ojson::array();
      // The lists run in parallel, so each title needs a description, even an empty one. Searching
      // "madr" with an article "Madrid" gives ["madr", ["Madrid"], [""], [its pageURL]].
      for (size_t i = 0; i < titles.size(); ++i) descriptions.push_back("");
      return serviceJsonReply(200, ojson::array({search, titles, descriptions, links}));
    }

    const std::string summaryPrefix = "/api/rest_v1/page/summary/";
    if (rest.rfind(summaryPrefix, 0) == 0) {
      endpoint = "summary";
      const std::string title = rest.substr(summaryPrefix.size());
      for (const auto& a : impl->articles) {
        // Unlike the search above, the title must match exactly, case included. A client is
        // expected to pass on the title that opensearch returned.
        if (a.lang != lang || a.title != title) continue;
        ojson body = {{"type", "standard"},
                     {"title", a.title},
                     {"displaytitle",
                      "<span class=\"mw-page-title-main\">" + a.title + "</span>"},
                     {"namespace", {{"id", 0}, {"text", ""}}},
                     {"pageid", 736},
                     {"thumbnail",
                      {{"source", "https://upload.example/thumb.jpg"},
                       {"width", 320},
                       {"height", 400}}},
                     {"lang", lang},
                     {"dir", "ltr"}};
        // Description and links are left out when the article has none, so a test can check how a
        // client copes without these keys.
        if (!a.description.empty()) {
          body["description"] = a.description;
          body["description_source"] = "local";
        }
        if (!a.pageURL.empty()) {
          body["content_urls"] = {{"desktop", {{"page", a.pageURL}}},
                                  {"mobile", {{"page", a.pageURL}}}};
        }
        body["extract"] = a.extract;
        body["extract_html"] = "<p>" + a.extract + "</p>";
        return serviceJsonReply(200, body);
      }
      // An unknown title still belongs to the "summary" endpoint, so an override replaces this 404
      // as well.
      return serviceJsonReply(404, ojson{{"type", "https://mediawiki.org/wiki/HyperSwitch/errors/not_found"},
                                 {"title", "Not found."},
                                 {"method", "get"},
                                 {"detail", "Page or revision not found."},
                                 {"uri", "/" + lang + ".wikipedia.org/v1/page/summary/" + title}});
    }
    return std::nullopt;
  };
}

void FakeWikipedia::AddArticle(Article article) {
  std::lock_guard lock(impl_->mu);
  // The same title can be added once per language, as both lookups compare lang first.
  impl_->articles.push_back(std::move(article));
}

}  // namespace testsupport
