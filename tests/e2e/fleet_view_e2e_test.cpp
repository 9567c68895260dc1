// Two real launchers of one fleet on a real nats-server: an agent id runs on one launcher
// only, each launcher's management API lists the whole fleet with the launcher of each agent,
// and control of the other launcher's agents is forwarded to it.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/common/wait.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/webdriver.h"
#include "tests/support/free_port.h"
#include "tests/support/homeserver.h"
#include "tests/support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One launcher of the fleet: its directory, process, API port and key.
struct FleetMember {
  std::string name;
  std::string key;
  e2e::WorkDir work;
  e2e::Launcher proc;
  int port = 0;
  std::string launcherID;  // as it logged it

  explicit FleetMember(const std::string& n) : name(n), key("key-of-" + n), work("fleet-view-" + n) {}

  httplib::Client client(const std::string& bearer) const {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"Authorization", "Bearer " + bearer}});
    c.set_read_timeout(90, 0);
    return c;
  }
  httplib::Client client() const { return client(key); }
  json agents() const {
    auto r = client().Get("/agents");
    if (!r || r->status != 200) return json::array();
    return json::parse(r->body, nullptr, false);
  }
  // The listing's entry of id as run by launcher (any launcher when empty).
  json agent(const std::string& id, const std::string& launcher = "") const {
    for (const auto& a : agents()) {
      if (a.value("id", "") == id && (launcher.empty() || a.value("launcher", "") == launcher)) {
        return a;
      }
    }
    return nullptr;
  }
};

class FleetViewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TestNatsServer::Available()) GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
    ASSERT_EQ(broker.Start(), "");
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "alpha", "beta", "twin", "test-bot"}, tokens));
    for (auto* m : {&a, &b}) {
      for (const std::string id : {m == &a ? "alpha" : "beta", "twin"}) {
        m->work.WriteAgent(id, e2e::AgentSection(id, "", "robot",
                                                 "  description: " + id + " of " + m->name + "\n") +
                                   e2e::MatrixSection(id));
      }
    }
  }
  void TearDown() override {
    for (auto* m : {&a, &b}) {
      m->proc.Kill();
      if (HasFailure()) std::cerr << "--- launcher " << m->name << "\n" << m->work.LogOf("launcher");
    }
  }

  void start(FleetMember& m) {
    m.port = testsupport::FreePort();
    ASSERT_TRUE(m.proc.Start(
        m.work, hs,
        {.args = {"--api-port", std::to_string(m.port), "--bus", broker.URL(), "--fleet", "e2e"},
         .env = e2e::WithTokens({"AGENTS_API_KEY=" + m.key, "AGENTS_API_ADDR=127.0.0.1"}, tokens,
                                {"alpha", "beta", "twin", "test-bot"})}));
    ASSERT_TRUE(testutil::WaitUntil([&] { return m.client().Get("/health"); }, 20s));
    std::smatch found;
    std::string log = m.work.LogOf("launcher");
    std::regex joined(R"re("msg":"fleet registry joined".*"launcher":"([^"]+)")re");
    ASSERT_TRUE(std::regex_search(log, found, joined)) << log;
    m.launcherID = found[1];
  }

  testutil::TempDir brokerDir{"fleet-view-broker"};
  testsupport::TestNatsServer broker{brokerDir.Path()};
  testsupport::Homeserver hs;
  std::map<std::string, std::string> tokens;
  FleetMember a{"a"}, b{"b"};
};

TEST_F(FleetViewE2E, OneLauncherPerIdTheWholeFleetListedAndControlForwarded) {
  start(a);
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.agent("twin")["state"] == "running"; }, 20s));
  start(b);
  ASSERT_NE(a.launcherID, b.launcherID);

  // The second launcher refuses the id the first runs, and says where.
  ASSERT_TRUE(testutil::WaitUntil([&] { return b.agent("beta", b.launcherID)["state"] == "running"; }, 20s));
  json refused = b.agent("twin", b.launcherID);
  ASSERT_FALSE(refused.is_null()) << b.agents().dump();
  EXPECT_EQ(refused["state"], "failed");
  EXPECT_NE(refused.value("error", "").find("launcher \"" + a.launcherID + "\""), std::string::npos)
      << refused.dump();
  EXPECT_EQ(e2e::CountMsg(b.work.LogOf("launcher"), "agent refused"), 1);
  EXPECT_EQ(e2e::CountMsg(a.work.LogOf("launcher"), "agent refused"), 0);

  // Each lists the whole fleet, each agent with the launcher that runs it.
  for (const auto* m : {&a, &b}) {
    SCOPED_TRACE(m->name);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          return m->agent("alpha", a.launcherID)["state"] == "running" &&
                 m->agent("beta", b.launcherID)["state"] == "running" &&
                 m->agent("twin", a.launcherID)["state"] == "running";
        },
        30s))
        << m->agents().dump();
    json remote = m->agent(m == &a ? "beta" : "alpha", m == &a ? b.launcherID : a.launcherID);
    EXPECT_EQ(remote["remote"], true);
    EXPECT_EQ(remote["desc"], m == &a ? "beta of b" : "alpha of a");
    EXPECT_EQ(remote["user_id"], m == &a ? "@beta:localhost" : "@alpha:localhost");
    EXPECT_FALSE(m->agent(m == &a ? "alpha" : "beta").contains("remote"));
  }

  // Control of a's agent through b: forwarded only for b's own key, answered as a answers.
  auto unauthorized = b.client(a.key).Post("/agents/alpha/restart");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  auto restarted = b.client().Post("/agents/alpha/restart");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200) << restarted->body;
  EXPECT_EQ(restarted->body, "{\"status\":\"restarted\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  EXPECT_EQ(e2e::CountMsg(a.work.LogOf("launcher"), "agent control from another launcher"), 1);
  EXPECT_EQ(e2e::CountMsg(a.work.LogOf("launcher"), "agent restarted via api (unified)"), 1);
  EXPECT_EQ(e2e::CountMsg(b.work.LogOf("launcher"), "agent control forwarded"), 1);
  EXPECT_GE(e2e::CountMsg(a.work.LogOf("alpha"), "runner_reloaded"), 1);

  // b's view and its status stream follow with the registry's next heartbeat.
  auto streamed = [&](bool from, bool to) {
    return testutil::WaitUntil(
        [&] {
          auto r = b.client().Get("/status/recent");
          return r && r->body.find(fmt::format("{{\"agent_id\":\"alpha\",\"old_running\":{},"
                                               "\"new_running\":{},\"launcher\":\"{}\"}}",
                                               from, to, a.launcherID)) != std::string::npos;
        },
        20s);
  };
  // The stream polls the registry every 2 s: alpha running again for longer than that is
  // what b's stream last told of it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return b.agent("alpha", a.launcherID)["state"] == "running"; }, 20s));
  std::this_thread::sleep_for(5s);
  auto stopped = b.client().Post("/agents/alpha/stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  EXPECT_EQ(a.agent("alpha", a.launcherID)["state"], "stopped");
  ASSERT_TRUE(testutil::WaitUntil([&] { return b.agent("alpha", a.launcherID)["state"] == "stopped"; }, 20s));
  ASSERT_TRUE(streamed(true, false)) << b.client().Get("/status/recent")->body;
  // A refusal crosses unchanged: the same status and text as a's own answer.
  auto direct = a.client().Post("/agents/alpha/stop");
  auto forwarded = b.client().Post("/agents/alpha/stop");
  ASSERT_TRUE(direct && forwarded);
  EXPECT_EQ(direct->status, 409);
  EXPECT_EQ(forwarded->status, direct->status);
  EXPECT_EQ(forwarded->body, direct->body);

  auto startedAgain = b.client().Post("/agents/alpha/start");
  ASSERT_TRUE(startedAgain);
  EXPECT_EQ(startedAgain->body, "{\"status\":\"started\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  EXPECT_TRUE(testutil::WaitUntil([&] { return a.agent("alpha", a.launcherID)["state"] == "running"; }, 20s));
  // An id no launcher has is still this launcher's 404.
  auto unknown = b.client().Post("/agents/nobody/start");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // b's dashboard shows where alpha runs and forwards its buttons.
  if (e2e::WebDriver::Available()) {
    auto wd = e2e::WebDriver::Start(b.work.Path() + "/chromium-profile");
    ASSERT_TRUE(wd) << "chromedriver did not start a session";
    ASSERT_TRUE(wd->Navigate("http://127.0.0.1:" + std::to_string(b.port) + "/"));
    std::string keyField = wd->Find("#key");
    ASSERT_FALSE(keyField.empty());
    ASSERT_TRUE(wd->Type(keyField, b.key));
    ASSERT_TRUE(wd->ClickWhenThere("#login-form button[type=submit]"));
    auto text = [&](const std::string& script) {
      auto v = wd->Script(script);
      return v.is_string() ? v.get<std::string>() : "";
    };
    std::string where = "on " + a.launcherID + " (" +
                        b.agent("alpha", a.launcherID).value("host", "") + ")";
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          return text("const e = document.querySelector('.launcher[data-agent=\"alpha\"]');"
                      "return e ? e.textContent : '';") == where;
        },
        15s))
        << text("return document.querySelector('#agents').outerHTML;");
    EXPECT_EQ(text("return [...document.querySelectorAll('tr[data-agent=\"alpha\"] button.act')]"
                   ".filter(b => !b.disabled).map(b => b.textContent).join(',');"),
              "Stop,Restart");
    ASSERT_TRUE(wd->ClickWhenThere("button.restart[data-agent=\"alpha\"]"));
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return e2e::CountMsg(a.work.LogOf("launcher"), "agent restarted via api (unified)") == 2; },
        30s));
  }

  // a leaves: its agents leave b's view at once, and b may run the id a held.
  EXPECT_EQ(a.proc.Stop(SIGTERM, 30s), 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return b.agent("alpha").is_null(); }, 10s)) << b.agents().dump();
  auto took = b.client().Post("/agents/twin/start");
  ASSERT_TRUE(took);
  EXPECT_EQ(took->status, 200) << took->body;
  EXPECT_TRUE(testutil::WaitUntil([&] { return b.agent("twin", b.launcherID)["state"] == "running"; }, 20s));
  EXPECT_EQ(b.proc.Stop(SIGTERM, 30s), 0);
}

// The broker restarted without its storage, then a launcher killed: the agents go on answering
// their rooms meanwhile, the registry is written again once the broker is back, and a killed
// launcher's agents leave the others' view when their entries lapse.
TEST_F(FleetViewE2E, TheBrokerLosingEverythingAndALauncherKilled) {
  auto room = hs.CreateRoom("alice", {.join = {"test-bot"}});
  ASSERT_TRUE(room.has_value());
  a.work.WriteAgent("test-bot", e2e::AgentSection("test-bot", "", "robot") + e2e::MatrixSection("test-bot"));
  start(a);
  start(b);
  ASSERT_TRUE(testutil::WaitUntil([&] { return b.agent("test-bot", a.launcherID)["state"] == "running"; }, 30s))
      << b.agents().dump();
  auto answered = [&] {
    auto sent = hs.SendText(*room, "alice", "!ping");
    if (!sent) return false;
    std::string id = *sent;
    return hs.WaitForEvent(
               *room,
               [&](const testsupport::Event& e) { return e2e::IsReplyTo(e, hs.UserID("test-bot"), id); },
               15s)
        .has_value();
  };

  broker.Stop(SIGKILL);
  std::filesystem::remove_all(brokerDir.Path() + "/store");
  EXPECT_TRUE(answered()) << "an agent answers its room with the broker away";
  // Meanwhile the other launchers' agents are shown as last seen.
  EXPECT_EQ(b.agent("test-bot", a.launcherID)["state"], "running");
  ASSERT_TRUE(testutil::WaitUntil([&] { return e2e::CountMsg(a.work.LogOf("launcher"),
                                                             "fleet registry unreachable, retrying in the background") == 1; },
                                  30s));

  ASSERT_EQ(broker.Start(), "");
  // Both write again once they are back; from then on b lists what the new bucket holds.
  for (const auto* m : {&a, &b}) {
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return e2e::CountMsg(m->work.LogOf("launcher"), "fleet registry reachable again") >= 1; },
        60s))
        << m->name;
  }
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        return b.agent("test-bot", a.launcherID)["state"] == "running" &&
               b.agent("alpha", a.launcherID)["state"] == "running" &&
               a.agent("beta", b.launcherID)["state"] == "running";
      },
      30s))
      << b.agents().dump();
  EXPECT_TRUE(answered());

  a.proc.Kill();
  EXPECT_TRUE(testutil::WaitUntil([&] { return b.agent("test-bot").is_null(); }, 60s)) << b.agents().dump();
  EXPECT_TRUE(b.agent("alpha").is_null());
  EXPECT_EQ(b.agent("beta", b.launcherID)["state"], "running");
  EXPECT_EQ(b.proc.Stop(SIGTERM, 30s), 0);
}

}  // namespace
