// OAuth 2.1 authorization of the launcher to one HTTP MCP server: discovery from the
// server's challenge (protected-resource metadata, then the authorization server's
// metadata), client registration (a configured client, a client ID metadata document or
// dynamic registration), the authorization code grant with PKCE for a person's consent or
// the client credentials grant for machine-to-machine servers, scope step-up and refresh.
// Tokens are kept per agent and server in a file of mode 0600.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"
#include "core/log.h"
#include "shell/mcp/authorizer.h"

namespace shell::mcp {

// What a WWW-Authenticate header of the Bearer scheme says.
struct BearerChallenge {
  std::string resourceMetadata;  // URL of the protected-resource metadata
  std::string scope;             // space-separated
  std::string error;             // "invalid_token", "insufficient_scope", ...
  std::string errorDescription;
};
BearerChallenge ParseBearerChallenge(const std::string& header);

// Where the protected-resource metadata of serverURL may be: the path-based location, then
// the root one (only the root for a URL without a path).
std::vector<std::string> ProtectedResourceMetadataURLs(const std::string& serverURL);
// Where the metadata of the authorization server issuer may be: OAuth (path-aware), then
// OpenID Connect (path inserted, then appended).
std::vector<std::string> AuthorizationServerMetadataURLs(const std::string& issuer);
// True when resource (from the protected-resource metadata) names serverURL: the same
// origin, and its path is the server's path or a parent of it.
bool ResourceCovers(const std::string& resource, const std::string& serverURL);

// Everything the client keeps between runs, per agent and server.
struct OAuthRecord {
  std::string serverURL;  // tokens of another URL are not used
  std::string issuer;
  std::string tokenEndpoint;
  std::string clientID;
  std::string clientSecret;  // from dynamic registration
  std::string authMethod;    // token endpoint authentication
  std::string redirectURI;   // the registered one
  std::string resource;
  std::string accessToken;
  std::string refreshToken;
  std::string scope;         // granted (or requested when the server says nothing)
  long long expiresAt = 0;   // unix seconds; 0: unknown
};
// The record at path; an absent file is an empty record.
core::Result<OAuthRecord> LoadOAuthRecord(const std::string& path);
// Writes the record atomically with mode 0600 (its directory 0700).
core::Status SaveOAuthRecord(const std::string& path, const OAuthRecord& r);
// "<dataDir>/mcp-auth/<server>.json", the server name made safe for a file name.
std::string OAuthRecordPath(const std::string& dataDir, const std::string& server);

struct OAuthSettings {
  std::string agentID;
  std::string serverName;
  std::string serverURL;
  // Sent with the probe that asks the server for its challenge.
  std::map<std::string, std::string> headers;
  std::string recordPath;
  config::MCPAuthCfg cfg;
  // Resolves the *_env names of cfg; the launcher's environment by default.
  core::EnvLookup getenv = core::GetEnv;
};

// An authorization request waiting for its redirect.
struct PendingAuthorization {
  std::string url;          // to open in a browser
  std::string redirectURI;
  std::string state;
  std::string verifier;     // PKCE
  std::string scope;
};

class OAuthClient : public Authorizer {
 public:
  OAuthClient(OAuthSettings settings, core::Logger log);
  ~OAuthClient() override;

  core::Result<std::string> Header(const core::Context& ctx) override;
  core::Status Challenge(const core::Context& ctx, int status,
                         const std::string& wwwAuthenticate) override;

  // The operator's login, first half: asks the server for its challenge (an unauthorized
  // initialize), discovers, registers with redirectURI and builds the authorization
  // request.
  core::Result<PendingAuthorization> BeginLogin(const core::Context& ctx,
                                                const std::string& redirectURI);
  // Second half: the query parameters of the redirect that came back. A state that is not
  // the one sent is refused; otherwise the code is exchanged and the tokens stored.
  core::Status FinishLogin(const core::Context& ctx, const PendingAuthorization& pending,
                           const std::map<std::string, std::string>& redirectParams);

  // The redirect URI registered before (empty when none), so a login can reuse its port.
  std::string RegisteredRedirectURI();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The authorizer of one configured server, or none when the server carries its own
// Authorization header or the section is disabled.
std::shared_ptr<OAuthClient> NewOAuthClientFor(const std::string& agentID,
                                               const std::string& dataDir,
                                               const config::MCPServerCfg& server,
                                               core::Logger log);

// The operator's login end to end: listens on 127.0.0.1 (auth.redirect_port, else the
// registered redirect's port, else any), prints the URL to open on out, waits for the
// redirect (until ctx ends), answers the browser and stores the tokens.
core::Status RunLogin(const core::Context& ctx, OAuthClient& client, int redirectPort,
                      std::ostream& out);

// Servers of an agent whose last authorization stopped at an operator's consent it could not
// get by itself (no tokens, no refresh, consent not automatic), sorted. An entry leaves when
// a login of that server succeeds or the agent's MCP servers are started afresh.
std::vector<std::string> ServersAwaitingLogin(const std::string& agentID);
// Forgets every entry of agentID (its MCP servers are being started again).
void ForgetAwaitingLogins(const std::string& agentID);

// The query parameters of a URL, percent-decoded.
std::map<std::string, std::string> QueryParams(const std::string& url);

}  // namespace shell::mcp
