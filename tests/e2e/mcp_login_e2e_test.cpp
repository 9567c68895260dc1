// `launcher mcp-login <agent> <server>` through the real binary: it prints the address to
// open, the test plays the browser (the authorization server redirects to the launcher's
// loopback port), and the tokens land in the agent's data directory with mode 0600.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/http.h"
#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_oauth.h"

namespace {

using namespace std::chrono_literals;

void writeAgent(const e2e::WorkDir& work, const std::string& url) {
  work.WriteAgent("mcp-bot", e2e::AgentSection("mcp-bot", "", "") +
                                 e2e::ModelSection("openai", "m", "http://127.0.0.1:1", "E2E_KEY") +
                                 e2e::MatrixSection("mcp-bot") +
                                 "tools:\n  mcp:\n    enabled: true\n    servers:\n"
                                 "      - name: secured\n        transport: http\n        url: " +
                                 url + "\n");
}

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
  so.stdout_mode = core::OutputMode::Pipe;
  auto proc = core::Subprocess::Start(std::move(so));
  ASSERT_TRUE(proc) << proc.error().Message();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  std::string url;
  while (url.empty()) {
    auto line = (*proc)->ReadLine(ctx, core::Subprocess::Stream::Stdout);
    ASSERT_TRUE(line && *line) << "no address printed";
    if ((*line)->rfind("  http", 0) == 0) url = (*line)->substr(2);
  }
  core::HttpClient browser;
  core::HttpRequest req;
  req.url = url;
  auto res = browser.Do(ctx, req);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->status, 302);
  req.url = res->Header("location").value_or("");
  auto landed = browser.Do(ctx, req);
  ASSERT_TRUE(landed) << landed.error().Message();
  EXPECT_EQ(landed->status, 200);
  std::string rest;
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
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(fake.TokenRequests().size(), 1u);
  EXPECT_EQ(fake.TokenRequests()[0].status, 200);
}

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
