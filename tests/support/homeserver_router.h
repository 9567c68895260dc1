// Method-and-path routing for the test homeserver. Paths are matched segment by segment
// after percent-decoding each segment, so ids holding encoded characters ('#', '!', ':',
// even '/') reach the handlers intact.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Splits "/a/b%2Fc/" into {"a", "b/c"}: the query is cut, each segment percent-decoded and
// a trailing empty segment dropped. The client API's r0 prefix is read as v3.
std::vector<std::string> SplitPath(std::string_view target);
std::string PercentDecode(std::string_view s);
std::string PercentEncode(std::string_view s);
// '*' matches any run of characters, '/' included.
bool GlobMatch(std::string_view pattern, std::string_view text);

using PathParams = std::map<std::string, std::string>;

// Patterns like "/_matrix/client/v3/rooms/{roomId}/send/{type}/{txnId}"; a last segment
// "{name*}" takes the rest of the path (zero or more segments, joined by '/').
template <class Handler>
class Router {
 public:
  enum class Outcome { Found, WrongMethod, NotFound };

  void Add(std::string method, std::string_view pattern, Handler handler) {
    routes_.push_back(Route{std::move(method), SplitPath(pattern), std::move(handler)});
  }

  Outcome Match(std::string_view method, const std::vector<std::string>& segments,
                const Handler** handler, PathParams* params) const {
    bool path_known = false;
    for (const auto& r : routes_) {
      PathParams p;
      if (!matches(r.segments, segments, &p)) continue;
      path_known = true;
      if (r.method != method) continue;
      *handler = &r.handler;
      *params = std::move(p);
      return Outcome::Found;
    }
    return path_known ? Outcome::WrongMethod : Outcome::NotFound;
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };

  static bool matches(const std::vector<std::string>& pattern,
                      const std::vector<std::string>& segments, PathParams* params) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      const std::string& p = pattern[i];
      bool is_param = p.size() > 2 && p.front() == '{' && p.back() == '}';
      if (is_param && p[p.size() - 2] == '*' && i + 1 == pattern.size()) {
        std::string rest;
        for (size_t j = i; j < segments.size(); ++j) {
          if (j > i) rest += '/';
          rest += segments[j];
        }
        (*params)[p.substr(1, p.size() - 3)] = rest;
        return true;
      }
      if (i >= segments.size()) return false;
      if (is_param) {
        (*params)[p.substr(1, p.size() - 2)] = segments[i];
      } else if (p != segments[i]) {
        return false;
      }
    }
    return pattern.size() == segments.size();
  }

  std::vector<Route> routes_;
};

}  // namespace testsupport
