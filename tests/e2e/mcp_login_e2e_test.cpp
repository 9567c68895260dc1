// The operator's login to an MCP server through the real binary, in both forms: `launcher
// mcp-login <agent> <server>` prints the address to open and receives the redirect on a
// loopback port; the dashboard's login goes through the management API of a running
// launcher, which receives the redirect and restarts the agent with the new tokens. The test
// plays the browser; the tokens land in the agent's data directory with mode 0600.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/http.h"
#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/webdriver.h"
#include "tests/common/wait.h"
#include "tests/support/fake_oauth.h"
#include "tests/support/free_port.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;

// The agent file is glued together as YAML text, so the indentation inside these strings matters.
// The names mcp-bot and secured come back in the login routes, in the command's arguments and in
// the token path data/mcp-bot/mcp-auth/secured.json; rename them together. The model address
// points at port 1 because no test here sends the agent a message.
void writeAgent(const e2e::WorkDir& work, const std::string& url) {
  work.WriteAgent("mcp-bot", e2e::AgentSection("mcp-bot", "", "") +
                                 e2e::ModelSection("openai", "m", "http://127.0.0.1:1", "E2E_KEY") +
                                 e2e::MatrixSection("mcp-bot") +
                                 "tools:\n  mcp:\n    enabled: true\n    servers:\n"
                                 "      - name: secured\n        transport: http\n        url: " +
                                 url + "\n");
}

// Builds one `launcher mcp-login` run, with args placed after the subcommand. The data directory
// is set explicitly so that the test knows where the tokens land, and the homeserver address is a
// dead port because this login has to work without one. Output modes are left to the caller.
core::SubprocessOptions login(const e2e::WorkDir& work, std::vector<std::string> args) {
  core::SubprocessOptions so;
  so.argv = {LAUNCHER_BIN, "mcp-login"};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.dir = work.Path();
  so.env_overrides = {"MATRIX_HOMESERVER=http://127.0.0.1:1", "AGENTS_DATA_DIR=" + work.Path() + "/data"};
  return so;
}

TEST(MCPLoginE2E, OperatorAuthorizesThroughTheLoopbackRedirect) {
  testsupport::FakeOAuthServer fake;
  ASSERT_TRUE(fake.Start({}));
  e2e::WorkDir work{"mcp-login-e2e"};
  writeAgent(work, fake.MCPURL());

  auto so = login(work, {"mcp-bot", "secured"});
  // The address has to be read while the process is still running and waiting for the redirect, so
  // stdout is a pipe rather than something collected at exit.
  so.stdout_mode = core::OutputMode::Pipe;
  auto proc = core::Subprocess::Start(std::move(so));
  ASSERT_TRUE(proc) << proc.error().Message();
  // One deadline of 30 seconds covers reading the address, both browser requests and the final
  // wait, so a launcher that hangs fails the test instead of blocking it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  std::string url;
  while (url.empty()) {
    auto line = (*proc)->ReadLine(ctx, core::Subprocess::Stream::Stdout);
    // Two things are checked: the read itself succeeded, and it gave a line rather than the end of
    // the output. Either failure means the address never came.
    ASSERT_TRUE(line && *line) << "no address printed";
    if ((*line)->rfind("  http", 0) == 0) url = (*line)->substr(2);
  }
  core::HttpClient browser;
  core::HttpRequest req;
  req.url = url;
  auto res = browser.Do(ctx, req);
  ASSERT_TRUE(res) << res.error().Message();
  // The client hands back the 302 itself instead of following it, so the test can request the
  // loopback address as a browser would.
  ASSERT_EQ(res->status, 302);
  req.url = res->Header("location").value_or("");
  auto landed = browser.Do(ctx, req);
  ASSERT_TRUE(landed) << landed.error().Message();
  EXPECT_EQ(landed->status, 200);
  std::string rest;
  // Reads stdout to its end before waiting for the exit, so the closing message is captured and
  // the child cannot block on a full pipe.
  while (auto line = (*proc)->ReadLine(ctx, core::Subprocess::Stream::Stdout)) {
    if (!*line) break;
    rest += **line + "\n";
  }
  auto st = (*proc)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0) << (*proc)->TakeStderr().text;
  EXPECT_NE(rest.find("Authorized"), std::string::npos) << rest;

  const std::string stored = work.Path() + "/data/mcp-bot/mcp-auth/secured.json";
  struct stat info{};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0) << stored;
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Exactly one request means the code was exchanged once, with no retry.
  ASSERT_EQ(fake.TokenRequests().size(), 1u);
  EXPECT_EQ(fake.TokenRequests()[0].status, 200);
}

// The browser's side: the authorization page answers with a redirect, which is followed once.
core::Result<core::HttpResponse> approve(const core::Context& ctx, const std::string& url) {
  core::HttpClient browser;
  core::HttpRequest req;
  req.url = url;
  auto res = browser.Do(ctx, req);
  if (!res) return core::Fail(res.error());
  // Failures are returned rather than asserted, since the ASSERT macros work only in functions
  // that return void.
  if (res->status != 302) return core::Fail("the authorization page answered " + std::to_string(res->status));
  req.url = res->Header("location").value_or("");
  return browser.Do(ctx, req);
}

TEST(MCPLoginE2E, DashboardLoginReachesTheRunningAgent) {
  constexpr const char* kKey = "e2e-login-key-123";
  testsupport::FakeOAuthServer fake;
  ASSERT_TRUE(fake.Start({}));
  testsupport::Homeserver hs;
  ASSERT_TRUE(hs.Start().has_value());
  std::map<std::string, std::string> tokens;
  ASSERT_TRUE(e2e::CreateUsers(hs, {"mcp-bot"}, tokens));
  e2e::WorkDir work{"mcp-login-e2e"};
  writeAgent(work, fake.MCPURL());
  // The port is chosen before the launcher starts because the API client, the dashboard page and
  // the expected redirect address all need it.
  const int port = testsupport::FreePort();
  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs,
                         {.args = {"--api-port", std::to_string(port)},
                          .env = e2e::WithTokens({"AGENTS_API_KEY=" + std::string(kKey), "AGENTS_API_ADDR=127.0.0.1"},
                                                 tokens, {"mcp-bot"})}));
  httplib::Client api("127.0.0.1", port);
  api.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
  api.set_read_timeout(30, 0);
  // Gives null when the request fails, the agent is not listed or it has no mcp_login entry, so
  // comparing with ["secured"] holds only for a real listing that names the server.
  auto waiting = [&] {
    auto r = api.Get("/agents");
    if (!r || r->status != 200) return nlohmann::json();
    for (const auto& a : nlohmann::json::parse(r->body))
      if (a["id"] == "mcp-bot") return a.value("mcp_login", nlohmann::json());
    return nlohmann::json();
  };
  // Without tokens the agent runs without the server and the listing says what it waits for.
  ASSERT_TRUE(testutil::WaitUntil([&] { return waiting() == nlohmann::json::array({"secured"}); }, 20s))
      << work.LogOf("mcp-bot");

  // The operator clicks the row's login button (through the API when no browser is
  // installed) and gets the authorization server's address.
  const std::string path = "/agents/mcp-bot/mcp/secured/login";
  std::string url;
  std::unique_ptr<e2e::WebDriver> wd;
  // A script result that is not a string becomes empty text, which lets the polling below simply
  // try again. It uses wd, so call it only when a browser was started.
  auto pageText = [&](const std::string& script) {
    auto v = wd->Script(script);
    return v.is_string() ? v.get<std::string>() : "";
  };
  if (e2e::WebDriver::Available()) {
    wd = e2e::WebDriver::Start(work.Path() + "/chromium-profile");
    ASSERT_TRUE(wd) << "chromedriver did not start a session";
    ASSERT_TRUE(wd->Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
    std::string keyField = wd->Find("#key");
    ASSERT_TRUE(wd->Type(keyField, kKey));
    ASSERT_TRUE(wd->ClickWhenThere("#login-form button[type=submit]"));
    ASSERT_TRUE(wd->ClickWhenThere("button.mcp-login[data-agent=\"mcp-bot\"][data-server=\"secured\"]"));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          // The link appears some time after the click; until then the script returns an empty
          // string and the wait goes on.
          url = pageText("const a = document.querySelector('#mcp-login-url'); return a ? a.href : '';");
          return !url.empty();
        },
        10s));
  } else {
    auto begun = api.Post(path);
    ASSERT_TRUE(begun);
    ASSERT_EQ(begun->status, 200) << begun->body;
    auto body = nlohmann::json::parse(begun->body);
    EXPECT_EQ(body["redirect_uri"], "http://127.0.0.1:" + std::to_string(port) + "/mcp/oauth/callback");
    url = body["url"].get<std::string>();
  }
  // rfind with position 0 is a prefix test: the address must belong to the fake authorization
  // server before the test approves anything there.
  ASSERT_EQ(url.rfind(fake.BaseURL(), 0), 0u) << url;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  auto landed = approve(ctx, url);
  ASSERT_TRUE(landed) << landed.error().Message();
  EXPECT_EQ(landed->status, 200) << landed->body;
  EXPECT_NE(landed->body.find("authorized"), std::string::npos) << landed->body;
  cancel();

  auto state = api.Get(path);
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body)["status"], "authorized");
  // The agent restarted and connected with the stored tokens.
  EXPECT_TRUE(e2e::WaitLogged(work, "mcp-bot", "MCP server connected", 1, 20s)) << work.LogOf("mcp-bot");
  EXPECT_TRUE(testutil::WaitUntil([&] { return waiting().is_null(); }, 10s));
  // The approval was made by the test's own HTTP client, not in this page, so the page has to
  // learn the new state by itself.
  if (wd) {
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return pageText("return document.querySelector('#mcp-login-state').textContent;").starts_with("authorized"); },
        10s));
  }
  struct stat info{};
  const std::string stored = work.Path() + "/data/mcp-bot/mcp-auth/secured.json";
  ASSERT_EQ(::stat(stored.c_str(), &info), 0) << stored;
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The redirect is taken once; a made-up one finds no login; the callback needs no key but
  // every other login route does.
  httplib::Client anonymous("127.0.0.1", port);
  auto replay = anonymous.Get("/mcp/oauth/callback?state=made-up&code=x");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 404);
  auto noKey = anonymous.Post(path);
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->status, 401);
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/agents/nobody/mcp/secured/login", 404},
      {"/agents/mcp-bot/mcp/other/login", 404},
  };
  // These calls carry the key, so the 404 comes from the unknown agent or server name and not from
  // a missing login.
  for (const auto& c : cases) {
    auto r = api.Post(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
  }
  // No log line carries the token.
  std::ifstream in(stored);
  // Parsing without exceptions turns a missing or broken file into a value that is no object,
  // which leaves the token empty.
  auto record = nlohmann::json::parse(in, nullptr, false);
  const std::string token = record.is_object() ? record.value("access_token", "") : "";
  // An empty token would be found at position 0 of any log, so the search below means something
  // only with a real one.
  ASSERT_FALSE(token.empty());
  for (const char* id : {"launcher", "mcp-bot"}) {
    EXPECT_EQ(work.LogOf(id).find(token), std::string::npos) << id;
  }
  proc.Kill();
}

// No authorization server runs here: each case must end with exit code 1 and its message on stderr
// before any login could begin.
TEST(MCPLoginE2E, MistakesAreNamed) {
  e2e::WorkDir work{"mcp-login-e2e"};
  writeAgent(work, "http://127.0.0.1:1/mcp");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"mcp-bot"}, "usage: launcher mcp-login <agent id> <server name>"},
      {{"nobody", "secured"}, "no agent file with agent.id \"nobody\""},
      {{"mcp-bot", "other"}, "has no MCP server named \"other\""},
  };
  for (const auto& c : cases) {
    auto r = core::Run(core::Context::Background(), login(work, c.args));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode(), 1);
    EXPECT_NE(r->stderr_text.find(c.want), std::string::npos) << r->stderr_text;
  }
}

}  // namespace
