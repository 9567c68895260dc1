/*
 * Sends one HTTP request with the headers an Authorizer supplies and, if the server refuses it,
 * once more after the challenge is met.
 */
#include "shell/mcp/authorizer.h"

#include <fmt/format.h>

namespace shell::mcp {

core::Result<core::HttpResponse> DoAuthorized(core::HttpClient& client, const core::Context& ctx,
                                              core::HttpRequest req, Authorizer* auth) {
  if (!auth) return client.Do(ctx, req);
  const core::HttpHeaders configured = req.headers;
  for (int attempt = 0;; ++attempt) {
    // Starts again from the configured headers, so the retry does not carry the refused
    // Authorization header beside the new one.
    req.headers = configured;
    auto header = auth->Header(ctx);
    if (!header) return core::Wrap("authorization", header.error());
    if (!header->empty()) req.headers.push_back({"Authorization", *header});
    auto res = client.Do(ctx, req);
    // Attempt 0 may be challenged; attempt 1 is returned whatever its status.
    if (!res || (res->status != 401 && res->status != 403) || attempt > 0) return res;
    auto met = auth->Challenge(ctx, res->status, res->Header("www-authenticate").value_or(""));
    if (!met) {
      return core::Wrap(fmt::format("authorization (the server answered status {})", res->status),
                        met.error());
    }
  }
}

}  // namespace shell::mcp
