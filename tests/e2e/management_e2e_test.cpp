// The management API of a real launcher: listing, stopping and starting an in-process agent,
// the status stream, and a clean shutdown with the server running.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/free_port.h"
#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/webdriver.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr const char* kKey = "e2e-api-key-123";

// A port nobody listens on right now.
class ManagementE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "test-bot", "guard"}, tokens));
    auto r = hs.CreateRoom("alice", {.join = {"test-bot", "guard"}});
    ASSERT_TRUE(r.has_value());
    room = *r;
    for (std::string id : {"test-bot", "guard"}) {
      work.WriteAgent(id, e2e::AgentSection(id, "", "robot") + e2e::MatrixSection(id));
    }
    work.Write("agents/idle/config.yaml",
               "agent:\n  id: idle\n  type: robot\n  enabled: false\nmatrix:\n  homeserver: " +
                   hs.BaseURL() + "\n  user_id: \"@idle:localhost\"\n");
    port = testsupport::FreePort();
    ASSERT_TRUE(proc.Start(
        work, hs,
        {.args = {"--api-port", std::to_string(port)},
         .env = e2e::WithTokens({"AGENTS_API_KEY=" + std::string(kKey), "AGENTS_API_ADDR=127.0.0.1"},
                                tokens, {"test-bot", "guard"})}));
    ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
    ASSERT_TRUE(testutil::WaitUntil([&] { return client().Get("/health"); }, 15s));
  }
  void TearDown() override {
    proc.Kill();
    if (HasFailure()) std::cerr << "--- launcher log\n" << work.LogOf("launcher");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
    c.set_read_timeout(15, 0);
    return c;
  }
  json agent(const std::string& id) {
    auto r = client().Get("/agents");
    if (!r || r->status != 200) return nullptr;
    for (const auto& a : json::parse(r->body))
      if (a["id"] == id) return a;
    return nullptr;
  }
  std::string ping() {
    auto sent = hs.SendText(room, "alice", "!ping");
    if (!sent) return "";
    std::string id = *sent, me = hs.UserID("test-bot");
    auto ev = hs.WaitForEvent(
        room, [&](const testsupport::Event& e) { return e2e::IsReplyTo(e, me, id); }, 10s);
    return ev ? ev->Body() : "";
  }

  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"management-e2e"};
  std::string room;
  int port = 0;
  e2e::Launcher proc;
};

TEST_F(ManagementE2E, OperatorListsStopsAndStartsAnAgentAndWatchesTheStream) {
  json bot = agent("test-bot");
  ASSERT_FALSE(bot.is_null());
  EXPECT_EQ(bot["running"], true);
  EXPECT_EQ(bot["pid"], proc->Pid()) << "this launcher is the unified one";
  json idle = agent("idle");
  EXPECT_EQ(idle["running"], false);
  EXPECT_FALSE(idle.contains("pid"));

  std::mutex mu;
  std::string stream;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    client().Get("/sse/status", [&](const char* d, size_t n) {
      std::lock_guard lock(mu);
      stream.append(d, n);
      return !done.load();
    });
  });
  auto streamHas = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return stream.find(s) != std::string::npos;
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return streamHas(": ping"); }, 10s));

  auto stop = client().Post("/agents/test-bot/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "{\"status\":\"stopped\",\"mode\":\"unified\",\"id\":\"test-bot\"}\n");
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return streamHas("\"agent_id\":\"test-bot\",\"old_running\":true,\"new_running\":false"); },
      10s));
  EXPECT_EQ(agent("test-bot")["running"], false);
  EXPECT_EQ(agent("guard")["running"], true) << "the other agent goes on";

  hs.ClearRequests();
  auto start = client().Post("/agents/test-bot/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200) << start->body;
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
  EXPECT_EQ(ping().rfind("pong", 0), 0u);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return streamHas("\"agent_id\":\"test-bot\",\"old_running\":false,\"new_running\":true"); },
      10s));
  done = true;
  client().Post("/agents/test-bot/restart");  // one more frame wakes the reader
  reader.join();

  std::string log = work.LogOf("launcher");
  EXPECT_EQ(e2e::CountMsg(log, "http api enabled"), 1);
  EXPECT_GE(e2e::CountMsg(log, "agent stopped via api (unified)"), 1);
  EXPECT_GE(e2e::CountMsg(log, "http"), 3);
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key is never logged";

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
}

// Health turns bad once the homeserver stops answering.
TEST_F(ManagementE2E, HealthFollowsTheSyncLoop) {
  auto health = [&](const std::string& id) {
    auto r = client().Get("/agents/" + id + "/health");
    return r && r->status == 200 ? json::parse(r->body) : json(nullptr);
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return health("test-bot")["status"] == "ok"; }, 15s))
      << health("test-bot").dump();
  json h = health("test-bot");
  EXPECT_EQ(h["syncing"], true);
  EXPECT_EQ(h["sync_failures"], 0);
  EXPECT_TRUE(h["last_sync_ok"].is_string());
  EXPECT_EQ(health("idle")["status"], "stopped");
  EXPECT_EQ(ping().rfind("pong", 0), 0u);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return health("test-bot")["messages_last_hour"].get<int>() >= 1; }, 10s));

  int hsPort = std::stoi(hs.BaseURL().substr(hs.BaseURL().rfind(':') + 1));
  hs.Stop();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        json x = health("test-bot");
        return x["status"] == "degraded" && x["sync_failures"].get<int>() >= 1;
      },
      10s))
      << health("test-bot").dump();
  EXPECT_FALSE(health("test-bot")["last_sync_error"].get<std::string>().empty());
  auto metrics = client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("launcher_agent_up{agent=\"test-bot\"} 1"), std::string::npos);

  hs.Start(hsPort);  // lets the fixture stop the launcher against a live homeserver
}

// The dashboard in headless Chromium: the operator enters the key, sees the agents, stops
// and starts one with the buttons and follows its output.
TEST_F(ManagementE2E, DashboardControlsAgentsInABrowser) {
  if (!e2e::WebDriver::Available()) GTEST_SKIP() << "chromium and chromium-driver are not installed";
  auto wd = e2e::WebDriver::Start(work.Path() + "/chromium-profile");
  ASSERT_TRUE(wd) << "chromedriver did not start a session";
  ASSERT_TRUE(wd->Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  std::string keyField = wd->Find("#key");
  ASSERT_FALSE(keyField.empty());
  ASSERT_TRUE(wd->Type(keyField, kKey));
  ASSERT_TRUE(wd->ClickWhenThere("#login-form button[type=submit]"));

  auto stateOf = [&](const std::string& id) {
    auto v = wd->Script("const e = document.querySelector('.state[data-agent=\"" + id +
                        "\"]'); return e ? e.textContent : '';");
    return v.is_string() ? v.get<std::string>() : "";
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return stateOf("test-bot") == "running"; }, 15s));
  EXPECT_EQ(stateOf("guard"), "running");
  auto inStorage = wd->Script("return sessionStorage.getItem('launcher.apiKey');");
  EXPECT_EQ(inStorage, kKey);
  auto url = wd->Script("return location.href;");
  EXPECT_EQ(url.get<std::string>().find(kKey), std::string::npos) << "never in the address";

  ASSERT_TRUE(wd->ClickWhenThere("button.stop[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stateOf("test-bot") == "stopped"; }, 15s));
  EXPECT_FALSE(agent("test-bot")["running"]);
  auto eventText = [&] {
    auto v = wd->Script("return document.querySelector('#events').textContent;");
    return v.is_string() ? v.get<std::string>() : "";
  };
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return eventText().find("test-bot: running → stopped") != std::string::npos; }, 10s));

  hs.ClearRequests();
  ASSERT_TRUE(wd->ClickWhenThere("button.start[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stateOf("test-bot") == "running"; }, 15s));
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));

  // Its output: the agent's own log, live.
  ASSERT_TRUE(wd->ClickWhenThere("a.agent-name[data-agent=\"test-bot\"]"));
  auto logText = [&] {
    auto v = wd->Script("return document.querySelector('#log').textContent;");
    return v.is_string() ? v.get<std::string>() : "";
  };
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return logText().find("robot starting") != std::string::npos; }, 10s));
  int before = e2e::CountMsg(logText(), "command_received");
  EXPECT_EQ(ping().rfind("pong", 0), 0u);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return e2e::CountMsg(logText(), "command_received") > before; }, 10s));

  std::string png = wd->Screenshot();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(std::string(SCREENSHOT_DIR) + "/dashboard.png", std::ios::binary) << png;
}

}  // namespace
