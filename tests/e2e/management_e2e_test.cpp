// The management API of a real launcher: listing, stopping and starting an in-process agent,
// the status stream, and a clean shutdown with the server running.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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
constexpr const char* kApiKey = "e2e-api-key-123";

// A port nobody listens on right now.
class ManagementE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs.Start().has_value());
    ASSERT_TRUE(e2e::CreateUsers(hs, {"alice", "test-bot", "guard", "newbie"}, tokens));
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
         .env = e2e::WithTokens({"AGENTS_API_KEY=" + std::string(kApiKey), "AGENTS_API_ADDR=127.0.0.1"},
                                tokens, {"test-bot", "guard", "newbie"})}));
    ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
    ASSERT_TRUE(testutil::WaitUntil([&] { return client().Get("/health"); }, 15s));
  }
  void TearDown() override {
    proc.Kill();
    if (HasFailure()) std::cerr << "--- launcher log\n" << work.LogOf("launcher");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"Authorization", std::string("Bearer ") + kApiKey}});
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
  EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the key is never logged";

  EXPECT_EQ(proc.Stop(SIGTERM, 30s), 0);
}

// The curl lines of the README and the docs, run as written (only the port is this test's)
// against the real launcher: each answers at once, with the JSON the docs promise.
TEST_F(ManagementE2E, TheDocumentedCurlLinesWorkAsWritten) {
  std::vector<std::string> lines;
  std::vector<std::filesystem::path> docs = {std::filesystem::path(SOURCE_DIR) / "README.md"};
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) / "docs"))
    if (e.path().extension() == ".md") docs.push_back(e.path());
  for (const auto& doc : docs) {
    std::ifstream in(doc);
    for (std::string line; std::getline(in, line);) {
      auto start = line.find_first_not_of(' ');
      if (start != std::string::npos && line.compare(start, 5, "curl ") == 0 &&
          line.find("Bearer $AGENTS_API_KEY") != std::string::npos) {
        lines.push_back(line.substr(start));
      }
    }
  }
  ASSERT_GE(lines.size(), 3u) << "the README shows listing, restarting and the status stream";
  // Every curl run gives up after 8 s (a stream is cut there on purpose).
  work.Write("curlhome/.curlrc", "max-time = 8\n");
  for (std::string line : lines) {
    for (size_t at; (at = line.find(":8090")) != std::string::npos;)
      line.replace(at, 5, ":" + std::to_string(port));
    auto ran = core::Run(core::Context::Background(),
                         {.argv = {"sh", "-c", line},
                          .env_overrides = {"AGENTS_API_KEY=" + std::string(kApiKey),
                                            "CURL_HOME=" + work.Path() + "/curlhome"}});
    ASSERT_TRUE(ran) << line;
    const std::string& out = ran->stdout_text;
    if (line.find("/sse/") != std::string::npos) {
      EXPECT_EQ(ran->ExitCode(), 28) << line << " ends only when curl gives up";
      EXPECT_EQ(out.rfind(": ping\n\n", 0), 0u) << line << ": " << out;
      continue;
    }
    EXPECT_EQ(ran->ExitCode(), 0) << line << ": " << ran->stderr_text;
    auto body = json::parse(out, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << line << ": " << out;
    if (line.find("-X POST") != std::string::npos) {
      EXPECT_TRUE(body.contains("status")) << line << ": " << out;
      EXPECT_FALSE(body.contains("error")) << line << ": " << out;
    } else {
      EXPECT_TRUE(body.is_array() || body.is_object()) << line << ": " << out;
    }
  }
  // The README's restart of test-bot really restarted it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return agent("test-bot")["running"] == true; }, 15s));
  EXPECT_GE(e2e::CountMsg(work.LogOf("launcher"), "agent restarted via api (unified)"), 1);
}

// What an operator meets in the first hour: every start and stop shows in the stream, a stop
// of the last agents stays a stop, a broken file is a failed agent that says why, an agent
// added on disk starts by its id, and the output and the listen address are there to read.
TEST_F(ManagementE2E, AnOperatorsFirstHour) {
  std::string log = work.LogOf("launcher");
  EXPECT_EQ(e2e::CountMsg(log, "api server listening"), 1);
  EXPECT_NE(log.find("\"component\":\"api\",\"addr\":\"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos)
      << "the address really bound";
  auto output = client().Get("/agents/test-bot/logs?n=500");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->status, 200) << output->body;
  EXPECT_NE(output->body.find("runner started"), std::string::npos) << output->body;

  // A restart is over within one poll of the status: it shows all the same.
  auto before = json::parse(client().Get("/status/recent")->body).size();
  ASSERT_EQ(client().Post("/agents/test-bot/restart")->status, 200);
  std::vector<std::string> seen;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        seen.clear();
        auto all = json::parse(client().Get("/status/recent")->body);
        for (size_t i = before; i < all.size(); ++i) {
          if (all[i]["agent_id"] == "test-bot") seen.push_back(all[i]["new_running"] ? "up" : "down");
        }
        return seen == std::vector<std::string>{"down", "up"};
      },
      10s));

  // Both running agents stopped: nothing runs, and nothing comes back by itself.
  for (std::string id : {"test-bot", "guard"}) {
    auto stop = client().Post("/agents/" + id + "/stop");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
  }
  EXPECT_EQ(agent("test-bot")["running"], false);
  EXPECT_EQ(agent("test-bot")["state"], "stopped");
  EXPECT_EQ(agent("guard")["running"], false);
  EXPECT_EQ(agent("idle")["state"], "disabled");
  std::this_thread::sleep_for(7s);  // beyond the supervisor's 5 s back-off
  EXPECT_EQ(agent("test-bot")["running"], false);
  EXPECT_EQ(agent("guard")["running"], false);
  EXPECT_EQ(e2e::CountMsg(work.LogOf("launcher"),
                          "all agents stopped while launcher active — restarting after backoff"),
            0);

  // A file that no longer parses: the restart says so, and the agent is listed as failed.
  std::string good = e2e::AgentSection("test-bot", "", "robot") + e2e::MatrixSection("test-bot");
  work.WriteAgent("test-bot", "agent: [not, a, map\n");
  auto failed = client().Post("/agents/test-bot/restart");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 409);
  EXPECT_NE(failed->body.find("parse config agents/test-bot/config.yaml"), std::string::npos)
      << failed->body;
  json bot = agent("test-bot");
  EXPECT_EQ(bot["state"], "failed");
  EXPECT_EQ(bot["running"], false);
  EXPECT_NE(bot.value("error", "").find("agents/test-bot/config.yaml"), std::string::npos) << bot;
  // Mended, it starts again.
  work.WriteAgent("test-bot", good);
  hs.ClearRequests();
  auto start = client().Post("/agents/test-bot/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200) << start->body;
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));
  EXPECT_EQ(agent("test-bot")["state"], "running");
  EXPECT_EQ(ping().rfind("pong", 0), 0u);

  // An agent added on disk after the start-up starts by its id.
  work.WriteAgent("newbie", e2e::AgentSection("newbie", "", "robot") + e2e::MatrixSection("newbie"));
  EXPECT_EQ(agent("newbie")["state"], "stopped");
  auto fresh = client().Post("/agents/newbie/start");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_TRUE(e2e::WaitSyncing(hs, "newbie", 15s));
  EXPECT_EQ(agent("newbie")["running"], true);
  // Disabled on disk: a start says so instead of claiming success.
  auto off = client().Post("/agents/idle/start");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 409);
  EXPECT_EQ(off->body, "{\"error\":\"start (unified): agent \\\"idle\\\" is disabled\"}\n");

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

// The dashboard in headless Chromium, as an operator runs the fleet with it: the status
// history of changes made before the page opened, running agents first and the rest behind
// the filter, buttons that follow the state, a confirmation before a stop, and the output
// pane with the launcher's own log, a level filter and a search.
TEST_F(ManagementE2E, DashboardControlsAgentsInABrowser) {
  if (!e2e::WebDriver::Available()) GTEST_SKIP() << "chromium and chromium-driver are not installed";
  // Changes made before the page opens: they must come from /status/recent.
  auto recentHas = [&](const std::string& diff) {
    return testutil::WaitUntil(
        [&] {
          auto r = client().Get("/status/recent");
          return r && r->body.find("\"agent_id\":\"guard\"," + diff) != std::string::npos;
        },
        10s);
  };
  auto stopGuard = client().Post("/agents/guard/stop");
  ASSERT_TRUE(stopGuard && stopGuard->status == 200);
  ASSERT_TRUE(recentHas("\"old_running\":true,\"new_running\":false"));
  auto startGuard = client().Post("/agents/guard/start");
  ASSERT_TRUE(startGuard && startGuard->status == 200);
  ASSERT_TRUE(recentHas("\"old_running\":false,\"new_running\":true"));

  auto wd = e2e::WebDriver::Start(work.Path() + "/chromium-profile");
  ASSERT_TRUE(wd) << "chromedriver did not start a session";
  ASSERT_TRUE(wd->Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  std::string keyField = wd->Find("#key");
  ASSERT_FALSE(keyField.empty());
  ASSERT_TRUE(wd->Type(keyField, kApiKey));
  ASSERT_TRUE(wd->ClickWhenThere("#login-form button[type=submit]"));

  auto text = [&](const std::string& script) {
    auto v = wd->Script(script);
    return v.is_string() ? v.get<std::string>() : "";
  };
  // The listed rows as "id:state", top to bottom.
  auto rows = [&] {
    return text(
        "return [...document.querySelectorAll('#agents tbody tr')]"
        ".map(r => r.dataset.agent + ':' + r.querySelector('.state').textContent).join(' ');");
  };
  auto stateOf = [&](const std::string& id) {
    return text("const e = document.querySelector('.state[data-agent=\"" + id +
                "\"]'); return e ? e.textContent : '';");
  };
  // The row's buttons that can be pressed.
  auto enabled = [&](const std::string& id) {
    return text("return [...document.querySelectorAll('tr[data-agent=\"" + id +
                "\"] button.act')].filter(b => !b.disabled).map(b => b.textContent).join(',');");
  };
  auto select = [&](const std::string& css, const std::string& value) {
    return wd->ClickWhenThere(css + " option[value=\"" + value + "\"]");
  };
  auto eventText = [&] { return text("return document.querySelector('#events').textContent;"); };

  // Only running (and failed) agents at first; the disabled one behind the filter.
  ASSERT_TRUE(testutil::WaitUntil([&] { return rows() == "guard:running test-bot:running"; }, 15s))
      << rows();
  EXPECT_EQ(text("return document.querySelector('#hidden-count').textContent;"), "1 more not shown");
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        return eventText().find("earlier guard: stopped → running") != std::string::npos &&
               eventText().find("earlier guard: running → stopped") != std::string::npos;
      },
      10s))
      << eventText();
  ASSERT_TRUE(select("#agent-filter", "all"));
  EXPECT_EQ(rows(), "guard:running test-bot:running idle:disabled");
  EXPECT_EQ(enabled("test-bot"), "Stop,Restart,Clear memory");
  EXPECT_EQ(enabled("idle"), "Clear memory");
  ASSERT_TRUE(select("#agent-filter", "inactive"));
  EXPECT_EQ(rows(), "idle:disabled");
  ASSERT_TRUE(select("#agent-filter", "active"));

  auto inStorage = wd->Script("return sessionStorage.getItem('launcher.apiKey');");
  EXPECT_EQ(inStorage, kApiKey);
  auto url = wd->Script("return location.href;");
  EXPECT_EQ(url.get<std::string>().find(kApiKey), std::string::npos) << "never in the address";

  // Stop asks first: cancelled, nothing happens; confirmed, the agent stops and its row stays.
  auto dialogOpen = [&] { return wd->Script("return document.querySelector('#confirm').open;") == true; };
  ASSERT_TRUE(wd->ClickWhenThere("button.stop[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil(dialogOpen, 5s));
  EXPECT_EQ(text("return document.querySelector('#confirm-text').textContent;").rfind("Stop test-bot?", 0), 0u);
  ASSERT_TRUE(wd->ClickWhenThere("#confirm button.cancel"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !dialogOpen(); }, 5s));
  EXPECT_EQ(agent("test-bot")["running"], true) << "a cancelled stop sends nothing";
  EXPECT_EQ(stateOf("test-bot"), "running");

  ASSERT_TRUE(wd->ClickWhenThere("button.stop[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil(dialogOpen, 5s));
  ASSERT_TRUE(wd->ClickWhenThere("#confirm-ok"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stateOf("test-bot") == "stopped"; }, 15s));
  EXPECT_FALSE(agent("test-bot")["running"]);
  EXPECT_EQ(enabled("test-bot"), "Start,Clear memory");
  EXPECT_EQ(rows(), "guard:running test-bot:stopped") << "an agent acted on stays listed";
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return eventText().find("test-bot: running → stopped") != std::string::npos; }, 10s));

  hs.ClearRequests();
  ASSERT_TRUE(wd->ClickWhenThere("button.start[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stateOf("test-bot") == "running"; }, 15s));
  ASSERT_TRUE(e2e::WaitSyncing(hs, "test-bot", 15s));

  // The output pane opens on the launcher's own log.
  auto shownLines = [&] {
    return text("return [...document.querySelectorAll('#log .line')].filter(l => !l.hidden)"
                ".map(l => l.textContent).join('\\n');");
  };
  auto levelsShown = [&] {
    return text("return [...new Set([...document.querySelectorAll('#log .line')]"
                ".filter(l => !l.hidden).map(l => [...l.classList].find(c => c.startsWith('lvl-'))))]"
                ".sort().join(',');");
  };
  EXPECT_EQ(text("return document.querySelector('#log-source').value;"), "launcher");
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return shownLines().find("path=/dashboard/app.js") != std::string::npos; }, 10s))
      << shownLines();

  // An agent's output, live, narrowed by level and by a search.
  ASSERT_TRUE(wd->ClickWhenThere("a.agent-name[data-agent=\"test-bot\"]"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return shownLines().find("robot starting") != std::string::npos; }, 10s));
  auto count = [&](const std::string& needle) {
    std::string all = shownLines();
    int n = 0;
    for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) ++n;
    return n;
  };
  int before = count("command_received");
  EXPECT_EQ(ping().rfind("pong", 0), 0u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return count("command_received") > before; }, 10s));

  ASSERT_TRUE(testutil::WaitUntil([&] { return levelsShown().find("lvl-info") != std::string::npos; }, 5s));
  ASSERT_TRUE(select("#log-level", "ERROR"));
  EXPECT_TRUE(levelsShown() == "" || levelsShown() == "lvl-error") << levelsShown();
  EXPECT_EQ(shownLines().find("robot starting"), std::string::npos);
  ASSERT_TRUE(select("#log-level", "DEBUG"));
  EXPECT_NE(shownLines().find("robot starting"), std::string::npos);

  std::string search = wd->Find("#log-search");
  ASSERT_TRUE(wd->Type(search, "command_received"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return count("command_received") > 0; }, 5s));
  EXPECT_EQ(shownLines().find("robot starting"), std::string::npos) << shownLines();
  EXPECT_NE(text("return document.querySelector('#log-count').textContent;").find(" of "),
            std::string::npos);
  wd->Script("const s = document.querySelector('#log-search'); s.value = '';"
             "s.dispatchEvent(new Event('input')); return true;");

  // The picture for the README: every agent, the launcher's own log.
  ASSERT_TRUE(select("#agent-filter", "all"));
  ASSERT_TRUE(select("#log-source", "launcher"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return shownLines().find("agent started via api (unified)") != std::string::npos; }, 10s));
  std::string png = wd->Screenshot();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(std::string(SCREENSHOT_DIR) + "/dashboard.png", std::ios::binary) << png;
}

}  // namespace
