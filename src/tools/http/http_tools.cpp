/*
 * Sends a single GET or POST for a tool call and returns the status line and body as text. Each
 * factory builds one Shared holding configuration, address guard and client, and the tool's
 * handler keeps it alive. The handler checks its arguments and calls perform, which validates the
 * URL, then hands the client two callbacks that repeat the checks on redirects and connections.
 */
#include "tools/http/http_tools.h"

#include <memory>

#include <fmt/format.h>

#include "core/http.h"

namespace tools::http {

namespace {

struct Shared {
  config::HTTPToolCfg cfg;
  AddressGuard guard;
  // Mutable because perform sees Shared as const but still has to run requests on the client.
  mutable core::HttpClient client;
};

Result perform(const Shared& s, const core::Context& ctx, const char* tool, std::string method,
               const std::string& url, const std::string& body) {
  // Checked before the request is built, so a refused address causes no connection.
  if (auto st = validateURL(url, s.cfg.allowed_domains, s.guard); !st) {
    return Result::Fail(core::Error::Wrap(tool, st.error()));
  }
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = url;
  req.timeout = s.cfg.Timeout();
  req.maxBodyBytes = kMaxBodyBytes;
  req.truncateBody = true;
  req.maxRedirects = 10;
  // Only a non-empty body brings a content type, so http_get sends none. The text is sent as given
  // and is not parsed as JSON here.
  if (!body.empty()) {
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
  }
  // A plain pointer is enough: the handler's shared_ptr keeps Shared alive until Do has returned.
  const Shared* sp = &s;
  req.redirectCheck = [sp](const std::string& next) {
    return validateURL(next, sp->cfg.allowed_domains, sp->guard);
  };
  // The name may resolve differently now than it did in validateURL, so the address actually being
  // connected to is judged too.
  req.connectCheck = [sp](const std::string& ip) { return checkConnectAddress(ip, sp->guard); };
  auto resp = s.client.Do(ctx, req);
  if (!resp) return Result::Fail(core::Error::Wrap(tool, resp.error()));
  // Any HTTP status counts as success for the tool: a 404 comes back as "HTTP 404" with its body,
  // and only a failed request is an error.
  return Result::Ok(fmt::format("HTTP {}\n{}", resp->status, resp->body));
}

}  // namespace

Tool NewHTTPGet(const config::HTTPToolCfg& cfg) { return NewHTTPGet(cfg, AddressGuard{}); }
Tool NewHTTPPost(const config::HTTPToolCfg& cfg) { return NewHTTPPost(cfg, AddressGuard{}); }

Tool NewHTTPGet(const config::HTTPToolCfg& cfg, AddressGuard guard) {
  auto shared = std::make_shared<Shared>(cfg, std::move(guard));
  Def def{"http_get",
          "Perform an HTTP GET request to a URL and return the response body.",
          {{"url", "string", "The URL to request", true}}};
  return Tool{std::move(def), [shared](const core::Context& ctx, const Args& args) -> Result {
                const std::string url = GetString(args, "url");
                if (url.empty()) return Result::Fail("http_get: url is required");
                return perform(*shared, ctx, "http_get", "GET", url, "");
              }};
}

Tool NewHTTPPost(const config::HTTPToolCfg& cfg, AddressGuard guard) {
  auto shared = std::make_shared<Shared>(cfg, std::move(guard));
  Def def{"http_post",
          "Perform an HTTP POST request with a JSON body and return the response.",
          {{"url", "string", "The URL to request", true},
           {"body", "string", "The JSON body to send", true}}};
  return Tool{std::move(def), [shared](const core::Context& ctx, const Args& args) -> Result {
                const std::string url = GetString(args, "url");
                if (url.empty()) return Result::Fail("http_post: url is required");
                const std::string body = GetString(args, "body");
                if (body.empty()) return Result::Fail("http_post: body is required");
                return perform(*shared, ctx, "http_post", "POST", url, body);
              }};
}

void RegisterHTTPTools(Registry& registry, const config::AgentConfig& cfg,
                       const core::Logger& logger) {
  if (!cfg.tools.http.enabled) return;
  registry.Register(NewHTTPGet(cfg.tools.http));
  registry.Register(NewHTTPPost(cfg.tools.http));
  logger.Debug("registered http tools");
}

}  // namespace tools::http
