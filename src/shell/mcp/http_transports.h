// MCP over HTTP: the legacy HTTP+SSE transport (a GET event stream that names the endpoint to
// POST to, answers arriving on the stream) and Streamable HTTP (every message POSTed to one
// endpoint, answers as JSON or as an SSE stream in the POST's response, Mcp-Session-Id).
#pragma once

#include <memory>
#include <string>

#include "core/http.h"
#include "core/log.h"
#include "shell/mcp/authorizer.h"
#include "shell/mcp/transport.h"

namespace shell::mcp {

struct HTTPOptions {
  std::string url;
  // Sent with every request (Authorization and the like). Values never reach logs or errors.
  core::HttpHeaders headers;
  // Longest message or SSE line accepted.
  size_t maxMessageBytes = 16 << 20;
  // The server's authorization (OAuth); none: only the configured headers are sent.
  std::shared_ptr<Authorizer> auth;
};

std::unique_ptr<Transport> NewSSETransport(HTTPOptions options, core::Logger log);
std::unique_ptr<Transport> NewStreamableHTTPTransport(HTTPOptions options, core::Logger log);

// Resolves an endpoint given by a server (absolute URL, absolute path or relative path)
// against the URL of its event stream.
std::string ResolveEndpoint(const std::string& base, const std::string& endpoint);
// Ok when the resolved endpoint is of the event stream's own origin (scheme, host, port);
// otherwise the error that refuses it.
core::Status CheckEndpointOrigin(const std::string& streamURL, const std::string& endpoint);

}  // namespace shell::mcp
