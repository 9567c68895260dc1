// The Claude Code bridge: which configurations it rewrites, the MCP configuration file it
// writes (private directory, never through a planted link), and the device-mesh registry of
// an agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "devagents/device_mesh.h"
#include "devagents/mcp_bridge.h"
#include "tests/common/temp_dir.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A companion program beside... the working directory's bin/, where the bridge looks second.
class BridgeTest : public ::testing::Test {
 protected:
  // The bridge looks for the program relative to the working directory, which belongs to the whole
  // process; hence the change here and the way back in TearDown. The script is a stub: these tests
  // only need it to be found.
  void SetUp() override {
    old = fs::current_path();
    fs::current_path(work.Path());
    work.Write("bin/devicemesh-mcp", "#!/bin/sh\n");
  }
  void TearDown() override { fs::current_path(old); }

  // A configuration the bridge accepts; tests change one part of it at a time. The tools are
  // listed out of alphabetical order on purpose, as the results are expected sorted.
  config::AgentConfig claudeAgent() {
    config::AgentConfig cfg;
    cfg.agent.id = "bridge-test-agent";
    cfg.llm.primary.provider = "claude-code";
    config::DeviceMeshConfig dm;
    dm.enabled = true;
    dm.device_agent_url = "http://127.0.0.1:9/";
    dm.tools_allowed = {"fs.read", "fs.list"};
    cfg.device_mesh = dm;
    return cfg;
  }

  testutil::TempDir work{"bridge"};
  fs::path old;
};

TEST_F(BridgeTest, AppliedToAClaudeCodeAgent) {
  auto cfg = claudeAgent();
  // Both values are set beforehand to show that the bridge replaces them: "Read" disappears from
  // the list instead of being added to, and disable_tools is switched off.
  cfg.llm.primary.claude_code.allowed_tools = {"Read"};
  cfg.llm.primary.claude_code.disable_tools = true;
  devagents::MCPBridgeResult r;
  ASSERT_TRUE(devagents::ApplyMCPBridge(cfg, core::Logger::Discard(), &r));
  const auto& cc = cfg.llm.primary.claude_code;
  EXPECT_EQ(cc.allowed_tools, (std::vector<std::string>{"mcp__devicemesh__fs_list", "mcp__devicemesh__fs_read"}));
  EXPECT_FALSE(cc.disable_tools);
  EXPECT_EQ(cc.mcp_server_name, "devicemesh");
  EXPECT_EQ(cc.mcp_config_path, r.ConfigPath);
  EXPECT_EQ(r.BinaryPath, fs::absolute("bin/devicemesh-mcp").string());

  auto dir = devagents::BridgeDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(r.ConfigPath, *dir + "/bridge-test-agent-mcp-config.json");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The directory is open to its owner
  // alone, as is the file with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // lstat describes the path itself, so a symbolic link here would fail the regular-file check
  // instead of being followed.
  ASSERT_EQ(lstat(r.ConfigPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(r.ConfigPath);
  // In nlohmann braces a list of pairs that start with a string becomes an object, while the six
  // strings of args stay an array.
  json want = {{"mcpServers",
                {{"devicemesh",
                  {{"args", {"--device-agent", "http://127.0.0.1:9/", "--tools-allowed", "fs.list,fs.read",
                             "--server-name", "devicemesh"}},
                   {"command", r.BinaryPath},
                   {"env", {{"MCP_DEBUG_LOG", *dir + "/bridge-test-agent-mcp.log"}}}}}}}};
  EXPECT_EQ(json::parse(text), want);
  EXPECT_EQ(text, want.dump(2) + "\n");  // two-blank indent, keys sorted
  fs::remove(r.ConfigPath);
}

// Each case spoils one condition of a working configuration. The bridge must then return false and
// leave the allowed tools and the configuration path as they were.
TEST_F(BridgeTest, NotApplied) {
  struct Case {
    const char* name;
    std::function<void(config::AgentConfig&)> change;
  } cases[] = {
      {"no section", [](config::AgentConfig& c) { c.device_mesh.reset(); }},
      {"disabled", [](config::AgentConfig& c) { c.device_mesh->enabled = false; }},
      {"expose_via_mcp false", [](config::AgentConfig& c) { c.device_mesh->expose_via_mcp = false; }},
      {"other provider", [](config::AgentConfig& c) { c.llm.primary.provider = "anthropic"; }},
      {"no URL", [](config::AgentConfig& c) { c.device_mesh->device_agent_url.clear(); }},
      {"nothing left", [](config::AgentConfig& c) {
         // In this mode exec does not get through, and as it is the only tool listed, there is
         // nothing to offer.
         c.device_mesh->mode = "sudo";
         c.device_mesh->tools_allowed = {"exec"};
       }},
      {"no program", [](config::AgentConfig&) { fs::remove("bin/devicemesh-mcp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = claudeAgent();
    c.change(cfg);
    auto before = cfg.llm.primary.claude_code.allowed_tools;
    EXPECT_FALSE(devagents::ApplyMCPBridge(cfg, core::Logger::Discard()));
    EXPECT_EQ(cfg.llm.primary.claude_code.allowed_tools, before);
    EXPECT_TRUE(cfg.llm.primary.claude_code.mcp_config_path.empty());
  }
}

TEST_F(BridgeTest, PlantedLinkIsNotFollowed) {
  auto dir = devagents::BridgeDir();
  ASSERT_TRUE(dir);
  const std::string target = work.Join("victim.txt");
  work.Write("victim.txt", "untouched");
  const std::string path = *dir + "/planted-agent-mcp-config.json";
  // Removes what an earlier run may have left; create_symlink throws if the path exists.
  fs::remove(path);
  fs::create_symlink(target, path);
  auto written = devagents::WriteMCPConfig("planted-agent", "devicemesh", "/bin/true", "http://x", "ALL", {"fs.read"});
  ASSERT_TRUE(written) << written.error().Message();
  // The write has to replace the link with a file of its own: the target keeps its text and the
  // path is no longer a link.
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_NE(readFile(path).find("\"ALL\""), std::string::npos);  // the mode as written
  fs::remove(path);
  EXPECT_EQ(devagents::WriteMCPConfig("", "s", "/bin/true", "u", "", {}).error().Message(), "agent_id is empty");
  EXPECT_EQ(devagents::WriteMCPConfig("a", "s", "", "u", "", {}).error().Message(), "binPath is empty");
  // The agent's id becomes part of the file name, so an id with a path in it could lead out of the
  // directory and is refused.
  EXPECT_FALSE(devagents::WriteMCPConfig("../escape", "s", "/bin/true", "u", "", {}));
}

TEST_F(BridgeTest, AllowedNamesAndToolLists) {
  // An empty server name stands for "devicemesh". Dots become underscores, and the result is
  // sorted although git.push was given first.
  EXPECT_EQ(devagents::BuildClaudeAllowedToolNames("", {"git.push", "exec"}),
            (std::vector<std::string>{"mcp__devicemesh__exec", "mcp__devicemesh__git_push"}));
  config::DeviceMeshConfig dm;
  dm.mode = "ALL";
  // Mode "ALL" without a list of tools yields the whole set of 14.
  EXPECT_EQ(devagents::ResolveBridgedToolNames(&dm)->size(), 14u);
  EXPECT_EQ(devagents::ResolveBridgedToolNames(nullptr).error().Message(), "nil DeviceMeshConfig");
}

// The registry is null, not empty, when there is no URL or no tool is left, and
// DeviceMeshCallerFor passes a null registry on as a null caller.
TEST_F(BridgeTest, AgentRegistry) {
  auto cfg = claudeAgent();
  auto reg = devagents::buildDeviceMeshRegistry(cfg, core::Logger::Discard());
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"fs.list", "fs.read"}));
  cfg.device_mesh->device_agent_url.clear();
  EXPECT_EQ(devagents::buildDeviceMeshRegistry(cfg, core::Logger::Discard()), nullptr);
  // Starts again from a full configuration; with the URL still cleared, the null result would say
  // nothing about the mode.
  cfg = claudeAgent();
  cfg.device_mesh->mode = "sudo";
  cfg.device_mesh->tools_allowed = {"exec"};
  EXPECT_EQ(devagents::buildDeviceMeshRegistry(cfg, core::Logger::Discard()), nullptr);
  EXPECT_EQ(devagents::DeviceMeshCallerFor(nullptr), nullptr);
}

}  // namespace
