#include "api/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/sqlite.h"
#include "core/task_group.h"
#include "shell/process/manager.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace api {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "s3cret-key";

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The launcher side of unified control: records calls, registers the agent again on start.
class FakeController : public AgentController {
 public:
  explicit FakeController(shell::process::Manager& mgr) : mgr_(mgr) {}
  core::Status StartUnifiedAgent(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("start " + id);
    if (failStart) return core::Fail("boom");
    mgr_.RegisterUnifiedAgent(id, [] {});
    return core::Ok();
  }
  core::Status StopUnifiedAgent(const std::string& id) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("stop " + id);
    }
    return mgr_.StopUnifiedAgent(id);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool failStart = false;

 private:
  shell::process::Manager& mgr_;
};

// Health as the launcher would report it, fixed for the test.
class FakeHealth : public HealthSource {
 public:
  AgentHealth Health(const std::string& id) override {
    AgentHealth h;
    h.status = id == "alpha" ? "degraded" : "stopped";
    h.syncing = id == "alpha";
    h.syncFailures = id == "alpha" ? 3 : 0;
    h.lastSyncError = "GET /sync: connection refused <x>";
    h.messagesLastHour = 7;
    return h;
  }
  AgentCounters Counters(const std::string& id) override {
    AgentCounters c;
    c.messages = id == "alpha" ? 12 : 0;
    c.tokens = 345;
    return c;
  }
};

// A server inside "this launcher" over a scratch working directory with two agents.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    writeFile(root_ / "agents/alpha/config.yaml",
              "agent:\n  id: alpha\n  name: A <b>&</b>\n  version: \"1\"\n  enabled: true\n");
    writeFile(root_ / "agents/beta/config.yaml", "agent:\n  id: beta\n  enabled: false\n");
    mgr_.runDir = (root_ / "run").string();
    mgr_.agentsGlob = (root_ / "agents/*/config.yaml").string();
    mgr_.selfIsUnified = true;
    server_ = Server::New(&mgr_, kKey, 0, core::Logger::JSON(sink_, core::LogLevel::Info));
    server_->bindAddress = "127.0.0.1";
    server_->dataDir = (root_ / "agents").string();
    server_->controller = &controller_;
    server_->pollInterval = std::chrono::milliseconds(50);
    server_->pingInterval = std::chrono::milliseconds(300);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx] { runResult_ = server_->Run(ctx); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return server_->BoundPort() > 0; }));
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    cancel_();
    tasks_.Wait();
    EXPECT_TRUE(runResult_);
  }

  httplib::Client client(bool auth = true) {
    httplib::Client c("127.0.0.1", port_);
    if (auth) c.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
    c.set_read_timeout(10, 0);
    return c;
  }

  void makeMemoryDB(const std::string& id, int recent, int old, int facts) {
    fs::path db = root_ / "agents" / id / "data" / "memory.db";
    fs::create_directories(db.parent_path());
    auto d = core::Database::Open(db.string());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec(
        "CREATE TABLE messages(agent_id TEXT, content TEXT, created_at DATETIME);"
        "CREATE TABLE facts(agent_id TEXT, key TEXT);"));
    for (int i = 0; i < recent; ++i)
      ASSERT_TRUE(d->Execute("INSERT INTO messages VALUES(?, 'x', datetime('now','-1 hours'))",
                             {id}));
    for (int i = 0; i < old; ++i)
      ASSERT_TRUE(d->Execute("INSERT INTO messages VALUES(?, 'x', datetime('now','-3 days'))",
                             {id}));
    ASSERT_TRUE(d->Execute("INSERT INTO messages VALUES('other', 'x', datetime('now'))"));
    for (int i = 0; i < facts; ++i)
      ASSERT_TRUE(d->Execute("INSERT INTO facts VALUES(?, 'k')", {id}));
  }

  testutil::TempDir dir_{"api-test"};
  fs::path root_;
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  shell::process::Manager mgr_;
  FakeController controller_{mgr_};
  std::unique_ptr<Server> server_;
  core::CancelFunc cancel_;
  core::TaskGroup tasks_;
  core::Status runResult_ = core::Ok();
  int port_ = 0;
};

TEST_F(ApiTest, AuthenticationRoutesAndMethods) {
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;  // prefix of the body
  };
  const std::string good = std::string("Bearer ") + kKey;
  const std::vector<Case> cases = {
      {"GET", "/health", "", 200, "{\"status\":\"ok\",\"time\":"},
      {"GET", "/agents", "", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/agents", std::string("bearer ") + kKey, 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/agents", "Bearer wrong-key!", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/agents", "Bearer ", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/status/recent", good, 200, "[]\n"},
      {"GET", "/nothing/here", good, 404, ""},
      {"GET", "/nothing/here", "", 404, ""},
      {"GET", "/agents/alpha/stop", good, 405, "Method Not Allowed"},
      {"DELETE", "/agents", good, 405, "Method Not Allowed"},
      {"GET", "/agents/ghost", good, 404, "{\"error\":\"agent not found\"}\n"},
      {"GET", "/agents/..", good, 404, "{\"error\":\"agent not found\"}\n"},
      {"POST", "/agents/%2e%2e/clear_memory", good, 404, "{\"error\":\"agent not found\"}\n"},
      {"POST", "/agents/..%2Fbeta/delete_cache", good, 404, ""},
      {"GET", "/sse/agents/..%2F..%2Fetc/logs", good, 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Client cl("127.0.0.1", port_);
    httplib::Headers h;
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    httplib::Result r = c.method == "GET"    ? cl.Get(c.path, h)
                        : c.method == "POST" ? cl.Post(c.path, h, "", "text/plain")
                                             : cl.Delete(c.path, h);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body.rfind(c.body, 0), 0u) << c.method << " " << c.path << ": " << r->body;
  }
  // The request log has the path, never the key or the query.
  auto r = client().Get("/agents?token=query-secret");
  ASSERT_TRUE(r);
  std::string log = sink_->Text();
  EXPECT_NE(log.find("\"msg\":\"http\""), std::string::npos);
  EXPECT_NE(log.find("\"status\":401"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(log.find("query-secret"), std::string::npos);
}

TEST_F(ApiTest, ListAndDetailBodies) {
  makeMemoryDB("alpha", 3, 2, 0);
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto r = client().Get("/agents");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  std::string pid = std::to_string(::getpid());
  std::string alphaPath = (root_ / "agents/alpha/config.yaml").string();
  std::string betaPath = (root_ / "agents/beta/config.yaml").string();
  EXPECT_EQ(r->body,
            "[{\"id\":\"alpha\",\"name\":\"A \\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
            "\"version\":\"1\",\"desc\":\"\",\"enabled\":true,\"running\":true,\"pid\":" +
                pid + ",\"instances\":1,\"config_path\":\"" + alphaPath +
                "\",\"uptime_seconds\":0,\"messages_24h\":3},"
                "{\"id\":\"beta\",\"name\":\"\",\"version\":\"\",\"desc\":\"\",\"enabled\":false,"
                "\"running\":false,\"instances\":0,\"config_path\":\"" +
                betaPath + "\",\"uptime_seconds\":0,\"messages_24h\":0}]\n");

  // Detail: n that is not a positive number means 200 lines; logs null without a file.
  auto d = client().Get("/agents/beta");
  ASSERT_TRUE(d);
  EXPECT_EQ(json::parse(d->body)["logs"], nullptr);
  std::string log;
  for (int i = 0; i < 250; ++i) log += "line " + std::to_string(i) + "\n";
  writeFile(root_ / "run/alpha.log", log);
  for (const char* q : {"", "?n=abc", "?n=0", "?n=-3"}) {
    auto dd = client().Get(std::string("/agents/alpha") + q);
    ASSERT_TRUE(dd);
    auto body = json::parse(dd->body);
    ASSERT_EQ(body["logs"].size(), 200u) << q;
    EXPECT_EQ(body["logs"][0], "line 50") << q;
    EXPECT_EQ(body["messages_24h"], 0) << "the list alone counts messages";
  }
  auto lg = client().Get("/agents/alpha/logs?n=2");
  ASSERT_TRUE(lg);
  EXPECT_EQ(lg->body, "{\"id\":\"alpha\",\"lines\":[\"line 248\",\"line 249\"],\"count\":2}\n");
  auto missing = client().Get("/agents/beta/logs");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"].get<std::string>().rfind("logs: open log: ", 0),
            0u);
}

TEST_F(ApiTest, HealthAndPrometheusMetrics) {
  auto none = client().Get("/agents/alpha/health");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404) << "no health source, no health";

  FakeHealth health;
  server_->health = &health;
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto r = client().Get("/agents/alpha/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"id\":\"alpha\",\"status\":\"degraded\",\"syncing\":true,\"last_sync_ok\":null,"
            "\"last_sync_age_seconds\":null,\"sync_failures\":3,\"sync_position_age_seconds\":null,"
            "\"last_sync_error\":\"GET /sync: connection refused \\u003cx\\u003e\","
            "\"messages_last_hour\":7,\"errors_last_hour\":0,\"last_model_error\":\"\","
            "\"undecryptable_events\":null,\"cross_signing\":null}\n");
  auto ghost = client().Get("/agents/ghost/health");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->status, 404);
  auto list = json::parse(client().Get("/agents")->body);
  EXPECT_EQ(list[0]["health"]["status"], "degraded");
  EXPECT_EQ(list[1]["health"]["status"], "stopped");

  auto unauth = httplib::Client("127.0.0.1", port_).Get("/metrics");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  auto m = client().Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"# TYPE launcher_agent_up gauge\n", "launcher_agent_up{agent=\"alpha\"} 1\n",
                           "launcher_agent_up{agent=\"beta\"} 0\n",
                           "launcher_agent_messages_today{agent=\"alpha\"} 12\n",
                           "launcher_agent_tokens_today{agent=\"beta\"} 345\n",
                           "launcher_agent_sync_failures{agent=\"alpha\"} 3\n"}) {
    EXPECT_NE(m->body.find(line), std::string::npos) << line;
  }
  server_->health = nullptr;
}

TEST_F(ApiTest, UnifiedControl) {
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto stop = client().Post("/agents/alpha/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "{\"status\":\"stopped\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  EXPECT_FALSE(mgr_.IsUnifiedAgentRunning("alpha"));
  auto again = client().Post("/agents/alpha/stop");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body,
            "{\"error\":\"stop (unified): agent \\\"alpha\\\" is not registered in unified mode "
            "(not running)\"}\n");
  auto start = client().Post("/agents/alpha/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->body, "{\"status\":\"started\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  auto restart = client().Post("/agents/alpha/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, "{\"status\":\"restarted\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  controller_.failStart = true;
  auto failed = client().Post("/agents/alpha/restart");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 409);
  EXPECT_EQ(failed->body, "{\"error\":\"restart/start (unified): boom\"}\n");
  EXPECT_EQ(controller_.Calls(),
            (std::vector<std::string>{"stop alpha", "stop alpha", "start alpha", "stop alpha",
                                      "start alpha", "stop alpha", "start alpha"}));
}

TEST_F(ApiTest, ClearMemoryAndDeleteCache) {
  makeMemoryDB("alpha", 3, 2, 4);
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto r = client().Post("/agents/alpha/clear_memory?restart=TRUE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"cleared\",\"messages_deleted\":5,\"facts_deleted\":4}\n");
  // It was running: stopped, wiped, started again. restart=TRUE is not "true".
  EXPECT_EQ(controller_.Calls(), (std::vector<std::string>{"stop alpha", "start alpha"}));
  auto db = core::Database::Open((root_ / "agents/alpha/data/memory.db").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM messages")->Int64(0), 1) << "other agents' rows stay";

  auto none = client().Post("/agents/beta/clear_memory?restart=TRUE");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "{\"status\":\"cleared\",\"messages_deleted\":0,\"facts_deleted\":0}\n");
  EXPECT_EQ(controller_.Calls().size(), 2u) << "beta was not running and restart was not true";

  auto empty = client().Post("/agents/beta/delete_cache");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{\"status\":\"cleared\",\"paths_deleted\":null}\n");

  fs::path base = root_ / "agents/beta/data";
  writeFile(base / "crypto/crypto.db", "x");
  writeFile(base / "cache/a/b.bin", "x");
  writeFile(base / "cache/c.txt", "x");
  writeFile(base / "memory.db.keep", "x");
  auto wiped = client().Post("/agents/beta/delete_cache?restart=true");
  ASSERT_TRUE(wiped);
  auto body = json::parse(wiped->body);
  EXPECT_EQ(body["status"], "cleared");
  EXPECT_EQ(body["paths_deleted"].size(), 3u);
  EXPECT_FALSE(fs::exists(base / "crypto"));
  EXPECT_TRUE(fs::is_directory(base / "cache"));
  EXPECT_TRUE(fs::is_empty(base / "cache"));
  EXPECT_TRUE(fs::exists(base / "memory.db.keep"));
  EXPECT_EQ(controller_.Calls().back(), "start beta") << "restart=true starts it";
}

TEST_F(ApiTest, StatusStreamAndRecentHistory) {
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/sse/status", [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  auto has = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return received.find(s) != std::string::npos;
  };
  // Expectations, not assertions, while the reader runs: it must be joined either way.
  EXPECT_TRUE(testutil::WaitUntil([&] { return has(": ping\n\n"); }));
  mgr_.RegisterUnifiedAgent("beta", [] {});
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        return has("event: status\ndata: {\"agent_id\":\"beta\",\"old_running\":false,"
                   "\"new_running\":true,\"pid\":" +
                   std::to_string(::getpid()) + "}\n\n");
      },
      std::chrono::seconds(10)));
  stop = true;
  reader.join();
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->EventBus().Subscribers("status") == 0; }));

  for (int i = 0; i < 150; ++i) server_->EventBus().Publish("status", {"x" + std::to_string(i)});
  auto r = client().Get("/status/recent?n=1000");
  ASSERT_TRUE(r);
  auto list = json::parse(r->body);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back()["agent_id"], "x149");
  auto two = json::parse(client().Get("/status/recent?n=2")->body);
  EXPECT_EQ(two.size(), 2u);
}

TEST_F(ApiTest, LogStreamStartsAtTheLastCompleteLinesAndFollows) {
  std::string big;
  int i = 0;
  while (big.size() < 1000000) big += "old line " + std::to_string(i++) + "\n";
  writeFile(root_ / "run/alpha.log", big);
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/sse/agents/alpha/logs", [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  auto text = [&] {
    std::lock_guard lock(mu);
    return received;
  };
  std::string lastLine = "old line " + std::to_string(i - 1) + "\n";
  EXPECT_TRUE(testutil::WaitUntil([&] { return text().find(lastLine) != std::string::npos; },
                                  std::chrono::seconds(10)));
  std::ofstream(root_ / "run/alpha.log", std::ios::app) << "new line\n";
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return text().find("event: log\ndata: new line\n\n\n") != std::string::npos; },
      std::chrono::seconds(10)));
  stop = true;
  reader.join();

  // The first frame after the ping is a whole line from the last 51,200 bytes.
  std::string got = text();
  ASSERT_EQ(got.rfind(": ping\n\nevent: log\ndata: old line ", 0), 0u) << got.substr(0, 80);
  size_t frames = 0, bytes = 0;
  for (size_t p = got.find("data: "); p != std::string::npos; p = got.find("data: ", p + 1)) {
    size_t end = got.find("\n", p);
    bytes += end - p - 6 + 1;
    ++frames;
  }
  EXPECT_LE(bytes, 51200u + 9);
  std::string firstLine = got.substr(got.find("data: ") + 6);
  firstLine = firstLine.substr(0, firstLine.find('\n') + 1);
  EXPECT_NE(big.find("\n" + firstLine), std::string::npos) << "starts at a line boundary";
  EXPECT_GT(frames, 1000u);
}

TEST_F(ApiTest, ManyStreamClientsComeAndGo) {
  constexpr int kClients = 100;
  std::atomic<int> pinged{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&] {
      auto c = client();
      bool counted = false;
      c.Get("/sse/status", [&](const char*, size_t) {
        if (!counted) {
          counted = true;
          ++pinged;
        }
        return !stop.load();
      });
    });
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return pinged.load() == kClients; },
                                  std::chrono::seconds(30)));
  EXPECT_EQ(server_->EventBus().Subscribers("status"), static_cast<size_t>(kClients));
  stop = true;
  server_->EventBus().Publish("status", {"wake"});  // every reader gets data and leaves
  for (auto& t : readers) t.join();
  // Each stream notices its client left at its next write (a frame or a ping).
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->EventBus().Subscribers("status") == 0; },
                                  std::chrono::seconds(10)));
}

}  // namespace
}  // namespace api
