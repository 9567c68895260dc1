// The MCP client's OAuth authorization against a real loopback server (tests/support
// fake_oauth): discovery, registration, the code flow with PKCE (taken by the launcher
// itself or through the operator's login, its redirect driven by a request of the test),
// client credentials, refresh, step-up and the refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "core/http.h"
#include "shell/mcp/client.h"
#include "shell/mcp/oauth.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_oauth.h"

namespace {

using namespace std::chrono_literals;
using shell::mcp::OAuthClient;
using testsupport::FakeOAuthServer;

// ---- the pure parts ----

TEST(MCPOAuthParts, BearerChallenge) {
  // A parameter that is absent, or a header without a Bearer challenge, gives empty strings rather
  // than an error. The scheme matches in any case and may follow another challenge; values may be
  // quoted or bare. Inside quotes a backslash escapes the next character, so a\"b reads as a"b,
  // and a missing closing quote takes the rest of the header.
  struct Case {
    std::string header;
    std::string metadata, scope, error;
  } cases[] = {
      {R"(Bearer resource_metadata="https://a/.well-known/x", scope="r w")", "https://a/.well-known/x", "r w", ""},
      {R"(Bearer error="insufficient_scope", scope="mcp:write", error_description="more")", "", "mcp:write",
       "insufficient_scope"},
      {R"(Basic realm="x", Bearer error=invalid_token)", "", "", "invalid_token"},
      {R"(bearer scope="a\"b")", "", "a\"b", ""},
      {"", "", "", ""},
      {"Bearer", "", "", ""},
      {R"(Bearer scope="unterminated)", "", "unterminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = shell::mcp::ParseBearerChallenge(c.header);
    EXPECT_EQ(got.resourceMetadata, c.metadata);
    EXPECT_EQ(got.scope, c.scope);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(MCPOAuthParts, MetadataLocations) {
  using V = std::vector<std::string>;
  // The well-known part goes between host and path, and the list runs from the most specific
  // address to the general one. For a path of /mcp that makes two candidates; for a bare / both
  // would be the same, so one is left.
  EXPECT_EQ(shell::mcp::ProtectedResourceMetadataURLs("https://h:8443/mcp"),
            (V{"https://h:8443/.well-known/oauth-protected-resource/mcp",
               "https://h:8443/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(shell::mcp::ProtectedResourceMetadataURLs("https://h/"),
            (V{"https://h/.well-known/oauth-protected-resource"}));
  // An issuer with a path has a third candidate, because OpenID discovery puts its suffix behind
  // the path while the first two put it before.
  EXPECT_EQ(shell::mcp::AuthorizationServerMetadataURLs("https://as/tenant1"),
            (V{"https://as/.well-known/oauth-authorization-server/tenant1",
               "https://as/.well-known/openid-configuration/tenant1",
               "https://as/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(shell::mcp::AuthorizationServerMetadataURLs("https://as/"),
            (V{"https://as/.well-known/oauth-authorization-server",
               "https://as/.well-known/openid-configuration"}));
}

TEST(MCPOAuthParts, ResourceCoversServer) {
  // Scheme, host and port must agree, with 443 counted as the https default, and the resource's
  // path must be a prefix of the server's by whole segments: /api covers /api/mcp, but /mc does
  // not cover /mcp. A resource deeper than the server does not cover it, and text that is no URL
  // covers nothing.
  struct Case {
    const char* resource;
    const char* server;
    bool covers;
  } cases[] = {
      {"https://h/mcp", "https://h/mcp", true},
      {"https://h", "https://h/mcp", true},
      {"https://h/", "https://h/mcp", true},
      {"https://h:443/api", "https://h/api/mcp", true},
      {"https://h/mc", "https://h/mcp", false},
      {"https://evil.example.com/mcp", "https://h/mcp", false},
      {"http://h/mcp", "https://h/mcp", false},
      {"https://h/mcp/deeper", "https://h/mcp", false},
      {"not a url", "https://h/mcp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::mcp::ResourceCovers(c.resource, c.server), c.covers) << c.resource << " " << c.server;
  }
}

// ---- against the fake server ----

struct KeyPair {
  std::string privatePEM, publicPEM;
};

// Makes a fresh P-256 pair, so no key has to be kept with the tests. The private half is written
// without a passphrase, as the null cipher and callback ask.
KeyPair newP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  // The pointer leads into the BIO's own buffer, which has no terminating zero and goes with
  // BIO_free; hence the copy by length before the frees below.
  auto read = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  KeyPair k{read(priv), read(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return k;
}

// Gives each test its own token directory, fake server, log capture and environment. Tests start
// the fake first, then join authorizer and connect; since authorizers built in one test share a
// record file, a login made through one is found by the next.
class MCPOAuthTest : public ::testing::Test {
 protected:
  // The authorizer for the fake's MCP endpoint, its tokens in dir.
  std::shared_ptr<OAuthClient> authorizer(const config::MCPAuthCfg& auth) {
    config::MCPServerCfg server;
    server.name = "secured";
    server.url = fake.MCPURL();
    server.transport = "http";
    server.auth = auth;
    shell::mcp::OAuthSettings s;
    s.agentID = "helper";
    s.serverName = server.name;
    s.serverURL = server.url;
    s.recordPath = recordPath();
    s.cfg = auth;
    // Looks names up in env at the time of the call, not in the process environment, so tests can
    // change a value between connections. A name that is not set reads as empty. The lambda holds
    // this, so an authorizer must not outlive the fixture.
    s.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    return std::make_shared<OAuthClient>(std::move(s), logs.logger);
  }
  core::Result<std::shared_ptr<shell::mcp::Client>> connect(std::shared_ptr<OAuthClient> auth) {
    shell::mcp::ClientOptions options;
    options.auth = std::move(auth);
    return shell::mcp::NewHTTPClient(core::Context::Background(), "secured", fake.MCPURL(), {}, logs.logger,
                                     options);
  }
  std::string recordPath() const { return shell::mcp::OAuthRecordPath(dir.Path(), "secured"); }
  shell::mcp::OAuthRecord record() const { return shell::mcp::LoadOAuthRecord(recordPath()).value(); }
  // No token or secret reached a log line, not even to be masked there.
  void expectNoSecretLogged() {
    auto rec = record();
    for (const auto& line : logs.sink->Lines()) {
      EXPECT_EQ(line.find("[REDACTED]"), std::string::npos) << line;
      // An empty token would be found at position 0 of every line, so the search is left out when
      // the record has none.
      if (!rec.accessToken.empty()) {
        EXPECT_EQ(line.find(rec.accessToken), std::string::npos) << line;
      }
    }
  }

  testutil::TempDir dir{"oauth-test"};
  FakeOAuthServer fake;
  llm_test::LogCapture logs;
  std::map<std::string, std::string> env;
};

// With this consent the launcher follows the authorization redirect itself; without it, as with
// the default configuration, a connection fails until an operator has logged in.
config::MCPAuthCfg automatic() {
  config::MCPAuthCfg a;
  a.consent = "automatic";
  return a;
}

TEST_F(MCPOAuthTest, CodeFlowWithDiscoveryRegistrationAndPKCE) {
  FakeOAuthServer::Options o;
  o.prmScopes = {"mcp:read"};
  o.asScopes = {"mcp:read", "offline_access"};
  ASSERT_TRUE(fake.Start(o));
  auto c = connect(authorizer(automatic()));
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(core::Context::Background(), "whoami", "{}", 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content.at(0).Text, "authorized");
  (void)(*c)->Close();

  EXPECT_EQ(fake.Registrations(), 1);
  auto auths = fake.Authorizations();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["code_challenge_method"], "S256");
  EXPECT_EQ(auths[0]["resource"], fake.MCPURL());
  // The resource's scopes, and offline access as the server offers it.
  EXPECT_EQ(auths[0]["scope"], "mcp:read offline_access");
  auto tokens = fake.TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].status, 200);  // the fake checks the verifier against the challenge
  EXPECT_EQ(tokens[0].form["resource"], fake.MCPURL());

  // Stored for this agent and server, readable by the owner only.
  struct stat st{};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(record().refreshToken.empty());
  expectNoSecretLogged();

  // A new start uses the stored token: no second authorization.
  auto again = connect(authorizer(automatic()));
  // The new authorizer starts with nothing in memory, so what it sends can only come from the
  // record file.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fake.Authorizations().size(), 1u);
}

TEST_F(MCPOAuthTest, OperatorLoginThroughTheLoopbackRedirect) {
  ASSERT_TRUE(fake.Start({}));
  // Without a login the server cannot be used, and the error says what to run.
  auto before = connect(authorizer({}));
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().Message().find("launcher mcp-login helper secured"), std::string::npos)
      << before.error().Message();
  EXPECT_TRUE(fake.Authorizations().empty());

  // The forged case has to come first: it checks that no token is stored and that no token request
  // was made, which would not hold after a genuine login in the same directory.
  struct Case {
    const char* name;
    bool forgeState;
  } cases[] = {{"state forged", true}, {"genuine", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login prints the address; the test plays the browser.
    struct LockedBuf : std::stringbuf {
      std::recursive_mutex mu;  // xsputn calls overflow
      int sync() override { return 0; }
      std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mu);
        return std::stringbuf::xsputn(s, n);
      }
      int overflow(int ch) override {
        std::lock_guard lock(mu);
        return std::stringbuf::overflow(ch);
      }
      std::string text() {
        std::lock_guard lock(mu);
        return str();
      }
    } buf;
    std::ostream out(&buf);
    auto client = authorizer({});
    core::Status result = core::Ok();
    // RunLogin blocks until the redirect arrives, so it runs on its own thread while the test acts
    // as the browser. It writes result, which may be read after join and not before.
    std::thread login([&] { result = shell::mcp::RunLogin(core::Context::Background(), *client, 0, out); });
    std::string url;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          // The address stands on a line indented by two spaces. at is the first space, so the
          // address starts at at + 2 and has newline - at - 2 characters: with at 10 and the
          // newline at 50 it is 38 long.
          std::string t = buf.text();
          auto at = t.find("  http");
          if (at == std::string::npos) return false;
          url = t.substr(at + 2, t.find('\n', at) - at - 2);
          return true;
        },
        10s));
    core::HttpClient browser;
    core::HttpRequest req;
    req.url = url;
    auto res = browser.Do(core::Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    // The redirect is not followed for the test but handed back as a 302, which lets it change the
    // address before going there.
    ASSERT_EQ(res->status, 302);
    std::string back = res->Header("location").value_or("");
    ASSERT_EQ(back.rfind("http://127.0.0.1:", 0), 0u) << back;
    // Replaces everything from the state parameter on and keeps what stands before it, so the
    // listener is reached as usual and the state is what it has to refuse.
    if (c.forgeState) back = back.substr(0, back.find("&state=")) + "&state=forged";
    req.url = back;
    auto landed = browser.Do(core::Context::Background(), req);
    ASSERT_TRUE(landed) << landed.error().Message();
    // The page is served with 200 in both cases; a refusal shows in RunLogin's result, not here.
    EXPECT_EQ(landed->status, 200);
    login.join();
    if (c.forgeState) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().Message().find("state"), std::string::npos) << result.error().Message();
      EXPECT_TRUE(record().accessToken.empty());
      // The state is checked before the code is exchanged, so the token endpoint was not
      // contacted.
      EXPECT_TRUE(fake.TokenRequests().empty());
    } else {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_FALSE(record().accessToken.empty());
    }
  }
  auto after = connect(authorizer({}));
  ASSERT_TRUE(after) << after.error().Message();
  expectNoSecretLogged();
}

// The dashboard's login redirects to the management API, the command line's to a loopback
// port: a client the launcher registered itself is registered again for another address
// (the authorization server redirects only to registered ones), not for the same one.
TEST_F(MCPOAuthTest, LoginFromAnotherAddressRegistersAgainAndEndsTheWait) {
  ASSERT_TRUE(fake.Start({}));
  // The refused connection is what puts the server on the agent's waiting list; FinishLogin takes
  // it off again below.
  ASSERT_FALSE(connect(authorizer({})));
  EXPECT_EQ(shell::mcp::ServersAwaitingLogin("helper"), std::vector<std::string>{"secured"});

  auto client = authorizer({});
  const auto ctx = core::Context::Background();
  // Neither address is contacted. The test reads the redirect from the Location header and hands
  // its query to FinishLogin, as the listener at that address would.
  const std::string loopback = "http://127.0.0.1:1/callback";
  const std::string dashboard = "http://127.0.0.1:2/mcp/oauth/callback";
  // Two logins for one address share a registration, so the count is 1; the dashboard's address
  // makes it 2.
  ASSERT_TRUE(client->BeginLogin(ctx, loopback));
  ASSERT_TRUE(client->BeginLogin(ctx, loopback));
  EXPECT_EQ(fake.Registrations(), 1);
  auto pending = client->BeginLogin(ctx, dashboard);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(fake.Registrations(), 2);

  core::HttpClient browser;
  core::HttpRequest req;
  req.url = pending->url;
  auto res = browser.Do(ctx, req);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->status, 302);
  const std::string back = res->Header("location").value_or("");
  ASSERT_EQ(back.rfind(dashboard, 0), 0u) << back;
  auto done = client->FinishLogin(ctx, *pending, shell::mcp::QueryParams(back));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(shell::mcp::ServersAwaitingLogin("helper").empty());
  ASSERT_TRUE(connect(authorizer({})));
}

TEST_F(MCPOAuthTest, ClientCredentials) {
  const KeyPair key = newP256();
  struct Case {
    const char* method;
    std::string secret;      // configured on the client
    bool jwt;
    bool wantOK;
  } cases[] = {
      {"client_secret_basic", "s3cret-value", false, true},
      {"client_secret_post", "s3cret-value", false, true},
      {"private_key_jwt", "", true, true},
      {"client_secret_basic", "wrong-secret", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.secret);
    FakeOAuthServer::Options o;
    o.registration = false;
    // Offering a single method leaves the client no other choice, so the recorded authMethod shows
    // that it follows the server's metadata.
    o.authMethods = {c.method};
    o.clientID = "machine";
    o.clientSecret = "s3cret-value";
    o.publicKeyPEM = key.publicPEM;
    o.challengeScope = "mcp:tools";
    ASSERT_TRUE(fake.Start(o));
    // A token stored by the case before would spare the client the token request that this case
    // looks at. On the first pass there is no file, which remove accepts.
    std::filesystem::remove(recordPath());
    config::MCPAuthCfg a;
    a.grant = "client_credentials";
    a.client_id = "machine";
    if (c.jwt) {
      a.private_key_env = "MCP_KEY";
      env["MCP_KEY"] = key.privatePEM;
    } else {
      a.client_secret_env = "MCP_SECRET";
      env["MCP_SECRET"] = c.secret;
    }
    auto client = connect(authorizer(a));
    auto tokens = fake.TokenRequests();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().authMethod, c.method);
    EXPECT_EQ(tokens.back().form["grant_type"], "client_credentials");
    EXPECT_EQ(tokens.back().form["scope"], "mcp:tools");
    EXPECT_EQ(tokens.back().form["resource"], fake.MCPURL());
    EXPECT_EQ(static_cast<bool>(client), c.wantOK) << (client ? "" : client.error().Message());
    if (!c.wantOK) {
      EXPECT_NE(client.error().Message().find("invalid_client"), std::string::npos) << client.error().Message();
    }
    EXPECT_TRUE(fake.Authorizations().empty());
    fake.Stop();
  }
  expectNoSecretLogged();
}

TEST_F(MCPOAuthTest, TokensAreRefreshed) {
  struct Case {
    const char* name;
    int expiresIn;
    bool revoke;
  } cases[] = {
      // Inside the refresh margin: refreshed before it is sent again.
      {"about to expire", 30, false},
      // Long-lived, but the server stopped accepting it: refreshed on the 401.
      {"refused by the server", 3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuthServer::Options o;
    o.expiresIn = c.expiresIn;
    ASSERT_TRUE(fake.Start(o));
    std::filesystem::remove(recordPath());
    auto client = connect(authorizer(automatic()));
    ASSERT_TRUE(client) << client.error().Message();
    auto refreshes = [&] {
      int n = 0;
      for (auto& t : fake.TokenRequests()) n += t.form["grant_type"] == "refresh_token" && t.status == 200;
      return n;
    };
    // Taken after connect, because with a 30 second lifetime the requests made while connecting
    // may have refreshed already. For the same reason the check below asks for more than before,
    // not for exactly one more.
    const int before = refreshes();
    if (c.revoke) fake.RevokeAccessTokens();
    auto r = (*client)->CallTool(core::Context::Background(), "whoami", "{}", 10s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GT(refreshes(), before);
    EXPECT_EQ(fake.Authorizations().size(), 1u);
    (void)(*client)->Close();
    fake.Stop();
  }
}

TEST_F(MCPOAuthTest, ScopeStepUpAndItsLimit) {
  struct Case {
    const char* name;
    bool never;
    bool wantOK;
    // Two in both cases: one for mcp:read while connecting and one step-up to mcp:write. A server
    // that refuses even then gets no third, although the tool is called three times.
    size_t wantAuthorizations;
  } cases[] = {{"step-up succeeds", false, true, 2}, {"server never satisfied", true, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuthServer::Options o;
    o.challengeScope = "mcp:read";
    o.callScope = "mcp:write";
    o.neverEnoughScope = c.never;
    ASSERT_TRUE(fake.Start(o));
    std::filesystem::remove(recordPath());
    const size_t before = fake.Authorizations().size();
    auto client = connect(authorizer(automatic()));
    ASSERT_TRUE(client) << client.error().Message();
    // Calls again and again: the refusals stay bounded.
    core::Result<shell::mcp::CallResult> r = core::Fail("not called");
    for (int i = 0; i < 3; ++i) r = (*client)->CallTool(core::Context::Background(), "whoami", "{}", 10s);
    EXPECT_EQ(static_cast<bool>(r), c.wantOK) << (r ? "" : r.error().Message());
    auto auths = fake.Authorizations();
    EXPECT_EQ(auths.size() - before, c.wantAuthorizations);
    EXPECT_EQ(auths[before]["scope"], "mcp:read");
    // The step-up asks for the old scope together with the new one, so the new token does not lose
    // mcp:read.
    EXPECT_EQ(auths[before + 1]["scope"], "mcp:read mcp:write");
    (void)(*client)->Close();
    fake.Stop();
  }
}

TEST_F(MCPOAuthTest, Refusals) {
  struct Case {
    const char* name;
    FakeOAuthServer::Options o;
    config::MCPAuthCfg auth;
    const char* wantError;
  };
  FakeOAuthServer::Options mismatch;
  // The metadata names a resource that does not cover the server's address, and the client has to
  // stop there, before it sends anyone to authorize.
  mismatch.prmResource = "https://evil.example.com/mcp";
  FakeOAuthServer::Options noRegistration;
  // With no registration on offer and no client_id configured there is no client to act as; the
  // message names the setting that helps.
  noRegistration.registration = false;
  Case cases[] = {
      {"resource of another server", mismatch, automatic(), "not this server's"},
      {"no way to register", noRegistration, automatic(), "set auth.client_id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.Start(c.o));
    auto client = connect(authorizer(c.auth));
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Message().find(c.wantError), std::string::npos) << client.error().Message();
    EXPECT_TRUE(fake.Authorizations().empty());
    EXPECT_TRUE(fake.TokenRequests().empty());
    fake.Stop();
  }
}

TEST_F(MCPOAuthTest, PreRegisteredClient) {
  FakeOAuthServer::Options o;
  o.registration = false;
  o.authMethods = {"client_secret_basic"};
  o.clientID = "pre-registered";
  o.clientSecret = "pre-secret-value";
  ASSERT_TRUE(fake.Start(o));
  config::MCPAuthCfg a = automatic();
  a.client_id = "pre-registered";
  a.client_secret_env = "MCP_SECRET";
  env["MCP_SECRET"] = "pre-secret-value";
  auto client = connect(authorizer(a));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(fake.Registrations(), 0);
  auto tokens = fake.TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].authMethod, "client_secret_basic");
  // The configured secret is read from the environment, never written to the token file.
  std::ifstream in(recordPath());
  // The raw file is searched, not the loaded record, so the secret would be found under whatever
  // field it stood.
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("pre-secret-value"), std::string::npos);
}

}  // namespace
