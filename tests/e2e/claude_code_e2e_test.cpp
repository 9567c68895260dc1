// An agent on the Claude Code provider through the real launcher, with a stand-in program at
// a path relative to the launcher's working directory. The program runs a model with shell
// tools: the environment it gets holds no secret of the fleet, neither its own agent's nor
// another agent's, nor the management API's key.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCcAgent = "cc-bot";
constexpr const char* kCcAgentUser = "@cc-bot:localhost";
constexpr const char* kOther = "other-bot";

// Records its environment where FAKE_CLAUDE_ENV says and answers with one result document.
constexpr const char* kFakeClaude =
    "#!/bin/sh\n"
    "env > \"$FAKE_CLAUDE_ENV\"\n"
    "cat > /dev/null\n"
    "echo '{\"type\":\"result\",\"result\":\"hecho\"}'\n";

TEST(ClaudeCodeE2E, TheProgramRunsFromARelativePathWithoutTheFleetsSecrets) {
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  auto dm = e2e::StartWithDirectRoom(hs, kCcAgent, tokens);
  ASSERT_TRUE(dm.has_value()) << dm.error().Message();
  ASSERT_TRUE(e2e::CreateUsers(hs, {kOther}, tokens));

  e2e::WorkDir work{"claude-code-e2e"};
  const std::string program = work.Write("bin/fake-claude", kFakeClaude);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  work.WriteAgent(kCcAgent, e2e::AgentSection(kCcAgent, "CC Bot", "agent") +
                              "llm:\n  primary:\n    provider: claude-code\n"
                              "    claude_code:\n      binary: bin/fake-claude\n      timeout: 30s\n" +
                              e2e::MatrixSection(kCcAgent));
  // Another agent of the fleet, with secrets of every kind named in its file.
  work.WriteAgent(kOther, e2e::AgentSection(kOther, "", "agent") +
                              e2e::ModelSection("anthropic", "m", "http://127.0.0.1:9", "OTHER_MODEL_KEY") +
                              e2e::MatrixSection(kOther,
                                                 "  encryption:\n    enabled: false\n"
                                                 "    pickle_key_env: OTHER_PICKLE\n"
                                                 "    recovery_key_env: OTHER_RECOVERY\n"));

  const std::string envFile = work.Join("claude.env");
  const std::map<std::string, std::string> secrets = {
      {"OTHER_MODEL_KEY", "sk-other-e2e-secret"}, {"OTHER_PICKLE", "pickle-e2e-secret"},
      {"OTHER_RECOVERY", "recovery-e2e-secret"},  {"AGENTS_API_KEY", "api-e2e-secret"},
      {"ANTHROPIC_API_KEY", "sk-ant-e2e-secret"}, {e2e::TokenVar(kCcAgent), tokens[kCcAgent]},
      {e2e::TokenVar(kOther), tokens[kOther]}};
  std::vector<std::string> env = {"FAKE_CLAUDE_ENV=" + envFile, "HARMLESS_E2E=passes"};
  for (const auto& [name, value] : secrets) env.push_back(name + "=" + value);

  e2e::Launcher proc;
  ASSERT_TRUE(proc.Start(work, hs, {.env = env}));
  ASSERT_TRUE(e2e::WaitSyncing(hs, kCcAgent, 30s)) << work.LogOf(kCcAgent);
  auto sent = hs.SendText(*dm, "alice", "hola");
  ASSERT_TRUE(sent.has_value());
  auto answer = e2e::WaitAnswer(hs, *dm, kCcAgentUser, *sent, 30s);
  ASSERT_TRUE(answer.has_value()) << work.LogOf(kCcAgent);
  EXPECT_EQ(answer->Body(), "hecho");
  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);

  std::ifstream in(envFile);
  std::stringstream got;
  got << in.rdbuf();
  const std::string childEnv = "\n" + got.str();
  ASSERT_NE(childEnv.find("\nHARMLESS_E2E=passes\n"), std::string::npos) << childEnv;
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(childEnv.find("\n" + name + "="), std::string::npos);
    EXPECT_EQ(childEnv.find(value), std::string::npos);
  }
}

}  // namespace
