// The operator's first hour with the real launcher binary: what the terminal says, which
// start errors are fatal, --version, `launcher check`, the .env beside agents/ and the log
// on standard error under systemd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own homeserver, work directory and launcher. A run that ends by itself goes
// through once(), while one that must keep syncing until it is told to stop goes through proc. The
// two do not share output: TearDown prints only the standard error of proc, so tests that use
// once() stream the captured text into their own expectations.
class OperatorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    // The tokens map is filled here and read by the tests, both to hand tokens to the launcher and
    // to look for leaks in its output.
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "test-bot", "guard"}, tokens));
    ASSERT_TRUE(hs.CreateRoom("alice", {.join = {"test-bot", "guard"}}).has_value());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed ASSERT, so a launcher that a test left running
    // is ended here before its standard error is printed.
    proc.Kill();
    if (HasFailure()) std::cerr << "--- stderr\n" << proc.Stderr();
  }

  // The text in more lands inside the agent section of the YAML, so it needs that section's
  // two-space indent and a closing newline, as in "  descripton: typo\n".
  void robot(const std::string& id, const std::string& more = "") {
    work.WriteAgent(id, e2e::AgentSection(id, "", "robot", more) + e2e::MatrixSection(id));
  }

  // One run that ends by itself (a check, --version, a fatal start), both streams kept.
  core::RunResult once(std::vector<std::string> args, std::vector<std::string> env = {}) {
    core::SubprocessOptions so;
    so.argv = {LAUNCHER_BIN};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.dir = work.Path();
    // The two systemd variables are passed empty so that a test run which is itself under systemd
    // does not hand its own values to the launcher.
    so.env_overrides = {"MATRIX_HOMESERVER=" + hs.BaseURL(), "JOURNAL_STREAM=", "INVOCATION_ID="};
    so.env_overrides.insert(so.env_overrides.end(), env.begin(), env.end());
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
    auto r = core::Run(ctx, std::move(so));
    cancel();
    // A run that could not be carried out is a non-fatal failure here, because ASSERT cannot be
    // used in a function that returns a value. The caller then goes on with an empty result.
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : core::RunResult{};
  }

  // Members are destroyed in reverse order, so proc goes first, then the work directory, and the
  // homeserver last.
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"launcher-operator"};
  e2e::Launcher proc;
};

TEST_F(OperatorE2E, VersionNamesTheReleaseAndTheBuild) {
  auto r = once({"--version"});
  EXPECT_EQ(r.ExitCode(), 0);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(r.stdout_text.rfind("launcher 0.", 0), 0u) << r.stdout_text;
  EXPECT_TRUE(has(r.stdout_text, "(commit ")) << r.stdout_text;
  auto help = once({"--help"});
  EXPECT_TRUE(has(help.stdout_text, "--check")) << help.stdout_text;
  EXPECT_TRUE(has(help.stdout_text, "--version"));
}

// Fatal start errors: one line on standard error naming the fault, status 1, no agent built.
TEST_F(OperatorE2E, FatalStartErrorsAreSaidAndEndTheRun) {
  // A port somebody else listens on.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname below reads it back.
  // The socket must stay open until the loop is over, or the port would no longer be in use for
  // the third case.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  robot("test-bot");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string policy;  // security/permissions.yaml, when set
    std::string said;
  };
  const std::vector<Case> cases = {
      {"missing -c file", {"-c", "nope.yaml"}, {}, "", "launcher: config file nope.yaml: "},
      {"broken policy", {}, {}, "policies: {not: [a list\n",
       "launcher: security policy not loaded, nothing started: security: parsing "},
      {"port in use",
       {"--api-port", port},
       {"AGENTS_API_KEY=k", "AGENTS_API_ADDR=127.0.0.1"},
       "",
       "launcher: management API cannot listen, nothing started: api port " + port +
           " on 127.0.0.1: Address already in use"},
  };
  for (const auto& c : cases) {
    // The cases share one work directory. Without this, the broken policy of the second case would
    // still lie there when the port case runs.
    fs::remove_all(fs::path(work.Path()) / "security");
    if (!c.policy.empty()) work.Write("security/permissions.yaml", c.policy);
    // The agent gets its real token in every case, so a missing token is not among the faults of
    // these runs.
    auto env = e2e::WithTokens(c.env, tokens, {"test-bot"});
    auto r = once(c.args, env);
    EXPECT_EQ(r.ExitCode(), 1) << c.name;
    EXPECT_TRUE(has(r.stderr_text, c.said)) << c.name << ": " << r.stderr_text;
  }
  ::close(busy);
  EXPECT_TRUE(hs.Requests("*/sync").empty()) << "no agent ran";

  // Nothing to start is no error, but it is said.
  fs::remove_all(fs::path(work.Path()) / "agents");
  fs::remove_all(fs::path(work.Path()) / "security");
  auto r = once({});
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_TRUE(has(r.stderr_text, "launcher: no agent configs found")) << r.stderr_text;
}

// One line per agent started or failed, a warning per unknown key, and the values of .env
// (which never override the environment) reach the agents but never the terminal or the logs.
TEST_F(OperatorE2E, TheTerminalTellsEachAgentAndDotEnvFeedsThem) {
  robot("test-bot", "  descripton: typo\n");
  robot("guard");
  // The unknown provider makes this agent fail, and the run must still start the other two.
  work.WriteAgent("bad", e2e::AgentSection("bad", "", "") + e2e::MatrixSection("bad") +
                             e2e::ModelSection("nonsense", "m", "http://127.0.0.1:1/v1", "K"));
  work.Write(".env", "# secrets\n" + e2e::TokenVar("test-bot") + "=\"" + tokens["test-bot"] +
                         "\"\nexport " + e2e::TokenVar("guard") + "=wrong-token\n" +
                         e2e::TokenVar("bad") + "=x\nnot a line\n");
  ASSERT_TRUE(proc.Start(work, hs, {.env = {e2e::TokenVar("guard") + "=" + tokens["guard"],
                                            "JOURNAL_STREAM=", "INVOCATION_ID="}}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
  ASSERT_TRUE(e2e::WaitSyncing(hs, "guard", 15s)) << "the environment's token wins over .env's";
  // Stopping comes before reading, so that the captured text also holds the closing "launcher:
  // stopped" line.
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  const std::string& err = proc.Stderr();
  EXPECT_TRUE(has(err, "launcher: agent test-bot started (robot)\n")) << err;
  EXPECT_TRUE(has(err, "launcher: agent guard started (robot)\n")) << err;
  EXPECT_TRUE(has(err, "launcher: agent bad failed: ")) << err;
  EXPECT_TRUE(has(err, "launcher: warning: agents/test-bot/config.yaml:6: unknown key "
                       "agent.descripton (did you mean description?)"))
      << err;
  EXPECT_TRUE(has(err, "launcher: .env line 5: no \"=\", ignored")) << err;
  EXPECT_TRUE(has(err, "launcher: stopped\n")) << err;
  // Neither the value that lost to the environment nor the one in use may show up.
  EXPECT_FALSE(has(err, "wrong-token"));
  EXPECT_FALSE(has(err, tokens["test-bot"]));
  EXPECT_FALSE(has(work.LogOf("launcher"), tokens["test-bot"]));
  EXPECT_EQ(e2e::CountMsg(work.LogOf("launcher"), "unknown key in config"), 1);
}

// Under systemd the whole log also goes to standard error, which the journal keeps.
TEST_F(OperatorE2E, UnderSystemdEveryRecordGoesToStandardError) {
  robot("test-bot");
  // systemd sets JOURNAL_STREAM for services whose output goes to the journal. Here the test sets
  // it by hand, where the other runs pass it empty.
  ASSERT_TRUE(proc.Start(work, hs, {.env = e2e::WithTokens({"JOURNAL_STREAM=8:12345"}, tokens,
                                                           {"test-bot"})}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
  const std::string& err = proc.Stderr();
  // The three records span the run from loading the policy to shutdown, so the log must reach
  // standard error the whole way through.
  EXPECT_TRUE(has(err, "INFO security policy loaded")) << err;
  EXPECT_TRUE(has(err, "INFO runner started agent_id=test-bot type=robot")) << err;
  EXPECT_TRUE(has(err, "INFO launcher shutting down")) << err;
}

// `launcher check` reads everything a start reads and contacts nothing.
TEST_F(OperatorE2E, CheckNamesEveryFaultWithoutContactingAnything) {
  work.WriteAgent("ops", "agent:\n  id: ops\n  enabled: true\nmatrix:\n  homeserver: h\n"
                         "  user_id: \"@ops:h\"\n  acces_token_env: OPS_TOKEN\n"
                         "llm:\n  primary:\n    provider: opnai\n");
  robot("test-bot");
  work.WriteAgent("broken", "agent: {id: broken, enabled: true\n");
  work.Write("security/permissions.yaml", "policies: {not: [a list\n");
  // This file is checked too but is not counted as an agent: the expected "3 agent files" are ops,
  // test-bot and broken.
  work.Write("agents/_specials/orchestrator/config.yaml",
             "special:\n  id: orchestrator\n  type: orchestrator\n  enabled: true\n"
             "llm:\n  primary:\n    provider: openai\n");
  // Creating the users and the room in SetUp already reached the homeserver. Those requests are
  // dropped so that the empty list expected below speaks for the check alone.
  hs.ClearRequests();
  auto r = once({"check"});
  const std::string& out = r.stdout_text;
  EXPECT_EQ(r.ExitCode(), 1) << out;
  // Each text is looked for anywhere in the output, so order is not tested. Some stop where the
  // YAML parser's own wording begins.
  for (const std::string& line : std::vector<std::string>{
           "agents/ops/config.yaml:7: warning: unknown key matrix.acces_token_env (did you mean "
           "access_token_env?)",
           "agents/ops/config.yaml:10: error: llm.primary.provider: \"opnai\" is not one of "
           "openai, ollama, anthropic, claude-code (did you mean openai?)",
           "agents/ops/config.yaml: error: matrix.access_token_env is empty",
           "agents/test-bot/config.yaml: error: env var " + e2e::TokenVar("test-bot") +
               " is not set (matrix.access_token_env)",
           "agents/broken/config.yaml: error: parse config agents/broken/config.yaml: yaml: ",
           "security: error: security: parsing ",
           "agents/_specials/orchestrator/config.yaml: error: orchestrator prompt "
           "agents/specials/orchestrator/prompts/routing.md does not exist",
           "launcher check: 3 agent files, ",
       }) {
    EXPECT_TRUE(has(out, line)) << line << "\n--- output\n" << out;
  }
  EXPECT_TRUE(hs.Requests().empty()) << "check contacted the homeserver";

  // The token in the environment and a readable policy make the robot pass; -c checks one file.
  fs::remove(fs::path(work.Path()) / "security/permissions.yaml");
  fs::remove(fs::path(work.Path()) / "agents/_specials/orchestrator/config.yaml");
  // The faulty ops and broken files are still on disk, so "1 agent files, 0 errors" also shows
  // that -c leaves them out.
  r = once({"--check", "-c", "agents/test-bot/config.yaml"},
           e2e::WithTokens({}, tokens, {"test-bot"}));
  EXPECT_TRUE(has(r.stdout_text, "agents/test-bot/config.yaml: agent test-bot ok (robot)"))
      << r.stdout_text;
  EXPECT_TRUE(has(r.stdout_text, "launcher check: 1 agent files, 0 errors")) << r.stdout_text;
}

// The shipped examples pass the check as they come, once the tokens of what they enable are
// in the environment: nothing in them is misspelt or broken.
TEST_F(OperatorE2E, TheShippedExamplesPassTheCheck) {
  // Without overwrite_existing, fs::copy would throw on a file that is already in the work
  // directory.
  fs::copy(fs::path(LAUNCHER_SOURCE_DIR) / "examples", work.Path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // A made-up token is enough, because the check only looks whether the variable is set and does
  // not contact the homeserver.
  auto r = once({"check"}, {"TEST_BOT_MATRIX_TOKEN=t", "MATRIX_SERVER_NAME=localhost"});
  EXPECT_EQ(r.ExitCode(), 0) << r.stdout_text;
  // The leading space matters: without it, "10 errors" would match as well.
  EXPECT_TRUE(has(r.stdout_text, " 0 errors, 0 warnings")) << r.stdout_text;
  EXPECT_TRUE(has(r.stdout_text, "orchestrator disabled")) << r.stdout_text;
  EXPECT_TRUE(has(r.stdout_text, "agent assistant is disabled")) << r.stdout_text;
}

}  // namespace
