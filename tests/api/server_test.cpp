/*
 * Drives the launcher's HTTP server over real loopback connections and compares its statuses, JSON
 * bodies, event streams and log text with exact expectations. The fixture fills a scratch
 * directory with two agents, runs the server as a background task and hands out clients that carry
 * the key. A control request goes from its route to a fake controller and on to the real process
 * manager, whose start and stop notices come back in the status stream. Tests that follow a live
 * stream read it on a second thread, share the received text under a mutex and join that thread
 * before they return.
 */
#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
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

// The server is built with this key and the clients send it as a bearer token; the authentication
// test also searches the request log to see that it never appears there.
constexpr const char* kKey = "s3cret-key";

// Replaces whatever the file held and creates missing parent directories. The stream is a
// temporary, so it is flushed and closed when the statement ends, and a request sent right
// afterwards finds the full text on disk.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The launcher side of unified control: records calls, registers the agent again on start.
class FakeController : public AgentController {
 public:
  // Keeps a reference to the manager, so the manager must outlive the controller. The fixture
  // declares them in that order.
  explicit FakeController(shell::process::Manager& mgr) : mgr_(mgr) {}
  core::Status StartUnifiedAgent(const std::string& id) override {
    // Requests are handled on the server's threads while the test reads the record from its own,
    // so the list is touched under the lock.
    std::lock_guard lock(mu);
    // The call is recorded before it can fail, so a refused start still shows in Calls().
    calls.push_back("start " + id);
    if (failStart) return core::Fail("boom");
    // A real registration, not just a note: later requests see the agent as running, and the
    // manager's start notice reaches the status stream.
    mgr_.RegisterUnifiedAgent(id, [] {});
    return core::Ok();
  }
  core::Status StopUnifiedAgent(const std::string& id) override {
    {
      // The inner scope ends the lock before the manager is called, so Calls() is not held up
      // while a stop is under way.
      std::lock_guard lock(mu);
      calls.push_back("stop " + id);
    }
    // The manager's own error is passed through. Stopping an agent that is not registered
    // therefore fails here, and the route turns that into a 409.
    return mgr_.StopUnifiedAgent(id);
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the caller can compare it while requests may still
    // add to the list.
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // When set, a start is recorded and then fails with "boom" without registering the agent, which
  // leaves it stopped after a restart.
  bool failStart = false;

 private:
  shell::process::Manager& mgr_;
};

// Health as the launcher would report it, fixed for the test.
class FakeHealth : public HealthSource {
 public:
  // Answers for any id, also for one that has no agent. A 404 from the health route must therefore
  // come from the server's own lookup of the agent.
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
  // Order matters: the agents' files, the manager's paths and the server's settings are in place
  // before Run starts on another thread. Derived fixtures change poll_ and fleet_ in their
  // constructors, which GoogleTest runs before SetUp, so the values copied to the server here are
  // already theirs.
  void SetUp() override {
    root_ = dir_.Path();
    // The markup in alpha's name checks the escaping in the listing. Beta is disabled, which gives
    // the listing a second state, "disabled", next to alpha's.
    writeFile(root_ / "agents/alpha/config.yaml",
              "agent:\n  id: alpha\n  name: A <b>&</b>\n  version: \"1\"\n  enabled: true\n");
    writeFile(root_ / "agents/beta/config.yaml", "agent:\n  id: beta\n  enabled: false\n");
    mgr_.runDir = (root_ / "run").string();
    mgr_.agentsGlob = (root_ / "agents/*/config.yaml").string();
    mgr_.selfIsUnified = true;
    // Port 0 lets the system choose a free port, so the test needs no fixed one. The log goes to
    // memory, where tests can search its text.
    server_ = Server::New(&mgr_, kKey, 0, core::Logger::JSON(sink_, core::LogLevel::Info));
    server_->bindAddress = "127.0.0.1";
    server_->dataDir = (root_ / "agents").string();
    server_->controller = &controller_;
    server_->fleet = fleet_;
    server_->pollInterval = poll_;
    // Short, because a stream notices that its client has left when it next writes, and a reader
    // sees its stop flag when data next arrives. At 300 ms both happen soon even on a quiet
    // stream.
    server_->pingInterval = std::chrono::milliseconds(300);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    // Run occupies the task until the context is cancelled. The context is copied into the lambda
    // because the local one is gone once SetUp returns.
    tasks_.Go([this, ctx = ctx] { runResult_ = server_->Run(ctx); });
    // The port is known only once the server has bound it, which happens on the other thread, so
    // nothing can connect before this wait succeeds.
    ASSERT_TRUE(testutil::WaitUntil([&] { return server_->BoundPort() > 0; }));
    port_ = server_->BoundPort();
  }
  // Cancel first, then wait: Wait would not return while Run is still serving. Only after it may
  // runResult_ be read, since the task writes it on its own thread, and a cancelled Run is
  // expected to end with success.
  void TearDown() override {
    cancel_();
    tasks_.Wait();
    EXPECT_TRUE(runResult_);
  }

  // Makes a fresh client, and so a fresh connection, for each call, which also lets reader threads
  // have one each.
  httplib::Client client(bool auth = true) {
    httplib::Client c("127.0.0.1", port_);
    if (auth) c.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
    // Limits how long a read waits for data, not how long a stream may last: pings every 300 ms
    // keep an open stream well inside the 10 seconds.
    c.set_read_timeout(10, 0);
    return c;
  }

  // Builds the database where the server looks for it, under the agent's data directory. Recent
  // rows are an hour old and old ones three days, so they fall on either side of the 24-hour
  // window: with 3 recent and 2 old the listing says 3, while clearing deletes 5.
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
    // A fresh row of another agent in the same table. It would raise the 24-hour count, or vanish
    // in a clear, if a query forgot to filter by agent_id.
    ASSERT_TRUE(d->Execute("INSERT INTO messages VALUES('other', 'x', datetime('now'))"));
    for (int i = 0; i < facts; ++i)
      ASSERT_TRUE(d->Execute("INSERT INTO facts VALUES(?, 'k')", {id}));
  }

  // Declared first and so destroyed last, after the members that work with files inside it.
  testutil::TempDir dir_{"api-test"};
  fs::path root_;
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  shell::process::Manager mgr_;
  // The controller holds a reference to mgr_ and the server holds pointers to both, so these three
  // must keep this order of declaration.
  FakeController controller_{mgr_};
  std::unique_ptr<Server> server_;
  core::CancelFunc cancel_;
  core::TaskGroup tasks_;
  core::Status runResult_ = core::Ok();
  int port_ = 0;
  std::chrono::milliseconds poll_{50};
  FleetView* fleet_ = nullptr;  // set before SetUp by fixtures of a fleet
};

// A poller that never comes round during a test: what the status stream says comes from the
// manager's start and stop notices alone.
class ApiWithoutPollTest : public ApiTest {
 protected:
  // The base constructor has set 50 ms by now and SetUp has not run yet, so this is the value the
  // server gets.
  ApiWithoutPollTest() { poll_ = std::chrono::hours(1); }
};

// Sends raw HTTP request text and returns the response head's status line ("" when none came).
std::string rawStatusLine(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // Bounds the wait if the server sits waiting for a body that never comes: the read then fails
  // after 30 seconds and the test sees a wrong status line instead of hanging.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  // The line may arrive in pieces, so reading goes on until its line end is there. End of stream,
  // an error and the timeout all end the loop with whatever came.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end find gives npos, and substr then returns all that was received.
  return got.substr(0, got.find("\r\n"));
}

// Runs a table of requests and then searches the request log they left. The table also fixes the
// order of the checks: an unknown route is a 404 even without a key, while a known one without a
// key is a 401.
TEST_F(ApiTest, AuthenticationRoutesAndMethods) {
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;  // prefix of the body
  };
  const std::string good = std::string("Bearer ") + kKey;
  // "wrong-key!" has ten characters like the real key, so comparing lengths would not be enough to
  // refuse it. The lower-case "bearer" is refused although its key is right. The ids made of dots,
  // plain or percent-encoded, must not resolve to a directory, and an encoded slash must not lead
  // out of the agents' directory.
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
    // Without an auth value the header is left out altogether, a different case from the row that
    // sends "Bearer " with no key after it.
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    httplib::Result r = c.method == "GET"    ? cl.Get(c.path, h)
                        : c.method == "POST" ? cl.Post(c.path, h, "", "text/plain")
                                             : cl.Delete(c.path, h);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets the
    // health row ignore the time, which changes with each run.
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
  // The address really bound.
  EXPECT_NE(log.find("\"msg\":\"api server listening\",\"component\":\"api\",\"addr\":\"127.0.0.1:" +
                     std::to_string(port_) + "\""),
            std::string::npos)
      << log;
}

// A POST without a body announces none: curl -X POST sends no Content-Length. Each control
// route answers it at once as it answers an empty body.
TEST_F(ApiTest, PostsWithoutABodyAreAnswered) {
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  const std::string auth = std::string("Authorization: Bearer ") + kKey + "\r\n";
  // The rows depend on each other: alpha is registered above, so the stop succeeds, the start
  // registers it again and the restart finds it running. That leaves it running for the last stop,
  // after the loop.
  struct Case {
    std::string path;
    std::string status;
  } cases[] = {
      {"/agents/alpha/stop", "HTTP/1.1 200 OK"},
      {"/agents/alpha/start", "HTTP/1.1 200 OK"},
      {"/agents/alpha/restart", "HTTP/1.1 200 OK"},
      {"/agents/beta/clear_memory", "HTTP/1.1 200 OK"},
      {"/agents/beta/delete_cache", "HTTP/1.1 200 OK"},
      {"/agents/ghost/clear_memory", "HTTP/1.1 404 Not Found"},
      {"/agents", "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    // The head is written by hand because an HTTP client may add a Content-Length of its own, and
    // its absence is the case under test.
    EXPECT_EQ(rawStatusLine(port_, "POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + auth +
                                       "Connection: close\r\n\r\n"),
              c.status)
        << c.path;
  }
  // A body that is announced is still read (and a route without a body ignores it).
  EXPECT_EQ(rawStatusLine(port_, "POST /agents/alpha/stop HTTP/1.1\r\nHost: localhost\r\n" + auth +
                                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}"),
            "HTTP/1.1 200 OK");
}

// Compares whole bodies as text, so the order of the keys, the escaping and the final newline
// count as well as the values.
TEST_F(ApiTest, ListAndDetailBodies) {
  makeMemoryDB("alpha", 3, 2, 0);
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto r = client().Get("/agents");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // An agent registered in unified mode runs inside the launcher, here the test process, so its
  // pid is our own. Beta is not running and its entry has no pid key at all.
  std::string pid = std::to_string(::getpid());
  std::string alphaPath = (root_ / "agents/alpha/config.yaml").string();
  std::string betaPath = (root_ / "agents/beta/config.yaml").string();
  EXPECT_EQ(r->body,
            "[{\"id\":\"alpha\",\"name\":\"A \\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
            "\"version\":\"1\",\"desc\":\"\",\"enabled\":true,\"running\":true,"
            "\"state\":\"running\",\"pid\":" +
                pid + ",\"instances\":1,\"config_path\":\"" + alphaPath +
                "\",\"uptime_seconds\":0,\"messages_24h\":3},"
                "{\"id\":\"beta\",\"name\":\"\",\"version\":\"\",\"desc\":\"\",\"enabled\":false,"
                "\"running\":false,\"state\":\"disabled\",\"instances\":0,\"config_path\":\"" +
                betaPath + "\",\"uptime_seconds\":0,\"messages_24h\":0}]\n");

  // Detail: n that is not a positive number means 200 lines; logs null without a file.
  auto d = client().Get("/agents/beta");
  ASSERT_TRUE(d);
  // Beta has no log file. The detail answer still comes, with null for the logs, whereas the logs
  // route below answers 404.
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
    // Alpha's database does hold three recent messages, so the 0 shows that the detail route does
    // not count them, not that there are none.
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
  // Set while the server is already running, after the request above has been answered, so one
  // server shows both the missing source and the present one.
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
  // The listing keeps alpha before beta, and each entry now carries a health object from the same
  // source.
  auto list = json::parse(client().Get("/agents")->body);
  EXPECT_EQ(list[0]["health"]["status"], "degraded");
  EXPECT_EQ(list[1]["health"]["status"], "stopped");

  auto unauth = httplib::Client("127.0.0.1", port_).Get("/metrics");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  auto m = client().Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Each expected text ends with its newline, so a value must match in full: "12\n" is not found
  // in a line that says 120. Alpha counts as up although its health is "degraded".
  for (const char* line : {"# TYPE launcher_agent_up gauge\n", "launcher_agent_up{agent=\"alpha\"} 1\n",
                           "launcher_agent_up{agent=\"beta\"} 0\n",
                           "launcher_agent_messages_today{agent=\"alpha\"} 12\n",
                           "launcher_agent_tokens_today{agent=\"beta\"} 345\n",
                           "launcher_agent_sync_failures{agent=\"alpha\"} 3\n"}) {
    EXPECT_NE(m->body.find(line), std::string::npos) << line;
  }
  // The source is a local of this test while the server runs on until TearDown, so the pointer is
  // taken back before the object goes.
  server_->health = nullptr;
}

// Walks one agent through stop, a second stop, start, restart and a restart whose start fails.
// Each step relies on the state the one before has left.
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
  // The prefix names the half of the restart that failed. The stop had already succeeded, so alpha
  // is not running now.
  EXPECT_EQ(failed->body, "{\"error\":\"restart/start (unified): boom\"}\n");
  // Seven calls for five requests: the refused second stop is recorded too, and both restarts
  // count as a stop and a start.
  EXPECT_EQ(controller_.Calls(),
            (std::vector<std::string>{"stop alpha", "stop alpha", "start alpha", "stop alpha",
                                      "start alpha", "stop alpha", "start alpha"}));
}

TEST_F(ApiTest, ClearMemoryAndDeleteCache) {
  // Three recent and two old messages plus four facts give the 5 and 4 deleted below; age makes no
  // difference to a clear.
  makeMemoryDB("alpha", 3, 2, 4);
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto r = client().Post("/agents/alpha/clear_memory?restart=TRUE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"cleared\",\"messages_deleted\":5,\"facts_deleted\":4}\n");
  // It was running: stopped, wiped, started again. restart=TRUE is not "true".
  EXPECT_EQ(controller_.Calls(), (std::vector<std::string>{"stop alpha", "start alpha"}));
  auto db = core::Database::Open((root_ / "agents/alpha/data/memory.db").string());
  ASSERT_TRUE(db);
  // The one row left is the row of agent "other" that makeMemoryDB adds.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM messages")->Int64(0), 1) << "other agents' rows stay";

  // Beta has no database file yet, and that counts as nothing to delete, not as an error.
  auto none = client().Post("/agents/beta/clear_memory?restart=TRUE");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "{\"status\":\"cleared\",\"messages_deleted\":0,\"facts_deleted\":0}\n");
  EXPECT_EQ(controller_.Calls().size(), 2u) << "beta was not running and restart was not true";

  auto empty = client().Post("/agents/beta/delete_cache");
  ASSERT_TRUE(empty);
  // With nothing to delete the list is null, not an empty array.
  EXPECT_EQ(empty->body, "{\"status\":\"cleared\",\"paths_deleted\":null}\n");

  // The wipe removes the crypto directory as a whole but only empties cache, nested directories
  // included. The file memory.db.keep shows that a name which merely begins like the database is
  // left alone.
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
  // Beta was not running, so without the parameter it would have stayed down.
  EXPECT_EQ(controller_.Calls().back(), "start beta") << "restart=true starts it";
}

TEST_F(ApiTest, StatusStreamAndRecentHistory) {
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  // Get does not return while the stream is open, so it needs its own thread. Returning false from
  // the receiver is what ends it, and that can happen only when data arrives.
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
  // Registered only after the first ping: the stream is then known to be open, and the start
  // notice cannot come before it.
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
  // The server finds out that the reader has gone at a later write, so the count falls to zero
  // with a delay and has to be waited for.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->EventBus().Subscribers("status") == 0; }));

  // More than the history holds. Of x0 to x149 the last 100 remain, x50 to x149, so asking for
  // 1000 gives 100 with x149 at the end; the newest entry comes last.
  for (int i = 0; i < 150; ++i) server_->EventBus().Publish("status", {"x" + std::to_string(i)});
  auto r = client().Get("/status/recent?n=1000");
  ASSERT_TRUE(r);
  auto list = json::parse(r->body);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back()["agent_id"], "x149");
  auto two = json::parse(client().Get("/status/recent?n=2")->body);
  EXPECT_EQ(two.size(), 2u);
}

// The log is about a million bytes, some twenty times what the stream may send at first, so a
// stream that began at the top of the file would be caught by the byte count below.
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
  // Hands out a copy made under the lock, so the searches run without holding up the reader.
  auto text = [&] {
    std::lock_guard lock(mu);
    return received;
  };
  // The loop has counted i one past the last line written, hence i - 1.
  std::string lastLine = "old line " + std::to_string(i - 1) + "\n";
  EXPECT_TRUE(testutil::WaitUntil([&] { return text().find(lastLine) != std::string::npos; },
                                  std::chrono::seconds(10)));
  // Appended only after the old last line has arrived, so this line can reach the client only by
  // the stream following the file.
  std::ofstream(root_ / "run/alpha.log", std::ios::app) << "new line\n";
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return text().find("event: log\ndata: new line\n\n\n") != std::string::npos; },
      std::chrono::seconds(10)));
  stop = true;
  reader.join();

  // The first frame after the ping is a whole line from the last 51,200 bytes.
  std::string got = text();
  // A start in the middle of a line would show here as a fragment in place of "old line ".
  ASSERT_EQ(got.rfind(": ping\n\nevent: log\ndata: old line ", 0), 0u) << got.substr(0, 80);
  size_t frames = 0, bytes = 0;
  for (size_t p = got.find("data: "); p != std::string::npos; p = got.find("data: ", p + 1)) {
    size_t end = got.find("\n", p);
    bytes += end - p - 6 + 1;
    ++frames;
  }
  // The extra 9 bytes are "new line\n", which was appended after the stream had started.
  EXPECT_LE(bytes, 51200u + 9);
  std::string firstLine = got.substr(got.find("data: ") + 6);
  firstLine = firstLine.substr(0, firstLine.find('\n') + 1);
  // The leading newline in the search makes a line cut at its front fail to match, since its
  // remainder never follows a line end in the file.
  EXPECT_NE(big.find("\n" + firstLine), std::string::npos) << "starts at a line boundary";
  // The lines near the end have 15 bytes, so 51,200 bytes hold about 3,400 of them; more than 1000
  // frames shows that most of the window was really sent.
  EXPECT_GT(frames, 1000u);
}

// Without a run/<id>.log the stream follows today's daily log: an agent's inside this
// launcher, and the launcher's own under its log name.
TEST_F(ApiTest, LogStreamFollowsTodaysDailyLog) {
  server_->logDir = (root_ / "logs").string();
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  // Cuts the clock to whole days without a time zone, so the file name carries the UTC date.
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::string today = fmt::format("{:%F}.jsonl", day);
  struct Case {
    std::string id;
    bool served;
  };
  // All three ids get a log file on disk. Ghost is still refused, because neither an agent nor the
  // launcher has that name: a file alone does not make a log readable.
  for (const Case& c : std::vector<Case>{{"launcher", true}, {"alpha", true}, {"ghost", false}}) {
    std::string line = "{\"msg\":\"hello from " + c.id + "\"}\n";
    writeFile(root_ / "logs" / c.id / today, line);
    std::mutex mu;
    std::string received;
    int status = 0;
    std::thread reader([&] {
      auto r = client().Get("/sse/agents/" + c.id + "/logs", [&](const char* d, size_t n) {
        std::lock_guard lock(mu);
        received.append(d, n);
        // Ends the request by itself once the line has come, so this reader needs no stop flag.
        return received.find(line) == std::string::npos;
      });
      // A request ended by its receiver yields no result, so status stays 0 for the served ids.
      // The refusal is a complete response, and its status is kept.
      if (r) status = r->status;
    });
    reader.join();
    if (c.served) {
      EXPECT_NE(received.find("event: log\ndata: " + line), std::string::npos) << c.id << ": " << received;
    } else {
      EXPECT_EQ(status, 404) << c.id;
      EXPECT_EQ(received, "{\"error\":\"agent not found\"}\n") << c.id;
    }
  }
}

TEST_F(ApiTest, ManyStreamClientsComeAndGo) {
  // Each client holds its stream open until all have had data, so a server that could serve only
  // some of them at once would never reach the full count.
  constexpr int kClients = 100;
  std::atomic<int> pinged{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&] {
      auto c = client();
      // One flag per reader, so a client that receives several pings is counted once.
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
  // Exact without another wait, because a stream is subscribed before it sends its first ping.
  EXPECT_EQ(server_->EventBus().Subscribers("status"), static_cast<size_t>(kClients));
  stop = true;
  // The flag is set before the event is published, so a receiver woken by this event already sees
  // it and returns false.
  server_->EventBus().Publish("status", {"wake"});  // every reader gets data and leaves
  for (auto& t : readers) t.join();
  // Each stream notices its client left at its next write (a frame or a ping).
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->EventBus().Subscribers("status") == 0; },
                                  std::chrono::seconds(10)));
}

// Every agent carries its state; one whose file does not load, or whose start failed, is
// listed as failed with the error.
TEST_F(ApiTest, AgentsCarryTheirStateAndWhatFailed) {
  // The bracket is never closed, so the YAML does not parse. The id "broken" can then come only
  // from the directory's name.
  writeFile(root_ / "agents/broken/config.yaml", "agent: [not, a, map\n");
  mgr_.SetUnifiedAgentFailure("alpha", "create agent: matrix client: connection refused");
  auto list = json::parse(client().Get("/agents")->body);
  std::map<std::string, json> byID;
  // Collected by id, so the checks do not depend on where the failed entry stands in the list.
  for (const auto& a : list) byID[a["id"]] = a;
  ASSERT_EQ(byID.size(), 3u) << list.dump();
  EXPECT_EQ(byID["alpha"]["state"], "failed");
  EXPECT_EQ(byID["alpha"]["error"], "create agent: matrix client: connection refused");
  EXPECT_EQ(byID["beta"]["state"], "disabled");
  EXPECT_FALSE(byID["beta"].contains("error"));
  EXPECT_EQ(byID["broken"]["state"], "failed");
  EXPECT_EQ(byID["broken"]["running"], false);
  // Only the start of the message is compared; the rest is the parser's wording.
  EXPECT_EQ(byID["broken"]["error"].get<std::string>().rfind("parse", 0), 0u) << byID["broken"];

  mgr_.SetUnifiedAgentFailure("alpha", "");
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  auto detail = json::parse(client().Get("/agents/alpha")->body);
  EXPECT_EQ(detail["state"], "running");
  EXPECT_FALSE(detail.contains("error"));
  // Not running and not failed: stopped.
  ASSERT_TRUE(mgr_.StopUnifiedAgent("alpha"));
  // Alpha is enabled, which is why it is "stopped" here where beta is "disabled".
  EXPECT_EQ(json::parse(client().Get("/agents/alpha")->body)["state"], "stopped");
}

// Inside the launcher an agent's output is its daily log: the last lines of it, and a live
// stream that follows the writer to its next file.
TEST_F(ApiTest, AnAgentsOutputInsideTheLauncherIsItsDailyLog) {
  server_->logDir = (root_ / "logs").string();
  std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  fs::path dir = root_ / "logs/alpha";
  // Alpha is never registered in this test, so its log is served although it is not running.
  writeFile(dir / (day + ".jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  auto lg = client().Get("/agents/alpha/logs?n=2");
  ASSERT_TRUE(lg);
  EXPECT_EQ(lg->status, 200) << lg->body;
  // The log lines are themselves JSON, but they are returned as strings, so their quotes come back
  // escaped.
  EXPECT_EQ(lg->body, "{\"id\":\"alpha\",\"lines\":[\"{\\\"n\\\":2}\",\"{\\\"n\\\":3}\"],\"count\":2}\n");
  EXPECT_EQ(json::parse(client().Get("/agents/alpha")->body)["logs"].size(), 3u);
  auto none = client().Get("/agents/beta/logs");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404) << "beta never logged";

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
  auto has = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return received.find(s) != std::string::npos;
  };
  // The third line marks the end of what was already in the file; what is written from here on
  // reaches the client only by following.
  EXPECT_TRUE(testutil::WaitUntil([&] { return has("data: {\"n\":3}\n"); }, std::chrono::seconds(10)));
  // The writer's last line in the full file, then its next file (a size rotation).
  std::ofstream(dir / (day + ".jsonl"), std::ios::app) << "{\"n\":4}\n";
  // The next file appears right after the fourth line was added to the first one, so the stream
  // has to finish the old file before it moves on, or that line would be lost.
  writeFile(dir / (day + ".1.jsonl"), "{\"n\":5}\n");
  EXPECT_TRUE(testutil::WaitUntil([&] { return has("data: {\"n\":5}\n"); }, std::chrono::seconds(10)));
  std::ofstream(dir / (day + ".1.jsonl"), std::ios::app) << "{\"n\":6}\n";
  EXPECT_TRUE(testutil::WaitUntil([&] { return has("data: {\"n\":6}\n"); }, std::chrono::seconds(10)));
  stop = true;
  reader.join();
  // The reader has been joined, so the text no longer changes and needs no lock.
  std::string got = received;
  for (int n = 1; n <= 6; ++n) {
    std::string frame = "data: {\"n\":" + std::to_string(n) + "}\n";
    EXPECT_NE(got.find(frame), std::string::npos) << n;
    // The first and the last place found are the same only if the frame came exactly once; a
    // stream that read a file again after the switch would fail here.
    EXPECT_EQ(got.find(frame), got.rfind(frame)) << "once: " << n;
  }
  EXPECT_LT(got.find("{\"n\":4}"), got.find("{\"n\":5}"));
}

// Every start and stop shows in the status stream, also a restart that is over between two
// polls of the agents' state.
TEST_F(ApiWithoutPollTest, StartsStopsAndRestartsArePublishedAsTheyHappen) {
  // Turns the history into short texts such as "alpha down->up", oldest first, so the whole
  // sequence can be compared at once.
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& e : json::parse(client().Get("/status/recent")->body)) {
      out.push_back(e["agent_id"].get<std::string>() + (e["old_running"].get<bool>() ? " up" : " down") +
                    (e["new_running"].get<bool>() ? "->up" : "->down"));
    }
    return out;
  };
  ASSERT_EQ(client().Post("/agents/alpha/start")->status, 200);
  ASSERT_EQ(client().Post("/agents/alpha/restart")->status, 200);
  ASSERT_EQ(client().Post("/agents/alpha/stop")->status, 200);
  mgr_.RegisterUnifiedAgent("beta", [] {});  // started otherwise than through the API
  // The restart gives two events, up to down and down to up. Comparing the state between polls
  // would miss it, since alpha runs both before and after.
  EXPECT_EQ(events(), (std::vector<std::string>{"alpha down->up", "alpha up->down",
                                                "alpha down->up", "alpha up->down",
                                                "beta down->up"}));
  // n=1 gives the newest event, beta's start.
  auto pid = json::parse(client().Get("/status/recent?n=1")->body)[0]["pid"];
  EXPECT_EQ(pid, ::getpid());
}

// The other launchers of a fleet as a launcher's fleet view would tell them.
class FakeFleetView : public FleetView {
 public:
  std::string LauncherID() override { return "here"; }
  std::vector<RemoteAgent> Others() override {
    std::lock_guard lock(mu);
    return others;
  }
  core::Result<ControlAnswer> Forward(const std::string& launcher, const std::string& action,
                                      const std::string& id) override {
    // Others and Forward are called from the server's threads while the test swaps the lists,
    // hence the one lock for all the fields.
    std::lock_guard lock(mu);
    forwarded.push_back(launcher + " " + action + " " + id);
    return answer;
  }
  std::mutex mu;
  std::vector<RemoteAgent> others;
  std::vector<std::string> forwarded;
  // What the other launcher is pretended to answer: either a response to pass on or an error. A
  // test replaces it under the lock.
  core::Result<ControlAnswer> answer = ControlAnswer{200, "{}\n"};
};

class ApiFleetTest : public ApiTest {
 protected:
  ApiFleetTest() {
    // The values are id, launcher, host, state, type, user id, description and capabilities, as
    // the listing test shows. The remote alpha shares its id with the local one on purpose, to
    // check that the two are told apart by launcher.
    view_.others = {{"gamma", "there", "h2", "running", "agent", "@gamma:x", "g", {"search"}},
                    {"alpha", "there", "h2", "running", "robot", "@alpha:x", "", {}}};
    // Set in the constructor so that SetUp hands the view to the server before it starts. TearDown
    // stops the server before the view is destroyed.
    fleet_ = &view_;
  }
  void setOthers(std::vector<RemoteAgent> others) {
    std::lock_guard lock(view_.mu);
    view_.others = std::move(others);
  }
  FakeFleetView view_;
};

// Expects the two local agents first and the two remote ones after them. The id alpha appears
// twice, since the same id on another launcher is another agent.
TEST_F(ApiFleetTest, TheListingShowsEveryLauncherOfTheFleet) {
  std::string body = client().Get("/agents")->body;
  auto list = json::parse(body);
  ASSERT_EQ(list.size(), 4u) << body;
  EXPECT_EQ(list[0]["id"], "alpha");
  EXPECT_EQ(list[0]["launcher"], "here");
  EXPECT_FALSE(list[0].contains("remote"));
  EXPECT_EQ(list[1]["id"], "beta");
  EXPECT_EQ(list[1]["launcher"], "here");
  // Compared as text to fix the order of the keys and to show which ones a remote entry lacks,
  // such as version, pid and config_path. Its name is the id, as the remote record has no name.
  EXPECT_NE(body.find(
            R"({"id":"gamma","name":"gamma","desc":"g","enabled":true,"running":true,)"
            R"("state":"running","instances":1,"messages_24h":0,"launcher":"there","host":"h2",)"
            R"("remote":true,"type":"agent","user_id":"@gamma:x","capabilities":["search"]})"),
            std::string::npos)
      << body;
  EXPECT_EQ(list[3]["id"], "alpha");
  EXPECT_EQ(list[3]["launcher"], "there");
}

TEST_F(ApiFleetTest, ControlOfAnotherLaunchersAgentIsForwardedAndAnsweredAsItsOwn) {
  struct Case {
    const char* name;
    std::string path;
    core::Result<ControlAnswer> answer;
    int status;
    std::string body;
    // Holds launcher, action and id, as the view's Forward records them.
    std::string forwarded;  // empty: handled here
  } cases[] = {
      {"restarted there", "/agents/gamma/restart",
       ControlAnswer{200, "{\"status\":\"restarted\",\"mode\":\"unified\",\"id\":\"gamma\"}\n"},
       200, "{\"status\":\"restarted\",\"mode\":\"unified\",\"id\":\"gamma\"}\n",
       "there restart gamma"},
      {"refused there", "/agents/gamma/stop", ControlAnswer{409, "{\"error\":\"stop (unified): no\"}\n"},
       409, "{\"error\":\"stop (unified): no\"}\n", "there stop gamma"},
      {"no answer in time", "/agents/gamma/start",
       core::Fail("launcher \"there\" did not answer within 60s", core::ErrorKind::DeadlineExceeded),
       504, "{\"error\":\"start (launcher \\\"there\\\"): launcher \\\"there\\\" did not answer within 60s\"}\n",
       "there start gamma"},
      {"nobody serves it", "/agents/gamma/stop", core::Fail("gone", core::ErrorKind::NotFound), 503,
       "{\"error\":\"stop (launcher \\\"there\\\"): gone\"}\n", "there stop gamma"},
      {"this launcher's file wins", "/agents/alpha/start", ControlAnswer{500, ""}, 200,
       "{\"status\":\"started\",\"mode\":\"unified\",\"id\":\"alpha\"}\n", ""},
      {"unknown everywhere", "/agents/nobody/start", ControlAnswer{500, ""}, 404,
       "{\"error\":\"agent not found\"}\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(view_.mu);
      view_.answer = c.answer;
      // Cleared for each row, so the comparison below sees this request alone.
      view_.forwarded.clear();
    }
    auto r = client().Post(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    std::lock_guard lock(view_.mu);
    EXPECT_EQ(view_.forwarded,
              c.forwarded.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.forwarded});
  }
  // Of the six requests only the start of the local alpha reached this launcher's controller.
  EXPECT_EQ(controller_.Calls(), (std::vector<std::string>{"start alpha"}));
  // What a forwarded request runs here: the route's own answer.
  auto stopped = server_->Control("stop", "alpha");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"status\":\"stopped\",\"mode\":\"unified\",\"id\":\"alpha\"}\n");
  // An action with no route is refused with 400 although the agent exists.
  auto bogus = server_->Control("wipe", "alpha");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(bogus.body, "{\"error\":\"unknown action \\\"wipe\\\"\"}\n");
  std::lock_guard lock(view_.mu);
  EXPECT_TRUE(view_.forwarded.empty()) << "a request forwarded here is never forwarded on";
}

TEST_F(ApiFleetTest, TheStatusStreamTellsOtherLaunchersChangesWithTheirLauncher) {
  auto recentHas = [&](const std::string& s) {
    auto r = client().Get("/status/recent");
    return r && r->body.find(s) != std::string::npos;
  };
  // Gamma was running in the fixture's list, so the change reads true to false. Alpha is repeated
  // as it was, since the new list replaces the whole old one.
  setOthers({{"gamma", "there", "h2", "stopped", "agent", "", "", {}},
             {"alpha", "there", "h2", "running", "robot", "", "", {}}});
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return recentHas(R"({"agent_id":"gamma","old_running":true,"new_running":false,"launcher":"there"})");
  }));
  // A launcher that goes takes its agents with it; this launcher's alpha is another agent.
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  // The remote alpha is now missing instead of listed as stopped, and that too must be told as a
  // stop. The local alpha runs at this moment and must not hide it.
  setOthers({});
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return recentHas(R"({"agent_id":"alpha","old_running":true,"new_running":false,"launcher":"there"})");
  }));
  // The local start is checked in two parts around the pid. In a fleet a local event names its
  // launcher too, while the remote events above carry no pid.
  EXPECT_TRUE(recentHas(R"("agent_id":"alpha","old_running":false,"new_running":true,"pid":)"));
  EXPECT_TRUE(recentHas(R"(,"launcher":"here"})"));
}

}  // namespace
}  // namespace api
