// What an HTTP transport asks of the authorization of its MCP server: the Authorization
// header for each request, and what to do when the server refuses one with 401 or 403.
// The OAuth client (oauth.h) is the implementation; a transport without one sends no
// Authorization header of its own.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace shell::mcp {

class Authorizer {
 public:
  virtual ~Authorizer() = default;

  // The Authorization header value for the next request ("Bearer ..."), or empty to send
  // none. May refresh a token that is about to expire first; an error fails the request.
  virtual core::Result<std::string> Header(const core::Context& ctx) = 0;

  // The server refused a request with status (401 or 403) and this WWW-Authenticate value
  // (empty when it sent none). Ok: a new authorization is in place and the request may be
  // sent once more; an error says why not and fails the request.
  virtual core::Status Challenge(const core::Context& ctx, int status,
                                 const std::string& wwwAuthenticate) = 0;
};

// Does req with auth's Authorization header; when the server answers 401 or 403 and auth
// meets the challenge, sends it once more with the new header. Without auth it is a plain
// client.Do. The request's own callbacks (onLine) only ever see the final answer, as a
// refused request's body is collected, not streamed.
core::Result<core::HttpResponse> DoAuthorized(core::HttpClient& client, const core::Context& ctx,
                                              core::HttpRequest req, Authorizer* auth);

}  // namespace shell::mcp
