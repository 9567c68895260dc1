// Fake public information services for tool tests: Open-Meteo (geocoding and forecast) and
// Wikipedia (opensearch and REST page summaries). Real HTTP on 127.0.0.1, answers in the
// services' own response shapes from data a test scripts, every request recorded, and any
// endpoint can be told to answer something else (an error status, garbage, a slow reply).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace testsupport {

struct ServiceRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: path and query, still escaped
  std::multimap<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;     // as the server saw them
  std::string Query(const std::string& key) const;  // first value or ""
  std::string Header(const std::string& name) const;
};

// Replaces an endpoint's scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Waited before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
};

// The common part: listener, request log, per-endpoint overrides.
class FakeService {
 public:
  FakeService();
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  core::Result<int> Start();
  void Stop();
  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

  std::vector<ServiceRequest> Requests() const;
  // Requests whose decoded path starts with prefix.
  std::vector<ServiceRequest> RequestsTo(const std::string& pathPrefix) const;
  void ClearRequests();

  struct Impl;

 protected:
  // The endpoint's override, if one is set (endpoints are named by the subclasses).
  void setOverride(const std::string& endpoint, std::optional<FakeReply> reply);
  // For fakes defined in files of their own: finds a request's endpoint (naming it in
  // endpoint, for overrides) and its answer; nullopt answers 404. Called on server threads,
  // so it guards the data it reads itself. Set it in the constructor.
  using Router = std::function<std::optional<FakeReply>(const ServiceRequest&, std::string& endpoint)>;
  void setRouter(Router router);
  std::unique_ptr<Impl> impl_;
};

// Open-Meteo: GET /v1/search (geocoding) and GET /v1/forecast. One server plays both hosts.
class FakeOpenMeteo : public FakeService {
 public:
  struct City {
    std::string name;
    std::string country;
    double latitude = 0;
    double longitude = 0;
  };
  struct Day {
    std::string date;  // YYYY-MM-DD
    double min = 0;
    double max = 0;
    int weatherCode = 0;
    std::optional<int> rainChance;  // null in the answer when absent
  };
  struct Weather {
    double temperature = 0;
    int humidity = 0;
    double apparentTemperature = 0;
    int weatherCode = 0;
    double windSpeed = 0;
    std::vector<Day> days;
  };

  FakeOpenMeteo();
  // Geocoding finds a city whose name equals the query, ignoring ASCII case.
  void AddCity(City city);
  // The forecast served for every position.
  void SetWeather(Weather weather);
  // Override one endpoint ("search" or "forecast"); nullopt restores the scripted answer.
  void SetGeocodingReply(std::optional<FakeReply> reply) { setOverride("search", std::move(reply)); }
  void SetForecastReply(std::optional<FakeReply> reply) { setOverride("forecast", std::move(reply)); }
};

// Wikipedia editions under one server: GET /<lang>/w/api.php (opensearch) and
// GET /<lang>/api/rest_v1/page/summary/<title>. Point the tool at BaseURL() + "/{lang}".
class FakeWikipedia : public FakeService {
 public:
  struct Article {
    std::string lang;
    std::string title;
    std::string description;  // left out of the summary when empty
    std::string extract;
    std::string pageURL;      // content_urls.desktop.page; left out when empty
  };

  FakeWikipedia();
  // Opensearch finds the first article of the edition whose title contains the search text,
  // ignoring ASCII case; the summary endpoint serves it by exact title (404 otherwise).
  void AddArticle(Article article);
  std::string EditionTemplate() const { return BaseURL() + "/{lang}"; }
  // Override one endpoint ("opensearch" or "summary"); nullopt restores the scripted answer.
  void SetSearchReply(std::optional<FakeReply> reply) { setOverride("opensearch", std::move(reply)); }
  void SetSummaryReply(std::optional<FakeReply> reply) { setOverride("summary", std::move(reply)); }
};

}  // namespace testsupport
