// The Claude Code bridge end to end with the real programs: the real `claude` program, pointed
// at the fake Messages API, loads the MCP configuration the bridge wrote, starts our
// devicemesh-mcp, and the model's call of a device-mesh tool reaches the fake device agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/log.h"
#include "devagents/mcp_bridge.h"
#include "shell/llm/claude_code.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/fake_device_agent.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::FakeMessagesReply;
using testsupport::FakeMessagesRequest;

class RealClaudeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(CLAUDE_BIN)) GTEST_SKIP() << "run tests/peers/install.sh first";
    ASSERT_TRUE(api.Start());
    ASSERT_TRUE(device.Start());
    device.SetFile("/notes.txt", "contenido remoto 42");
    old = fs::current_path();
    fs::current_path(work.Path());
    // The bridge finds the companion program in the working directory's bin/.
    fs::create_directories("bin");
    fs::create_symlink(DEVICEMESH_MCP_BIN, "bin/devicemesh-mcp");
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"ANTHROPIC_BASE_URL", api.RootURL()},
             {"ANTHROPIC_AUTH_TOKEN", "fake-token"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"CLAUDE_CODE_MAX_RETRIES", "0"},
             {"HOME", home.Path()},
             {"CLAUDE_CONFIG_DIR", home.Join(".claude")}}) {
      env.push_back(std::make_unique<llm_test::ScopedEnv>(k, v));
    }
  }
  void TearDown() override {
    if (!old.empty()) fs::current_path(old);
  }

  config::AgentConfig agent() {
    config::AgentConfig cfg;
    cfg.agent.id = "bridge-e2e-agent";
    cfg.llm.primary.provider = "claude-code";
    cfg.llm.primary.claude_code.binary = CLAUDE_BIN;
    cfg.llm.primary.claude_code.timeout = 120s;
    config::DeviceMeshConfig dm;
    dm.enabled = true;
    dm.device_agent_url = device.BaseURL();
    dm.tools_allowed = {"fs.read", "fs.list"};
    cfg.device_mesh = dm;
    return cfg;
  }

  testutil::TempDir work{"bridge-e2e"};
  testutil::TempDir home{"bridge-e2e-home"};
  testsupport::FakeAnthropic api;
  testsupport::FakeDeviceAgent device;
  std::vector<std::unique_ptr<llm_test::ScopedEnv>> env;
  fs::path old;
  llm_test::LogCapture logs;
};

// The processes still running a devicemesh-mcp for the device agent at url.
int companionsRunning(const std::string& url) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("devicemesh-mcp") != std::string::npos && cmd.find(url) != std::string::npos) ++n;
  }
  return n;
}

// The model does what a real one does with this program: MCP tools are announced by name
// only (deferred) in the system text, so it first loads the tool's schema through
// ToolSearch, then calls the tool under the name the program offers in its tools list.
struct ScriptedModel {
  std::mutex mu;
  std::string announced, offered, called;

  FakeMessagesReply Reply(const FakeMessagesRequest& r) {
    std::lock_guard lock(mu);
    if (!r.json.contains("tools") || r.body.find("User: lee /notes.txt") == std::string::npos) {
      return FakeMessagesReply::Text("ok");  // side requests (titles and the like)
    }
    if (!called.empty()) {
      if (auto result = r.LastToolResult()) return FakeMessagesReply::Text("resultado: " + *result);
    }
    for (const auto& n : r.ToolNames()) {
      if (n.rfind("mcp__devicemesh__", 0) == 0 && n.find("read") != std::string::npos) offered = n;
    }
    if (!offered.empty()) {
      called = offered;
      return FakeMessagesReply::ToolUse({{"", called, json{{"path", "/notes.txt"}}}});
    }
    static const std::regex deferred(R"(mcp__devicemesh__[A-Za-z0-9_.\-]*read)");
    std::smatch m;
    if (announced.empty() && std::regex_search(r.body, m, deferred)) {
      announced = m.str();
      return FakeMessagesReply::ToolUse(
          {{"", "ToolSearch", json{{"query", "select:" + announced}, {"max_results", 5}}}});
    }
    return FakeMessagesReply::Text("no tool offered");
  }
};

// The program gives the dotted fs.read the name mcp__devicemesh__fs_read (characters other
// than letters, digits, '_' and '-' become '_'); the bridge allows exactly that name, and
// the call runs. Allowing the dotted name instead lets nothing through: the program refuses
// the call it has no permission for, so the device agent never hears of it.
TEST_F(RealClaudeBridgeTest, DottedToolReachesTheDeviceAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> allowedOverride;  // empty: as the bridge wrote it
    bool reaches;
  } cases[] = {
      {"the bridge's names", {}, true},
      {"dotted names", {"mcp__devicemesh__fs.read", "mcp__devicemesh__fs.list"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = agent();
    devagents::MCPBridgeResult bridge;
    ASSERT_TRUE(devagents::ApplyMCPBridge(cfg, core::Logger::Discard(), &bridge));
    EXPECT_EQ(bridge.ToolNames,
              (std::vector<std::string>{"mcp__devicemesh__fs_list", "mcp__devicemesh__fs_read"}));
    if (!c.allowedOverride.empty()) cfg.llm.primary.claude_code.allowed_tools = c.allowedOverride;
    const size_t before = device.Requests().size();

    ScriptedModel model;
    api.SetResponder([&](const FakeMessagesRequest& r) { return model.Reply(r); });
    auto complete = shell::llm::NewClaudeCodeComplete(cfg.llm.primary.claude_code, logs.logger);
    auto res = complete(core::Context::Background(), {.Messages = {{"user", "lee /notes.txt"}}});
    ASSERT_TRUE(res) << res.error().Message();
    {
      std::lock_guard lock(model.mu);
      EXPECT_EQ(model.announced, "mcp__devicemesh__fs_read");
      EXPECT_EQ(model.called, "mcp__devicemesh__fs_read");
    }
    auto reqs = device.Requests();
    if (c.reaches) {
      EXPECT_NE(res->Content.find("contenido remoto 42"), std::string::npos) << res->Content;
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back()["capability"], "fs.read");
      EXPECT_EQ(reqs.back()["args"], (json{{"path", "/notes.txt"}}));
    } else {
      EXPECT_EQ(res->Content.find("contenido remoto 42"), std::string::npos) << res->Content;
      EXPECT_EQ(reqs.size(), before);
    }
    // The program's MCP server went with it.
    EXPECT_TRUE(testutil::WaitUntil([&] { return companionsRunning(device.BaseURL()) == 0; }, 10s));
    fs::remove(bridge.ConfigPath);
    fs::remove(fs::path(bridge.ConfigPath).parent_path() / "bridge-e2e-agent-mcp.log");
  }
}

}  // namespace
