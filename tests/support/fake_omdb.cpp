#include "tests/support/fake_omdb.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FakeReply reply(int status, const json& body) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace

FakeOMDb::FakeOMDb(std::string apiKey) : apiKey_(std::move(apiKey)) {
  setRouter([this](const ServiceRequest& req, std::string& endpoint) -> std::optional<FakeReply> {
    if (req.path != "/") return std::nullopt;
    endpoint = "search";
    if (req.Query("apikey") != apiKey_) {
      return reply(401, json{{"Response", "False"}, {"Error", "Invalid API key!"}});
    }
    const std::string s = lower(req.Query("s"));
    if (s.empty()) return reply(200, json{{"Response", "False"}, {"Error", "Incorrect IMDb ID."}});
    const std::string type = req.Query("type");
    const std::string year = req.Query("y");
    json found = json::array();
    size_t total = 0;
    std::lock_guard lock(mu_);
    for (const Film& f : films_) {
      if (lower(f.title).find(s) == std::string::npos) continue;
      if (!type.empty() && f.type != type) continue;
      if (!year.empty() && f.year != year) continue;
      ++total;
      if (found.size() < 10) {
        found.push_back(json{{"Title", f.title},
                             {"Year", f.year},
                             {"imdbID", f.imdbID},
                             {"Type", f.type},
                             {"Poster", f.poster}});
      }
    }
    if (total == 0) return reply(200, json{{"Response", "False"}, {"Error", "Movie not found!"}});
    return reply(200, json{{"Search", found},
                           {"totalResults", std::to_string(total)},
                           {"Response", "True"}});
  });
}

void FakeOMDb::AddFilm(Film film) {
  std::lock_guard lock(mu_);
  films_.push_back(std::move(film));
}

}  // namespace testsupport
