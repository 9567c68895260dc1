/*
 * Answers film searches from a list in memory. The router handles the root path alone, checks the
 * key, then filters the films by title, type and year in one pass. AddFilm appends under the mutex
 * the search holds, so results come back in the order films were added.
 */
#include "tests/support/fake_omdb.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

using ojson = nlohmann::ordered_json;

std::string omdbLower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FakeReply omdbReply(int status, const ojson& body) {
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
      return omdbReply(401, ojson{{"Response", "False"}, {"Error", "Invalid API key!"}});
    }
    const std::string s = omdbLower(req.Query("s"));
    // Failed searches keep status 200, so a caller must read the Response field to notice them.
    if (s.empty()) return omdbReply(200, ojson{{"Response", "False"}, {"Error", "Incorrect IMDb ID."}});
    const std::string type = req.Query("type");
    const std::string year = req.Query("y");
    ojson found = ojson::array();
    size_t total = 0;
    std::lock_guard lock(mu_);
    for (const Film& f : films_) {
      // The title matches on any part, ignoring case; type and year must match exactly, and an
      // empty filter matches all.
      if (omdbLower(f.title).find(s) == std::string::npos) continue;
      if (!type.empty() && f.type != type) continue;
      if (!year.empty() && f.year != year) continue;
      ++total;
      // total keeps counting past the ten-entry page: 12 matches return 10 films and a
      // totalResults of "12".
      if (found.size() < 10) {
        found.push_back(ojson{{"Title", f.title},
                             {"Year", f.year},
                             {"imdbID", f.imdbID},
                             {"Type", f.type},
                             {"Poster", f.poster}});
      }
    }
    if (total == 0) return omdbReply(200, ojson{{"Response", "False"}, {"Error", "Movie not found!"}});
    return omdbReply(200, ojson{{"Search", found},
                           {"totalResults", std::to_string(total)},
                           {"Response", "True"}});
  });
}

void FakeOMDb::AddFilm(Film film) {
  std::lock_guard lock(mu_);
  films_.push_back(std::move(film));
}

}  // namespace testsupport
