// Registration of the file, HTTP and SSH families.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/effects/ssh_executor.h"
#include "tests/tools/log_capture.h"
#include "config/load.h"
#include "tools/catalogue.h"

namespace tools {
namespace {

using tools_test::LogCapture;

// Stands in for a present executor, so that the ssh tool can register. A command that did reach it
// would fail.
class NoSSH : public shell::effects::SSHExecutor {
 public:
  core::Result<shell::effects::SSHOutput> Execute(const core::Context&,
                                                  const pkg::tools::SSHCommandSpec&) override {
    return core::Fail("unused");
  }
};

bool listsTool(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Each case starts from a default configuration, lets its function change it, builds a registry
// and checks three things: the tool names, the order of the registration messages and the
// warnings.
TEST(CatalogueActionTools, RegisteredByTheirSwitches) {
  struct Case {
    std::string name;
    std::function<void(config::AgentConfig&)> set;
    // When false, deps.sshExec stays null although the switch may be on.
    bool withExecutor;
    // present and absent need not name every tool; tools in neither list are not checked.
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::string> messages;  // registration messages before current_time's
    // Empty means that no record at level WARN may appear at all; otherwise this exact message
    // must appear once.
    std::string warning;
  };
  const std::vector<std::string> fileTools = {"append_file", "delete_file", "list_directory",
                                              "read_file", "write_file"};
  const std::vector<Case> cases = {
      {"nothing enabled", [](config::AgentConfig&) {}, true, {},
       {"http_get", "http_post", "ssh_command", "read_file", "list_directory"}, {}, ""},
      {"http", [](config::AgentConfig& c) { c.tools.http.enabled = true; }, true,
       {"http_get", "http_post"}, {"ssh_command"}, {"registered http tools"}, ""},
      {"ssh", [](config::AgentConfig& c) {
         c.tools.ssh.enabled = true;
         // With a known_hosts file set, the registration is free of the warning that the next case
         // expects.
         c.ssh.defaults.known_hosts = "/etc/launcher/known_hosts";
       },
       true, {"ssh_command"}, {"http_get"}, {"registered ssh tool"}, ""},
      {"ssh without known_hosts", [](config::AgentConfig& c) { c.tools.ssh.enabled = true; },
       true, {"ssh_command"}, {}, {"registered ssh tool"},
       "ssh tool has no known_hosts file (ssh.defaults.known_hosts): every command is refused"},
      {"ssh without executor", [](config::AgentConfig& c) { c.tools.ssh.enabled = true; }, false,
       {}, {"ssh_command"}, {}, "ssh tool not registered: no SSH executor"},
      {"files", [](config::AgentConfig& c) {
         c.tools.file_ops.enabled = true;
         c.tools.file_ops.allowed_paths = {"/srv/data"};
       },
       true, fileTools, {}, {"registered file tools"}, ""},
      {"files read-only", [](config::AgentConfig& c) {
         c.tools.file_ops.enabled = true;
         // Read-only keeps two of the five file tools, list_directory and read_file; the three
         // that change files must be missing.
         c.tools.file_ops.read_only = true;
         c.tools.file_ops.allowed_paths = {"/srv/data"};
       },
       true, {"list_directory", "read_file"}, {"write_file", "append_file", "delete_file"},
       {"registered file tools"}, ""},
      {"files without paths", [](config::AgentConfig& c) { c.tools.file_ops.enabled = true; },
       true, fileTools, {}, {"registered file tools"},
       "file tools have no allowed paths (tools.file_ops.allowed_paths): every call is refused"},
      {"all three", [](config::AgentConfig& c) {
         // The messages are compared as a whole vector, so this case also fixes the order of the
         // families: http, ssh, then files.
         c.tools.http.enabled = c.tools.ssh.enabled = c.tools.file_ops.enabled = true;
         c.ssh.defaults.known_hosts = "kh";
         c.tools.file_ops.allowed_paths = {"/srv"};
       },
       true, {"http_get", "ssh_command", "write_file"}, {},
       {"registered http tools", "registered ssh tool", "registered file tools"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the records of earlier cases out of the counts below.
    LogCapture logs;
    config::AgentConfig cfg;
    c.set(cfg);
    ToolDeps deps;
    if (c.withExecutor) deps.sshExec = std::make_shared<NoSSH>();
    Registry reg = buildToolRegistry(cfg, deps, logs.logger);
    const auto names = reg.Names();
    for (const auto& n : c.present) EXPECT_TRUE(listsTool(names, n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(listsTool(names, n)) << n;
    std::vector<std::string> msgs;
    for (const auto& m : logs.Messages()) {
      // Stopping here leaves out the basic tools, which every agent gets. With nothing enabled,
      // msgs is therefore empty.
      if (m == "registered current_time tool") break;
      // The prefix passes over warnings such as "ssh tool not registered: no SSH executor", which
      // msgs must not contain.
      if (m.starts_with("registered ")) msgs.push_back(m);
    }
    EXPECT_EQ(msgs, c.messages);
    auto warnings = logs.WithMsg(c.warning);
    if (c.warning.empty()) {
      for (const auto& r : logs.Records()) EXPECT_NE(r.value("level", ""), "WARN") << r.dump();
    } else {
      // ASSERT leaves the test when the count is wrong, so warnings[0] is not read from an empty
      // list; the remaining cases are then skipped too.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["level"], "WARN");
    }
  }
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// The shipped example of these families loads and offers all of them.
TEST(CatalogueActionTools, OpsBotExampleOffersFilesHttpAndSsh) {
  auto cfg = config::Load(std::string(LAUNCHER_SOURCE_DIR) + "/examples/agents/ops-bot/config.yaml",
                          [](std::string_view name) {
                            // The lookup replaces the process environment, so the result does not
                            // depend on the machine. Names other than these two give an empty
                            // string.
                            if (name == "MATRIX_HOMESERVER") return std::string("http://127.0.0.1:8008");
                            if (name == "MATRIX_SERVER_NAME") return std::string("localhost");
                            return std::string();
                          });
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // This field holds the name of an environment variable, not the path of the key itself.
  EXPECT_EQ(cfg->ssh.defaults.key_file_env, "OPS_SSH_KEY_FILE");
  EXPECT_EQ(cfg->ssh.defaults.known_hosts, "agents/ops-bot/ssh/known_hosts");
  ToolDeps deps;
  deps.sshExec = std::make_shared<NoSSH>();
  LogCapture logs;
  Registry reg = buildToolRegistry(*cfg, deps, logs.logger);
  // The list holds C strings; the loop variable's type turns each into the std::string that is
  // passed to Has.
  for (const std::string name : {"read_file", "list_directory", "write_file", "append_file",
                                 "delete_file", "http_get", "http_post", "ssh_command"}) {
    EXPECT_TRUE(reg.Has(name)) << name;
  }
  // The names alone would not show an incomplete example: without known_hosts or allowed paths the
  // tools still register, but with a warning, as the table above shows. This check catches that.
  for (const auto& r : logs.Records()) EXPECT_NE(r.value("level", ""), "WARN") << r.dump();
}

}  // namespace
}  // namespace tools
