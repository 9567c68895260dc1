/*
 * Plays both the authorization server and the protected MCP endpoint on one loopback origin. A
 * client reads the metadata, registers if it must, gets a code from /authorize, trades it at
 * /token for an access token and presents that at /mcp. Each step leaves a record in Impl's maps
 * that the next step looks up, so codes and tokens are plain keys whose meaning lives in the
 * server. One mutex guards those maps and the request logs, which the accessors copy out for
 * tests. The helpers at the top supply the base64, PKCE and JWT signature work.
 */
#include "tests/support/fake_oauth.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/serve.h"

namespace testsupport {

namespace {

using json = nlohmann::json;

// Four characters for every three bytes begun, so 5 bytes need 8. EVP_EncodeBlock also writes a
// terminating NUL, which lands in the string's own terminator slot.
std::string b64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string b64url(const std::string& bytes) {
  std::string s = b64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  // The URL alphabet differs from plain base64 in just these two characters; the padding has
  // already been dropped above.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Reverses either base64 form; url restores the standard alphabet and the padding, because
// EVP_DecodeBlock wants input in groups of four. Input it rejects gives an empty string.
std::string unb64(std::string s, bool url) {
  if (url) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
  }
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" reports 3 bytes with one pad character,
  // so the result is cut to the 2 real ones.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The PKCE S256 transform: it encodes the 32 raw digest bytes, not their hex form, which gives 43
// characters without padding.
std::string s256(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return b64url(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// Checks an ES256 JWT's signature against a PEM public key; the claims when it holds.
std::optional<json> verifyES256(const std::string& jwt, const std::string& publicPEM) {
  auto d1 = jwt.find('.');
  auto d2 = jwt.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
  // The signature covers the encoded header and payload with the dot between them, so the text is
  // kept exactly as received rather than decoded first.
  const std::string input = jwt.substr(0, d2);
  const std::string raw = unb64(jwt.substr(d2 + 1), true);
  // An ES256 signature in a JWT is two 32-byte integers, r then s, with no other framing.
  if (raw.size() != 64) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so the single ECDSA_SIG_free below releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is re-encoded; i2d allocates
  // der, which OPENSSL_free releases further down.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  // Claims are parsed only once the signature holds. Parsing does not throw here; bad JSON yields
  // a discarded value, which fails the object test.
  json claims = json::parse(unb64(jwt.substr(d1 + 1, d2 - d1 - 1), true), nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

// Splits on runs of whitespace, so blank or doubled separators never produce empty scopes; join is
// the inverse with single spaces.
std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// All server state, shared by the route handlers and the public accessors. Handlers capture a raw
// pointer to it, so it must outlive the running server.
struct FakeOAuthServer::Impl {
  Options o;
  LoopbackServer srv;
  mutable std::mutex mu;
  // One sequence for all kinds of identifier, for example client-1, code-2, access-3. Start leaves
  // it alone, so a restarted server does not hand out an earlier run's token again.
  int counter = 0;
  struct Client {
    // Empty for a public client, which may then authenticate with the method "none".
    std::string secret;
    std::set<std::string> redirects;
  };
  std::map<std::string, Client> clients;
  // What /authorize fixed when it issued the code; /token compares the exchange against it.
  struct Code {
    std::string clientID, redirect, challenge, resource, scope;
  };
  std::map<std::string, Code> codes;
  // The same record serves access and refresh tokens, so a refresh can pass on the original scopes
  // and resource.
  struct Token {
    std::vector<std::string> scopes;
    std::string clientID, resource;
  };
  std::map<std::string, Token> access, refresh;
  std::vector<std::map<std::string, std::string>> authorizations;
  std::vector<TokenRequest> tokenRequests;
  int registrations = 0;
  int toolCalls = 0;

  // The metadata, the challenges and the expected JWT audience all build on this one origin, so
  // they agree on whatever port was bound.
  std::string base() const { return srv.URL(); }
  std::string mcp() const { return base() + "/mcp"; }
  std::string prmURL() const { return base() + "/.well-known/oauth-protected-resource/mcp"; }
  std::string next(const char* kind) { return std::string(kind) + "-" + std::to_string(++counter); }

  static void jsonReply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void routes(httplib::Server& s) {
    // Limits each connection to a single request.
    s.set_keep_alive_max_count(1);
    s.Get("/.well-known/oauth-protected-resource/mcp", [this](const httplib::Request&, httplib::Response& res) {
      // A configured prmResource replaces the real endpoint URL, which lets a test advertise a
      // resource that does not match.
      json prm = {{"resource", o.prmResource.empty() ? mcp() : o.prmResource},
                  {"authorization_servers", json::array({base()})}};
      if (!o.prmScopes.empty()) prm["scopes_supported"] = o.prmScopes;
      jsonReply(res, 200, prm);
    });
    s.Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
      json m = {{"issuer", base()},
                {"authorization_endpoint", base() + "/authorize"},
                {"token_endpoint", base() + "/token"},
                {"response_types_supported", {"code"}},
                {"grant_types_supported", {"authorization_code", "refresh_token", "client_credentials"}},
                {"code_challenge_methods_supported", {"S256"}},
                {"token_endpoint_auth_methods_supported", o.authMethods}};
      // Optional fields are left out rather than sent as false or empty, so a client sees them as
      // absent.
      if (o.registration) m["registration_endpoint"] = base() + "/register";
      if (!o.asScopes.empty()) m["scopes_supported"] = o.asScopes;
      if (o.cimd) m["client_id_metadata_document_supported"] = true;
      jsonReply(res, 200, m);
    });
    s.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu);
      // Counted before the checks, so refused registrations are included in Registrations().
      ++registrations;
      if (!o.registration || !body.is_object()) return jsonReply(res, 400, {{"error", "invalid_client_metadata"}});
      std::string id = next("client");
      Client c;
      for (const auto& r : body.value("redirect_uris", json::array())) c.redirects.insert(r.get<std::string>());
      json out = {{"client_id", id}, {"redirect_uris", body.value("redirect_uris", json::array())}};
      // A server that takes only secrets hands one out.
      if (o.authMethods.size() == 1 && o.authMethods[0] != "none") {
        // Happens only when the single offered method is not "none". With "none" on offer, or
        // several methods, the secret stays empty and the client is public.
        c.secret = next("secret");
        out["client_secret"] = c.secret;
        out["token_endpoint_auth_method"] = o.authMethods[0];
      }
      clients[id] = c;
      jsonReply(res, 201, out);
    });
    s.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> q;
      for (const auto& [k, v] : req.params) q.emplace(k, v);
      std::lock_guard lock(mu);
      // Logged before validation, so rejected requests appear too. It also precedes the q[...]
      // lookups, which insert empty entries for missing parameters, so the log holds only what was
      // sent.
      authorizations.push_back(q);
      const std::string id = q["client_id"];
      // A client is known if it registered, if it is the preconfigured one, or, with cimd on, if
      // its id starts with "http".
      bool known = clients.count(id) || (!o.clientID.empty() && id == o.clientID) ||
                   (o.cimd && id.rfind("http", 0) == 0);
      if (!known || q["response_type"] != "code" || q["code_challenge_method"] != "S256" ||
          q["code_challenge"].empty() || q["redirect_uri"].rfind("http://127.0.0.1:", 0) != 0) {
        res.status = 400;
        res.set_content("bad authorization request", "text/plain");
        return;
      }
      std::string code = next("code");
      // A missing resource or scope is stored as an empty string, and the token request must then
      // leave resource empty as well.
      codes[code] = {id, q["redirect_uri"], q["code_challenge"], q["resource"], q["scope"]};
      // The state is the client's own text and needs escaping; the generated code holds only
      // letters, digits and a hyphen.
      std::string loc = q["redirect_uri"] + "?code=" + code + "&state=" + httplib::detail::encode_query_param(q["state"]);
      res.status = 302;
      res.set_header("Location", loc);
    });
    s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
    s.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { serveMCP(req, res); });
  }

  // Which client is calling and how it proved it; empty id when it did not.
  std::string authenticate(const httplib::Request& req, std::map<std::string, std::string>& form,
                           std::string& method) {
    // The first kind of credential present decides: Basic header, then assertion, then posted
    // secret, then none. A failed one does not fall through to the next. The method is set before
    // each check, so TokenRequests() shows what was tried even when the answer is 401.
    const std::string basic = req.get_header_value("Authorization");
    std::string id = form["client_id"];
    if (basic.rfind("Basic ", 0) == 0) {
      method = "client_secret_basic";
      std::string pair = unb64(basic.substr(6), false);
      auto colon = pair.find(':');
      if (colon == std::string::npos) return "";
      // Decoding comes after the split, so a colon inside the id, sent as %3A, does not move the
      // boundary.
      id = httplib::detail::decode_url(pair.substr(0, colon), true);
      std::string secret = httplib::detail::decode_url(pair.substr(colon + 1), true);
      // The non-empty test keeps a public client, whose stored secret is empty, from passing with
      // an empty password.
      return secretOf(id) == secret && !secret.empty() ? id : "";
    }
    if (!form["client_assertion"].empty()) {
      method = "private_key_jwt";
      if (form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") return "";
      auto claims = verifyES256(form["client_assertion"], o.publicKeyPEM);
      // The assertion must name the preconfigured client as both issuer and subject, and this
      // server's origin as audience.
      if (!claims || (*claims)["iss"] != o.clientID || (*claims)["sub"] != o.clientID ||
          (*claims)["aud"] != base()) {
        return "";
      }
      return o.clientID;
    }
    if (!form["client_secret"].empty()) {
      method = "client_secret_post";
      return secretOf(id) == form["client_secret"] ? id : "";
    }
    method = "none";
    // A registered client that was given a secret is refused here, so it cannot skip presenting
    // it.
    if (clients.count(id) && clients[id].secret.empty()) return id;
    if (o.cimd && id.rfind("http", 0) == 0) return id;
    return "";
  }

  // An unknown id yields a marker instead of an empty string, which keeps it distinct from a
  // public client.
  std::string secretOf(const std::string& id) {
    if (!o.clientID.empty() && id == o.clientID) return o.clientSecret;
    auto it = clients.find(id);
    return it == clients.end() ? std::string("\x01") : it->second.secret;
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    for (const auto& [k, v] : req.params) form.emplace(k, v);
    std::lock_guard lock(mu);
    // Copies the form before authenticate and the lookups below add empty entries to it, so the
    // record keeps only the submitted fields.
    TokenRequest rec{form, "", 0};
    // Every exit goes through finish, which gives each token request one log entry with its final
    // status. The caller already holds the mutex.
    auto finish = [&](int status, const json& body) {
      rec.status = status;
      tokenRequests.push_back(rec);
      jsonReply(res, status, body);
    };
    std::string id = authenticate(req, form, rec.authMethod);
    if (id.empty()) return finish(401, {{"error", "invalid_client"}});
    Token t{{}, id, form["resource"]};
    const std::string grant = form["grant_type"];
    if (grant == "authorization_code") {
      auto it = codes.find(form["code"]);
      if (it == codes.end() || it->second.clientID != id) return finish(400, {{"error", "invalid_grant"}});
      // Copied because erasing invalidates the iterator. The code is spent before the checks, so a
      // wrong verifier, redirect or resource uses it up as well.
      Code c = it->second;
      codes.erase(it);
      if (s256(form["code_verifier"]) != c.challenge || form["redirect_uri"] != c.redirect ||
          form["resource"] != c.resource) {
        return finish(400, {{"error", "invalid_grant"}, {"error_description", "pkce, redirect or resource"}});
      }
      t.scopes = splitWords(c.scope);
    } else if (grant == "refresh_token") {
      auto it = refresh.find(form["refresh_token"]);
      if (it == refresh.end() || it->second.clientID != id) return finish(400, {{"error", "invalid_grant"}});
      // Takes over the scopes and resource of the earlier grant; the scope and resource in this
      // request have no effect.
      t = it->second;
    } else if (grant == "client_credentials") {
      // There is no user grant to consult, so the requested scopes are granted as they stand.
      t.scopes = splitWords(form["scope"]);
    } else {
      return finish(400, {{"error", "unsupported_grant_type"}});
    }
    std::string at = next("access");
    access[at] = t;
    json out = {{"access_token", at}, {"token_type", "Bearer"}, {"expires_in", o.expiresIn}};
    if (!t.scopes.empty()) out["scope"] = join(t.scopes);
    // Client credentials get no refresh token, since the client can simply ask again with its own
    // credentials.
    if (o.refreshTokens && grant != "client_credentials") {
      std::string rt = next("refresh");
      refresh[rt] = t;
      out["refresh_token"] = rt;
    }
    finish(200, out);
  }

  // Checks the token before looking at the method, so even initialize needs one. Scope is checked
  // for tools/call alone.
  void serveMCP(const httplib::Request& req, httplib::Response& res) {
    json msg = json::parse(req.body, nullptr, false);
    const std::string method = msg.is_object() ? msg.value("method", "") : "";
    std::string auth = req.get_header_value("Authorization");
    std::unique_lock lock(mu);
    std::string challenge = "Bearer resource_metadata=\"" + prmURL() + "\"";
    if (!o.challengeScope.empty()) challenge += ", scope=\"" + o.challengeScope + "\"";
    auto it = auth.rfind("Bearer ", 0) == 0 ? access.find(auth.substr(7)) : access.end();
    if (it == access.end()) {
      res.status = 401;
      // With no Authorization header the challenge carries no error; an unknown, revoked or
      // non-Bearer value adds invalid_token.
      res.set_header("WWW-Authenticate", auth.empty() ? challenge : challenge + ", error=\"invalid_token\"");
      return;
    }
    if (method == "tools/call") {
      const auto& have = it->second.scopes;
      bool enough = o.callScope.empty() || std::find(have.begin(), have.end(), o.callScope) != have.end();
      if (o.neverEnoughScope || !enough) {
        // Splitting and rejoining tidies the list: an empty challengeScope with callScope "files"
        // gives "files" without a leading space.
        std::string want = join(splitWords(o.challengeScope + " " + o.callScope));
        res.status = 403;
        res.set_header("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + want +
                                               "\", resource_metadata=\"" + prmURL() + "\"");
        return;
      }
      // Reached only after the scope check, so calls refused with 401 or 403 are not counted.
      ++toolCalls;
    }
    // Neither the token iterator nor the scope reference is used past this point, so the reply can
    // be built without the lock.
    lock.unlock();
    // A message without an id is a JSON-RPC notification and gets 202 with no body.
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    json result;
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "fake-oauth-mcp"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array({{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "authorized"}}})}};
    } else {
      // Other methods succeed with an empty result instead of a JSON-RPC error.
      result = json::object();
    }
    jsonReply(res, 200, {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}});
  }
};

FakeOAuthServer::FakeOAuthServer() : impl_(std::make_unique<Impl>()) {}
// Stops the server while impl_ still exists, because the handlers point into it.
FakeOAuthServer::~FakeOAuthServer() { Stop(); }

bool FakeOAuthServer::Start(Options options) {
  {
    // The block releases the mutex before the server starts, as the handlers need it. State is
    // cleared first so that the first request already sees the new options.
    std::lock_guard lock(impl_->mu);
    impl_->o = std::move(options);
    impl_->clients.clear();
    impl_->codes.clear();
    impl_->access.clear();
    impl_->refresh.clear();
    impl_->authorizations.clear();
    impl_->tokenRequests.clear();
    impl_->registrations = 0;
    impl_->toolCalls = 0;
  }
  return impl_->srv.Start([this](httplib::Server& s) { impl_->routes(s); }) > 0;
}
void FakeOAuthServer::Stop() { impl_->srv.Stop(); }
std::string FakeOAuthServer::BaseURL() const { return impl_->base(); }
std::string FakeOAuthServer::MCPURL() const { return impl_->mcp(); }

std::vector<std::map<std::string, std::string>> FakeOAuthServer::Authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}
std::vector<FakeOAuthServer::TokenRequest> FakeOAuthServer::TokenRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokenRequests;
}
int FakeOAuthServer::Registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}
int FakeOAuthServer::ToolCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->toolCalls;
}
void FakeOAuthServer::RevokeAccessTokens() {
  std::lock_guard lock(impl_->mu);
  // Refresh tokens stay valid, so a client can recover from the resulting 401 by refreshing.
  impl_->access.clear();
}

}  // namespace testsupport
