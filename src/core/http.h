// The one HTTP client layer (libcurl) used by Matrix, model providers, tools, MCP SSE and
// the device mesh. Every request takes a Context: cancelling it aborts the transfer promptly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Whole-request time limit; zero means only the Context limits the call.
  Duration timeout{0};
  // Connection set-up limit; zero means the layer's default (10 s).
  Duration connectTimeout{0};
  // Largest response body kept; a larger body fails the call with a "too large" error.
  // Zero means the layer's default (64 MiB). With onLine it bounds one line instead.
  size_t maxBodyBytes = 0;
  // Instead of failing, keep the first maxBodyBytes of a larger body, stop reading and set
  // HttpResponse::truncated.
  bool truncateBody = false;
  // Redirects: followed only when maxRedirects > 0, each one approved by the check
  // (called with the next URL; an error refuses it and fails the call).
  int maxRedirects = 0;
  std::function<Status(const std::string& nextUrl)> redirectCheck;
  // Called with the IP address actually connected to (after DNS, for every connection,
  // redirects included); an error aborts the request before anything is sent. It is
  // consulted before each connect attempt and again for every request on a kept-alive
  // connection, so a name re-resolving to another address cannot slip past it.
  std::function<Status(const std::string& ip)> connectCheck;
  // When set and the final response has a 2xx status, the body is not collected: each line
  // (without its "\n" or "\r\n"; a last line without newline included) is handed over as
  // it arrives; returning false stops the transfer (not an error). The response's body then
  // stays empty. Any other status collects the body as usual, so the caller can report the
  // server's error text. Used for SSE and JSON-lines streams.
  std::function<bool(std::string_view line)> onLine;
  // Use the proxy named by the environment (http_proxy, https_proxy, no_proxy). Off by
  // default: the layer connects directly. Ignored when connectCheck is set, since the
  // check must see the real peer, not a proxy.
  bool proxyFromEnvironment = false;
  // Offer gzip for the response body (Accept-Encoding). Callers whose answers are always
  // small and come on a hot path turn it off: compressing and inflating a few hundred
  // bytes (a deflate state of some 256 KiB set up on the server for each answer) costs
  // more time than it saves on the wire.
  bool compressed = true;
  // All callbacks above run on the thread that called Do, while Do runs.
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case, in arrival order (final response after redirects only).
  HttpHeaders headers;
  std::string body;
  std::string effectiveUrl;
  // The body was cut at maxBodyBytes (only with truncateBody).
  bool truncated = false;

  // First value of a header, by lower-case name.
  std::optional<std::string> Header(std::string_view lowerName) const;
};

// A client; safe to use from several threads at once. At most maxRequestsPerHost requests
// of this client are open to one host at a time; more wait.
//
// Kept-alive connections: by default a client keeps its own and closes them when it is
// destroyed. Clients made with Connections::Shared put theirs into one pool of the process
// and take them from it, so that an idle connection is reused by whichever of them next
// asks the same host: the agents of a fleet speak to one homeserver, and a connection of
// their own per agent for a few sends held a thousand idle connections (and a thousand
// keep-alive waits in the server) for a thousand agents. Such connections outlive the
// client that opened them.
class HttpClient {
 public:
  enum class Connections { Own, Shared };

  HttpClient();
  explicit HttpClient(size_t maxRequestsPerHost, Connections connections = Connections::Own);
  explicit HttpClient(Connections connections);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures (connect, timeout, abort, too large, refused address) are errors;
  // any HTTP status is a response. Errors read "<METHOD> <redacted url>: <cause>" and never
  // contain the query string, userinfo or header values of the request (they may carry
  // tokens). Kinds: Cancelled / DeadlineExceeded when the Context ended, DeadlineExceeded
  // for the request's own timeout, Unavailable when the server could not be reached or the
  // connection broke, InvalidArgument for a malformed request; a check's own error is
  // wrapped with its kind kept. A request whose method is not idempotent (POST, PATCH) is
  // never sent twice by this layer: when a kept-alive connection dies before the answer,
  // the call fails (Unavailable) instead of resending it.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);

  // The process-wide shared client (the whole fleet's model calls go through it, so it
  // allows more requests per host than a client of one agent).
  static HttpClient& Shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Removes secrets from a URL for logs and errors: the query string and userinfo are replaced.
std::string RedactURL(std::string_view url);
// The origin of an absolute http or https URL as "scheme://host:port", scheme and host in
// lower case and the port always written (80, 443 by default), parsed as requests parse it;
// nullopt for anything else. Two URLs are of one origin when these are equal.
std::optional<std::string> URLOrigin(const std::string& url);
// Percent-encodes a path segment or query value (RFC 3986 unreserved characters kept).
std::string URLEncode(std::string_view s);

}  // namespace core
