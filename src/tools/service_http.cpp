/*
 * Works out a service's base address and prepares GET requests with limits on time, size and
 * redirects.
 */
#include "tools/service_http.h"

namespace tools {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ServiceBaseURL(std::string_view envName, std::string_view fallback,
                           const core::EnvLookup& env) {
  // An empty lookup function is allowed and counts as an unset variable, which leads to the
  // fallback.
  std::string base = env ? env(envName) : std::string();
  if (base.empty()) base = std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

core::HttpRequest ServiceGet(std::string url, core::Duration timeout, size_t limit) {
  core::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = timeout;
  req.maxBodyBytes = limit;
  req.truncateBody = true;
  req.maxRedirects = 10;
  // Including "://" in the prefix keeps a scheme like "httpx:" from passing.
  req.redirectCheck = [](const std::string& next) -> core::Status {
    if (startsWithFold(next, "http://") || startsWithFold(next, "https://")) return core::Ok();
    return core::Fail("redirect to a non-HTTP address refused",
                      core::ErrorKind::PermissionDenied);
  };
  return req;
}

}  // namespace tools
