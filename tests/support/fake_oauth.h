// A fake OAuth-protected MCP server on 127.0.0.1: the MCP endpoint /mcp (Streamable HTTP,
// JSON answers, one tool), its protected-resource metadata, and an authorization server on
// the same origin (metadata, dynamic registration, /authorize that approves at once,
// /token for the authorization code with PKCE, refresh and client credentials with secret
// or private_key_jwt). Every authorization and token request is recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class FakeOAuthServer {
 public:
  struct Options {
    bool registration = true;        // offers dynamic registration
    bool cimd = false;               // accepts client ID metadata document URLs
    std::vector<std::string> authMethods = {"none"};  // token endpoint authentication offered
    std::vector<std::string> asScopes;   // the server's scopes_supported (none when empty)
    std::vector<std::string> prmScopes;  // the resource's scopes_supported (none when empty)
    std::string prmResource;             // empty: the MCP endpoint's URL
    std::string challengeScope;          // scope named in the 401 challenge
    std::string callScope;               // tools/call needs this scope as well (403 without)
    bool neverEnoughScope = false;       // tools/call always answers 403 insufficient_scope
    int expiresIn = 3600;
    bool refreshTokens = true;
    std::string clientID, clientSecret;  // a pre-registered client
    std::string publicKeyPEM;            // verifies that client's private_key_jwt
  };

  struct TokenRequest {
    std::map<std::string, std::string> form;
    std::string authMethod;  // client_secret_basic, client_secret_post, private_key_jwt, none
    int status = 0;
  };

  FakeOAuthServer();
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  // Starts on a free loopback port, forgetting everything of an earlier run; false when it
  // cannot.
  bool Start(Options options);
  void Stop();
  std::string BaseURL() const;  // the origin, also the issuer
  std::string MCPURL() const;   // BaseURL() + "/mcp"

  // What the server saw, in order.
  std::vector<std::map<std::string, std::string>> Authorizations() const;
  std::vector<TokenRequest> TokenRequests() const;
  int Registrations() const;
  int ToolCalls() const;  // answered tools/call requests
  // Every access token issued so far stops being accepted.
  void RevokeAccessTokens();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
