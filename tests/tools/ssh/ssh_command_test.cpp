/*
 * Checks the SSH command tool without a network connection: a recording executor stands where the
 * connection would be, keeps each command spec that gets through and returns an answer set by the
 * test. One test feeds the syntax check directly. The others go through the tool, which checks the
 * required arguments, the target, the command lists and the shell syntax before it calls the
 * executor. An empty record therefore proves that a refused command stopped inside the tool.
 */
#include "tools/ssh/ssh_command.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "tools/ssh/command_check.h"

namespace tools::ssh {
namespace {

using json = nlohmann::json;

// Records what reaches the executor and answers with a fixed outcome.
class RecordingExecutor : public shell::effects::SSHExecutor {
 public:
  core::Result<shell::effects::SSHOutput> Execute(const core::Context&,
                                                  const pkg::tools::SSHCommandSpec& spec) override {
    // Guards the record against executions that overlap; the tests read it without the lock, after
    // Exec has returned.
    std::lock_guard lock(mu);
    specs.push_back(spec);
    return answer;
  }
  std::mutex mu;
  std::vector<pkg::tools::SSHCommandSpec> specs;
  // Tests replace this between calls to play a remote failure or a connection error; by default
  // the command succeeds.
  core::Result<shell::effects::SSHOutput> answer = shell::effects::SSHOutput{"ok\n", "", 0};
};

TEST(SSHCommandSyntax, RefusesEveryWayToChainOrRedirect) {
  // Each pair holds a command and the token quoted in the refusal. Where tokens overlap, the
  // expected one depends on the check's order: "a && b" is reported as "&&", but "a || b" as a
  // single "|", and "2>&1" as ">" rather than "&". The case with a NUL byte passes its length of
  // 13 (6 + 1 + 6), because a string built from the bare literal would end at "uptime".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls | wc -l", "\"|\""},
      {"echo $(id)", "\"$(\""},
      {"echo `id`", "\"`\""},
      {"echo a >> f", "\">>\""},
      {"echo a > f", "\">\""},
      {"a && b", "\"&&\""},
      {"a || b", "\"|\""},
      {"a; b", "\";\""},
      {"uptime\nreboot", "\"\\n\""},
      {"uptime\rreboot", "\"\\r\""},
      {std::string("uptime\0reboot", 13), "\"\\x00\""},
      {"sleep 100 & reboot", "\"&\""},
      {"uptime &", "\"&\""},
      {"cat a 2>&1", "\">\""},
      {"uptime <(touch /tmp/x)", "\"<(\""},
      {"uptime >(touch /tmp/x)", "\">(\""},
      {"uptime =(touch /tmp/x)", "\"=(\""},
  };
  for (const auto& [cmd, shown] : cases) {
    SCOPED_TRACE(cmd);
    auto st = validateCommandSyntax(cmd);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "ssh command contains disallowed shell syntax " + shown);
  }
  // Quotes, dashes, slashes and spaces must stay usable, or ordinary commands would be refused.
  for (const std::string ok : {"uptime", "df -h /", "systemctl status nginx", "echo 'a b'"}) {
    EXPECT_TRUE(validateCommandSyntax(ok).has_value()) << ok;
  }
}

TEST(SSHCommandTool, Definition) {
  // The tool can be built and described without an executor; its absence is reported when the tool
  // is run.
  Tool t = NewSSHCommand({}, nullptr);
  EXPECT_EQ(t.Def.Name, "ssh_command");
  EXPECT_EQ(t.Def.Description, "Execute a command on a remote server via SSH.");
  ASSERT_EQ(t.Def.Parameters.size(), 2u);
  EXPECT_EQ(t.Def.Parameters[0].Name, "target");
  EXPECT_EQ(t.Def.Parameters[0].Description, "The SSH target name (e.g. production, staging)");
  EXPECT_EQ(t.Def.Parameters[1].Name, "command");
  EXPECT_EQ(t.Def.Parameters[1].Description, "The shell command to execute");
}

TEST(SSHCommandTool, ChecksRunInOrderAndRefusalsNeverReachTheServer) {
  config::SSHToolCfg cfg;
  cfg.allowed_targets = {"prod", "staging"};
  cfg.allowed_commands = {"systemctl status", "uptime", "echo"};
  // Mixed case on purpose: it must match "nginx-secret" in a command, while the error quotes the
  // pattern as configured.
  cfg.forbidden_commands = {"NGINX-Secret"};
  auto exec = std::make_shared<RecordingExecutor>();
  Tool tool = NewSSHCommand(cfg, exec);
  struct Case {
    json args;
    std::string err;
  };
  // Targets are compared exactly, so "Prod" is refused although "prod" is allowed. Commands need
  // just an allowed prefix: "uptime; reboot" passes that list because it begins with "uptime", and
  // it is the syntax check that stops it. A target of 1 is not a text and counts as missing.
  const std::vector<Case> cases = {
      {json::object(), "ssh_command: target and command are required"},
      {{{"target", "prod"}}, "ssh_command: target and command are required"},
      {{{"target", 1}, {"command", "uptime"}}, "ssh_command: target and command are required"},
      {{{"target", "Prod"}, {"command", "uptime"}}, "ssh target \"Prod\" not in allowed list"},
      {{{"target", "prod"}, {"command", "reboot"}}, "ssh command not in allowed commands list"},
      {{{"target", "prod"}, {"command", "systemctl status nginx-secret"}},
       "ssh command contains forbidden pattern \"NGINX-Secret\""},
      {{{"target", "prod"}, {"command", "uptime; reboot"}},
       "ssh command contains disallowed shell syntax \";\""},
      {{{"target", "prod"}, {"command", "uptime\nreboot"}},
       "ssh command contains disallowed shell syntax \"\\n\""},
      {{{"target", "prod"}, {"command", "echo a & reboot"}},
       "ssh command contains disallowed shell syntax \"&\""},
      {{{"target", "prod"}, {"command", "uptime <(touch /tmp/x)"}},
       "ssh command contains disallowed shell syntax \"<(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Result r = tool.Exec(core::Context::Background(), c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.err);
  }
  EXPECT_TRUE(exec->specs.empty());

  // The prefix check ignores letter case.
  Result ok = tool.Exec(core::Context::Background(),
                        {{"target", "prod"}, {"command", "SYSTEMCTL STATUS nginx"}});
  ASSERT_FALSE(ok.Failed()) << ok.Err->Message();
  ASSERT_EQ(exec->specs.size(), 1u);
  EXPECT_EQ(exec->specs[0].Target, "prod");
  // Case is ignored for comparing and not changed in the command itself, which is sent as it was
  // typed.
  EXPECT_EQ(exec->specs[0].Command, "SYSTEMCTL STATUS nginx");
  // No timeout was configured in this test, so this is the default.
  EXPECT_EQ(exec->specs[0].Timeout, "30s");
}

TEST(SSHCommandTool, OutputAndErrors) {
  config::SSHToolCfg cfg;
  cfg.timeout = std::chrono::seconds(45);
  auto exec = std::make_shared<RecordingExecutor>();
  Tool tool = NewSSHCommand(cfg, exec);
  // The configuration names no targets or commands, and in that state neither list restricts the
  // call.
  const json args = {{"target", "any"}, {"command", "false"}};

  exec->answer = shell::effects::SSHOutput{"", "boom\n", 1};
  Result r = tool.Exec(core::Context::Background(), args);
  // A remote exit code of 1 is not a failure of the tool. The model gets stdout, empty here,
  // followed by the labelled stderr text, and can judge the outcome itself.
  ASSERT_FALSE(r.Failed());
  EXPECT_EQ(r.Output, "\nstderr: boom\n");
  EXPECT_EQ(exec->specs.back().Timeout, "45s");

  exec->answer = shell::effects::SSHOutput{"up 3 days\n", "", 0};
  EXPECT_EQ(tool.Exec(core::Context::Background(), args).Output, "up 3 days\n");

  exec->answer = std::unexpected(core::Error("unknown SSH target: any"));
  r = tool.Exec(core::Context::Background(), args);
  ASSERT_TRUE(r.Failed());
  // An error from the executor, unlike a non-zero exit code, fails the call, and its message gains
  // the tool's name as a prefix.
  EXPECT_EQ(r.Err->Message(), "ssh_command: unknown SSH target: any");

  Result none = NewSSHCommand(cfg, nullptr).Exec(core::Context::Background(), args);
  EXPECT_EQ(none.Err->Message(), "ssh_command: no SSH executor available");
}

}  // namespace
}  // namespace tools::ssh
