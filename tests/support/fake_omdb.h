// A fake OMDb API for the imdb_search tests: GET /?apikey=&s=&type=&y= over real HTTP on
// 127.0.0.1, answering in the service's own shapes from films a test adds.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_services.h"

namespace testsupport {

class FakeOMDb : public FakeService {
 public:
  struct Film {
    std::string title;
    std::string year;
    std::string imdbID;
    std::string type = "movie";
    std::string poster = "N/A";
  };

  // Only requests carrying apiKey are served; others get the service's 401 answer.
  explicit FakeOMDb(std::string apiKey);
  // Searches match titles containing s (ASCII case ignored), of the requested type and
  // year; at most 10 are returned, like one page of the real service.
  void AddFilm(Film film);
  // Override the search endpoint ("search"); nullopt restores the scripted answer.
  void SetSearchReply(std::optional<FakeReply> reply) { setOverride("search", std::move(reply)); }

 private:
  std::string apiKey_;
  std::mutex mu_;
  std::vector<Film> films_;
};

}  // namespace testsupport
