/*
 * Serves the management API over HTTP: agent listing and control, logs, metrics, memory and cache
 * wiping, MCP logins and two event streams. Run binds the port, registers the routes, takes a
 * first view of the agents and then serves until its context ends, while a poller compares later
 * views with the last one told. Most routes pass through a key check and then reach either the
 * unified launcher's controller or the process manager, and control requests may first be
 * forwarded to another launcher. Status changes go through the bus to the stream handlers, which
 * run until the shared context ends or the client leaves.
 */
#include "api/server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/dashboard.h"
#include "core/format.h"
#include "core/http_server.h"
#include "core/sqlite.h"
#include "core/task_group.h"
#include "shell/logger/log_files.h"
#include "shell/process/manager.h"

namespace api {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using shell::process::AgentStatus;

namespace {

constexpr const char* kStatusTopic = "status";
constexpr size_t kLogStreamStart = 51200;
// Connections served at once; more are answered 503.
constexpr size_t kMaxConnections = 128;

// JSON as the API writes it: HTML-sensitive characters escaped, a newline at the end.
std::string jsonText(const json& v) {
  // Invalid UTF-8, which log lines may hold, is replaced instead of making dump throw.
  std::string raw = v.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of U+2028 or U+2029, which
      // are E2 80 A8 and E2 80 A9.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

void writeJSON(httplib::Response& res, int status, const json& v) {
  res.status = status;
  res.set_content(jsonText(v), "application/json");
}

void writeError(httplib::Response& res, int status, const std::string& msg) {
  writeJSON(res, status, json{{"error", msg}});
}

json diffJSON(const StatusDiff& d) {
  json j{{"agent_id", d.agent_id}, {"old_running", d.old_running}, {"new_running", d.new_running}};
  if (d.pid != 0) j["pid"] = d.pid;
  if (!d.launcher.empty()) j["launcher"] = d.launcher;
  return j;
}

// An agent of another launcher in the listing: the fields a listing of that launcher would
// show that the fleet's registry knows, marked with its launcher.
json remoteAgentJSON(const RemoteAgent& a) {
  bool running = a.state == "running";
  return json{{"id", a.id},
              {"name", a.id},
              {"desc", a.description},
              {"enabled", true},
              {"running", running},
              {"state", a.state},
              {"instances", running ? 1 : 0},
              {"messages_24h", 0},
              {"launcher", a.launcher},
              {"host", a.host},
              {"remote", true},
              {"type", a.type},
              {"user_id", a.userID},
              {"capabilities", a.capabilities}};
}

json agentJSON(const AgentStatus& st, int64_t messages24h) {
  json j{{"id", st.ID},         {"name", st.Name},       {"version", st.Version},
         {"desc", st.Desc},     {"enabled", st.Enabled}, {"running", st.Running},
         {"state", st.State}};
  if (st.State == "failed") j["error"] = st.Error;
  if (st.PID != 0) j["pid"] = st.PID;
  j["instances"] = st.Instances;
  j["config_path"] = st.ConfigPath;
  j["uptime_seconds"] = st.UptimeSeconds;
  j["messages_24h"] = messages24h;
  return j;
}

// Whole seconds since t, cut towards zero, or nothing when t is not set. It uses the wall clock,
// so a clock that is set back can give a negative age.
std::optional<int64_t> ageSeconds(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *t)
      .count();
}

// Null stands for a value that does not exist: no successful sync yet, or an agent without
// encryption. That keeps it apart from a real 0, such as no undecryptable events.
json healthJSON(const AgentHealth& h) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"status", h.status},
              {"syncing", h.syncing},
              {"last_sync_ok", h.lastSyncOK ? json(core::FormatRFC3339(*h.lastSyncOK)) : json(nullptr)},
              {"last_sync_age_seconds", opt(ageSeconds(h.lastSyncOK))},
              {"sync_failures", h.syncFailures},
              {"sync_position_age_seconds", opt(ageSeconds(h.positionAdvanced))},
              {"last_sync_error", h.lastSyncError},
              {"messages_last_hour", h.messagesLastHour},
              {"errors_last_hour", h.errorsLastHour},
              {"last_model_error", h.lastModelError},
              {"undecryptable_events", h.encrypted ? json(h.undecryptable) : json(nullptr)},
              {"cross_signing", h.encrypted ? json(h.crossSigning) : json(nullptr)}};
}

// Label values of the Prometheus text format: backslash, quote and newline escaped.
std::string promLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The query value n as a positive count, or def.
int countParam(const httplib::Request& req, int def) {
  if (!req.has_param("n")) return def;
  std::string v = req.get_param_value("n");
  // Nine digits at most keeps the sum below within an int: 999999999 is under 2147483647. Longer
  // values, signs, other characters and a plain 0 all give the default.
  if (v.empty() || v.size() > 9) return def;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return def;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : def;
}

bool restartParam(const httplib::Request& req) {
  return req.has_param("restart") && req.get_param_value("restart") == "true";
}

// ---- messages of the last 24 hours, read-only on the agent's memory database ----

struct CountCache {
  // Guards entries, which maps an agent id to its count and the time it was counted.
  std::mutex mu;
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> entries;
};

// One cache for the whole process, built on first use; the language makes that first construction
// safe among threads.
CountCache& countCache() {
  static CountCache cache;
  return cache;
}

void dropCount(const std::string& id) {
  std::lock_guard lock(countCache().mu);
  countCache().entries.erase(id);
}

std::string memoryDBPath(const std::string& dataDir, const std::string& id) {
  return (fs::path(dataDir) / id / "data" / "memory.db").string();
}

// Answers from the cache while the entry is younger than 30 seconds. The lock is released during
// the query, so a slow database does not hold up the counts of other agents; two requests may then
// count the same agent at once, and the later result stays. A missing file or a failed query gives
// 0 and is not cached, so the next call tries again.
int64_t messages24h(const std::string& dataDir, const std::string& id) {
  auto& cache = countCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(id);
    if (it != cache.entries.end() &&
        std::chrono::steady_clock::now() - it->second.second < std::chrono::seconds(30)) {
      return it->second.first;
    }
  }
  std::string path = memoryDBPath(dataDir, id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  core::DatabaseOptions opts;
  // The agent may be writing to this database, so it is opened without creating it or switching
  // its journal mode, and a lock held by the writer is waited for at most one second.
  opts.read_only = true;
  opts.create = false;
  opts.wal = false;
  opts.busy_timeout_ms = 1000;
  opts.query_only = true;
  auto db = core::Database::Open(path, opts);
  if (!db) return 0;
  auto row = db->QueryRow(
      "SELECT COUNT(*) FROM messages WHERE agent_id=? AND created_at > "
      "datetime('now','-24 hours')",
      {id});
  (void)db->Close();
  if (!row) return 0;
  int64_t n = row->Int64(0);
  std::lock_guard lock(cache.mu);
  cache.entries[id] = {n, std::chrono::steady_clock::now()};
  return n;
}

// The bearer token of the first Authorization header; empty when there is none.
std::string bearerToken(const httplib::Request& req) {
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) return "";
  const std::string& v = it->second;
  // The size test asks for at least one character after the seven of "Bearer "; any other scheme,
  // or the word written in other case, gives an empty token.
  if (v.size() > 7 && v.compare(0, 7, "Bearer ") == 0) return v.substr(7);
  return "";
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Constant time in the contents; the length is not hidden (as with any key comparison).
  if (a.size() != b.size()) {
    // The volatile sink forces the loop to be carried out although its result is not used.
    volatile unsigned char sink = 0;
    for (unsigned char c : a) sink = sink | c;
    (void)sink;
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Set by the pre-routing handler and read by the request logger. One thread handles a request from
// start to end, so each thread needs only its own value.
thread_local std::chrono::steady_clock::time_point requestStart;

// Where the authorization server sends the operator's browser back: this API as the
// operator reached it (the Host header of an authenticated request). Empty when the header
// is not a plain host[:port].
std::string mcpCallbackURL(const httplib::Request& req, int boundPort) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = fmt::format("127.0.0.1:{}", boundPort);
  if (host.size() > 255) return "";
  // Only characters of a host name, an IPv4 address or a bracketed IPv6 address with a port may
  // pass. A slash, an at sign, a question mark or a blank would change the meaning of the URL
  // built below.
  for (char c : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
              c == '[' || c == ']';
    if (!ok) return "";
  }
  return "http://" + host + "/mcp/oauth/callback";
}

// The page the browser lands on after the authorization server: plain text, nothing loaded.
void writeLanding(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  // The text can contain error messages and names that came from elsewhere, so it is escaped
  // before it enters the page.
  res.set_content("<!doctype html><meta charset=\"utf-8\"><title>launcher</title><p>" + core::EscapeHTML(text) + "</p>",
                  "text/html; charset=utf-8");
}

}  // namespace

// The state behind Server and the code of its routes. The handlers run on several threads at once;
// the optional services and settings are read through self, so those must be in place before Run
// starts serving. The manager is a plain pointer that is not released here and must outlive the
// server.
struct Server::Impl {
  Server* self = nullptr;
  shell::process::Manager* mgr = nullptr;
  std::string apiKey;
  int port = 0;
  core::Logger logger;
  Bus bus{100};
  httplib::Server http;
  // Written by Run once the port is bound and read from handler threads and BoundPort; 0 until
  // then.
  std::atomic<int> boundPort{0};
  core::Context ctx = core::Context::Background();  // ends when Run is asked to stop

  // statusAll: the unified view when a unified launcher runs, else separate processes.
  core::Result<std::vector<AgentStatus>> statusAll() {
    if (mgr->IsUnifiedRunning()) return mgr->StatusAllUnified();
    return mgr->StatusAll();
  }
  // Decides between two ways of control: calls to the controller when a unified launcher runs and
  // a controller is set here, and separate processes through the manager otherwise.
  bool unifiedPath() { return mgr->IsUnifiedRunning() && self->controller != nullptr; }
  std::string ownLauncher() { return self->fleet ? self->fleet->LauncherID() : ""; }
  // The agent of another launcher that an id names: one this launcher neither lists nor runs.
  std::optional<RemoteAgent> remoteAgent(const std::string& id) {
    // Local knowledge wins: an id that runs here or is listed here is never taken as remote, even
    // when the registry shows the same id under another launcher. The cheap tests come first,
    // before the full listing.
    if (!self->fleet || !unifiedPath() || mgr->IsUnifiedAgentRunning(id)) return std::nullopt;
    if (auto all = statusAll()) {
      for (const auto& st : *all) {
        if (st.ID == id) return std::nullopt;
      }
    }
    for (auto& a : self->fleet->Others()) {
      if (a.id == id) return std::move(a);
    }
    return std::nullopt;
  }
  // Start, stop or restart of another launcher's agent: asks that launcher and writes its
  // answer. False when id is not another launcher's.
  bool forward(const std::string& action, const std::string& id, httplib::Response& res) {
    auto remote = remoteAgent(id);
    // False leaves the response untouched, so the caller can go on with its own agent. Once the
    // agent is known to be remote the result is true even on failure, because the answer has then
    // been written.
    if (!remote) return false;
    auto answer = self->fleet->Forward(remote->launcher, action, id);
    if (!answer) {
      // A launcher that did not answer in time gives 504; other failures to reach it give 503.
      int status = answer.error().Is(core::ErrorKind::DeadlineExceeded) ? 504 : 503;
      logger.Warn("agent control not forwarded", {{"id", id}, {"action", action},
                                                   {"launcher", remote->launcher},
                                                   {"err", answer.error()}});
      writeError(res, status, fmt::format("{} (launcher {}): {}", action,
                                          core::Quote(remote->launcher), answer.error().Message()));
      return true;
    }
    logger.Info("agent control forwarded", {{"id", id}, {"action", action},
                                            {"launcher", remote->launcher},
                                            {"status", answer->status}});
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
    return true;
  }
  // Agents inside this launcher write no run/<id>.log: their output is their daily log.
  bool dailyLogs() {
    return unifiedPath() && !self->logDir.empty() && self->logDir != "stdout";
  }
  // The last n lines of the agent's output.
  core::Result<std::vector<std::string>> outputTail(const std::string& id, int n) {
    if (dailyLogs()) {
      return shell::logger::TailLogs(self->logDir, id, std::chrono::system_clock::now(),
                                     static_cast<size_t>(n));
    }
    return mgr->LogTail(id, n);
  }

  // Known agent ids only: every route that touches files is confined to them.
  std::optional<AgentStatus> findAgent(const std::string& id, httplib::Response& res) {
    // Looks the id up in a fresh listing and compares whole ids. When it returns nothing it has
    // already written the answer, 500 for a failed scan or 404 for an unknown id, so callers only
    // return.
    auto all = statusAll();
    if (!all) {
      writeError(res, 500, fmt::format("scan: {}", all.error().what()));
      return std::nullopt;
    }
    for (const auto& st : *all) {
      if (st.ID == id) return st;
    }
    writeError(res, 404, "agent not found");
    return std::nullopt;
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Wraps a handler so that it runs only when the bearer token equals the API key; otherwise the
  // answer is 401 and the handler is not called. The wrapper keeps a pointer to this object, which
  // must live as long as the routes.
  Handler authed(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      if (!sameSecret(bearerToken(req), apiKey)) {
        writeError(res, 401, "unauthorized");
        return;
      }
      core::ConnectionLimit::HandlingRequest();  // no time limit for a handler (streams)
      h(req, res);
    };
  }

  void routes();
  void handleList(const httplib::Request&, httplib::Response&);
  void handleDetail(const httplib::Request&, httplib::Response&);
  void handleStart(const httplib::Request&, httplib::Response&);
  // The control routes of an agent of this launcher.
  void start(const std::string& id, httplib::Response&);
  void stop(const std::string& id, httplib::Response&);
  void restart(const std::string& id, httplib::Response&);
  // Starts id's separate process; on failure writes the answer (404, 409 prefixed with what,
  // 500) and returns false.
  bool startSeparate(const std::string& id, std::string_view what, httplib::Response& res);
  void handleStop(const httplib::Request&, httplib::Response&);
  void handleRestart(const httplib::Request&, httplib::Response&);
  void handleLogs(const httplib::Request&, httplib::Response&);
  void handleClearMemory(const httplib::Request&, httplib::Response&);
  void handleDeleteCache(const httplib::Request&, httplib::Response&);
  void handleStatusStream(const httplib::Request&, httplib::Response&);
  void handleMetrics(httplib::Response&);
  void handleLogStream(const httplib::Request&, httplib::Response&);
  // The agent of a login route, when logins are offered; otherwise writes the answer.
  std::optional<AgentStatus> loginAgent(const httplib::Request& req, httplib::Response& res) {
    if (!self->mcpLogins) {
      writeError(res, 404, "mcp login not available");
      return std::nullopt;
    }
    return findAgent(req.matches[1], res);
  }
  void handleMCPLogin(const httplib::Request&, httplib::Response&);
  void handleMCPLoginState(const httplib::Request&, httplib::Response&);
  void handleMCPCallback(const httplib::Request&, httplib::Response&);
  // The running state of every agent as the status stream last told it; the poller and the
  // process manager's start and stop notices both go through noteStatus, so a change is
  // published once whichever sees it first.
  std::mutex statusMu;
  // (launcher, agent id) -> running; the launcher is empty outside a fleet.
  std::map<std::pair<std::string, std::string>, bool> told;
  void noteStatus(const std::string& id, bool running, int pid, const std::string& launcher);
  // Every agent the stream tells of: this launcher's, then the other launchers' ones.
  std::optional<std::vector<StatusDiff>> fleetStatus();
  void rememberStatus();
  void pollStatus(const core::Context& ctx);
  void stopForWipe(const std::string& id, const char* what, bool& wasRunning, bool& failed,
                   httplib::Response& res);
  void restartAfterWipe(const std::string& id, bool restart, bool wasRunning);
};

// Registers every route. The local get and post helpers add the key check, while calls made
// directly on http are open to requests without a key, so a new route that needs the key has to
// use the helpers. The captured group of a pattern is the agent id, which cannot contain a slash,
// so the pattern for one agent does not also match its subpaths.
void Server::Impl::routes() {
  auto get = [this](const std::string& pattern, Handler h) { http.Get(pattern, authed(h)); };
  auto post = [this](const std::string& pattern, Handler h) { http.Post(pattern, authed(h)); };
  using R = const httplib::Request;
  using W = httplib::Response;

  http.Get("/health", [](R&, W& res) {
    writeJSON(res, 200,
              json{{"status", "ok"}, {"time", core::FormatRFC3339(std::chrono::system_clock::now())}});
  });
  // The dashboard: static files, no key needed to load them (the page asks for it).
  for (const auto& f : DashboardFiles()) {
    // index.html is served at the root, and app.js, for example, at /dashboard/app.js.
    std::string path = f.name == "index.html" ? "/" : "/dashboard/" + f.name;
    std::string type = f.name.ends_with(".html") ? "text/html; charset=utf-8"
                       : f.name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                 : "text/css; charset=utf-8";
    // The handler keeps a pointer instead of a copy of the text, which relies on DashboardFiles
    // returning a reference to a list that stays alive and unchanged.
    const std::string* content = &f.content;
    http.Get(path, [content, type](R&, W& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; style-src 'self'; script-src 'self'; "
                     "connect-src 'self'; frame-ancestors 'none'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(*content, type);
    });
  }
  get("/agents", [this](R& q, W& w) { handleList(q, w); });
  get(R"(/agents/([^/]+))", [this](R& q, W& w) { handleDetail(q, w); });
  post(R"(/agents/([^/]+)/start)", [this](R& q, W& w) { handleStart(q, w); });
  post(R"(/agents/([^/]+)/stop)", [this](R& q, W& w) { handleStop(q, w); });
  post(R"(/agents/([^/]+)/restart)", [this](R& q, W& w) { handleRestart(q, w); });
  get(R"(/agents/([^/]+)/logs)", [this](R& q, W& w) { handleLogs(q, w); });
  post(R"(/agents/([^/]+)/clear_memory)", [this](R& q, W& w) { handleClearMemory(q, w); });
  post(R"(/agents/([^/]+)/delete_cache)", [this](R& q, W& w) { handleDeleteCache(q, w); });
  get(R"(/agents/([^/]+)/health)", [this](R& q, W& w) {
    auto st = findAgent(q.matches[1], w);
    if (!st) return;
    // Tested after the lookup, so an unknown agent gets "agent not found" whether or not health
    // data is offered.
    if (!self->health) {
      writeError(w, 404, "health not available");
      return;
    }
    json body{{"id", st->ID}};
    json fields = healthJSON(self->health->Health(st->ID));
    // Puts the health fields beside the id at the top level instead of in a nested object.
    for (auto& [k, v] : fields.items()) body[k] = v;
    writeJSON(w, 200, body);
  });
  post(R"(/agents/([^/]+)/mcp/([^/]+)/login)", [this](R& q, W& w) { handleMCPLogin(q, w); });
  get(R"(/agents/([^/]+)/mcp/([^/]+)/login)", [this](R& q, W& w) { handleMCPLoginState(q, w); });
  // No key: the browser comes back from the authorization server. The state it carries
  // names a login an operator began with the key.
  http.Get("/mcp/oauth/callback", [this](R& q, W& w) { handleMCPCallback(q, w); });
  get("/metrics", [this](R&, W& w) { handleMetrics(w); });
  get("/sse/status", [this](R& q, W& w) { handleStatusStream(q, w); });
  get(R"(/sse/agents/([^/]+)/logs)", [this](R& q, W& w) { handleLogStream(q, w); });
  get("/status/recent", [this](R& q, W& w) {
    json list = json::array();
    for (const auto& d : bus.Recent(kStatusTopic, countParam(q, 100))) list.push_back(diffJSON(d));
    writeJSON(w, 200, list);
  });

  // A known path asked with another method: 405, as a method-aware router answers.
  struct Known {
    // Each entry has one permitted method: GET when the flag is true, POST otherwise. The table is
    // kept by hand, so a route added above gets its 405 answers only when it is entered here too.
    std::string pattern;
    bool get;
  };
  const std::vector<Known> known = {
      {"/health", true},
      {"/agents", true},
      {R"(/agents/([^/]+))", true},
      {R"(/agents/([^/]+)/(start|stop|restart|clear_memory|delete_cache))", false},
      {R"(/agents/([^/]+)/logs)", true},
      {R"(/agents/([^/]+)/health)", true},
      {"/mcp/oauth/callback", true},
      {"/metrics", true},
      {"/sse/status", true},
      {R"(/sse/agents/([^/]+)/logs)", true},
      {"/status/recent", true},
  };
  auto notAllowed = [](const std::string& allow) {
    return [allow](R&, W& res) {
      res.status = 405;
      res.set_header("Allow", allow);
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    };
  };
  // Registers the refusal for the methods an entry does not permit. These handlers are not wrapped
  // in the key check, so the 405 comes without a key. HEAD is named beside GET because the library
  // answers HEAD through the GET handlers.
  for (const auto& k : known) {
    auto h = notAllowed(k.get ? "GET, HEAD" : "POST");
    if (k.get) {
      http.Post(k.pattern, h);
    } else {
      http.Get(k.pattern, h);
    }
    http.Put(k.pattern, h);
    http.Delete(k.pattern, h);
    http.Patch(k.pattern, h);
  }
}

// Lists this launcher's agents first, with counts, health and waiting logins where those are
// available, then the agents the fleet knows from other launchers. Nothing is asked of the other
// launchers here; their entries come from the registry alone.
void Server::Impl::handleList(const httplib::Request&, httplib::Response& res) {
  auto all = statusAll();
  if (!all) {
    writeError(res, 500, fmt::format("scan: {}", all.error().what()));
    return;
  }
  json list = json::array();
  for (const auto& st : *all) {
    // Each agent's count may need its own database query, which the cache behind messages24h
    // limits to about one per agent in 30 seconds.
    int64_t n = self->dataDir.empty() ? 0 : messages24h(self->dataDir, st.ID);
    json item = agentJSON(st, n);
    if (self->fleet) item["launcher"] = ownLauncher();
    if (self->health) item["health"] = healthJSON(self->health->Health(st.ID));
    if (self->mcpLogins) {
      if (auto waiting = self->mcpLogins->Awaiting(st.ID); !waiting.empty()) item["mcp_login"] = waiting;
    }
    list.push_back(std::move(item));
  }
  if (self->fleet) {
    for (const auto& a : self->fleet->Others()) list.push_back(remoteAgentJSON(a));
  }
  writeJSON(res, 200, list);
}

// Writes the Prometheus text format for the agents of this launcher; those of other launchers are
// left out. For an agent a1 that runs, the first family gives the line
// launcher_agent_up{agent="a1"} 1.
void Server::Impl::handleMetrics(httplib::Response& res) {
  auto all = statusAll();
  if (!all) {
    writeError(res, 500, fmt::format("scan: {}", all.error().what()));
    return;
  }
  struct Family {
    const char* name;
    const char* help;
    const char* type;
    // Takes the number out of one agent's row; a new metric needs only one more entry in the table
    // below.
    std::function<int64_t(const AgentStatus&, const AgentHealth&, const AgentCounters&)> value;
  };
  const std::vector<Family> families = {
      {"launcher_agent_up", "Whether the agent runs (1) or not (0).", "gauge",
       [](auto& st, auto&, auto&) { return st.Running ? 1 : 0; }},
      {"launcher_agent_messages_today", "Messages and commands handled since 00:00 UTC.",
       "gauge", [](auto&, auto&, auto& c) { return c.messages; }},
      {"launcher_agent_model_calls_today", "Model calls answered since 00:00 UTC.", "gauge",
       [](auto&, auto&, auto& c) { return c.modelCalls; }},
      {"launcher_agent_tokens_today", "Model tokens used since 00:00 UTC.", "gauge",
       [](auto&, auto&, auto& c) { return c.tokens; }},
      {"launcher_agent_tool_calls_today", "Tool calls since 00:00 UTC.", "gauge",
       [](auto&, auto&, auto& c) { return c.toolCalls; }},
      {"launcher_agent_errors_today", "Error records logged since 00:00 UTC.", "gauge",
       [](auto&, auto&, auto& c) { return c.errors; }},
      {"launcher_agent_sync_failures", "Consecutive failed Matrix syncs.", "gauge",
       [](auto&, auto& h, auto&) { return static_cast<int64_t>(h.syncFailures); }},
  };
  // Health and counters are fetched once per agent and kept, so all families describe the same
  // moment. The loops below then go family by family, because the format wants all samples of a
  // metric together under its HELP and TYPE lines.
  std::vector<std::tuple<AgentStatus, AgentHealth, AgentCounters>> rows;
  for (const auto& st : *all) {
    AgentHealth h;
    AgentCounters c;
    // Without a health source the rows keep default values, and the up metric still comes from the
    // agent's status.
    if (self->health) {
      h = self->health->Health(st.ID);
      c = self->health->Counters(st.ID);
    }
    rows.emplace_back(st, h, c);
  }
  std::string out;
  for (const auto& f : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    for (const auto& [st, h, c] : rows) {
      out += fmt::format("{}{{agent=\"{}\"}} {}\n", f.name, promLabel(st.ID), f.value(st, h, c));
    }
  }
  res.status = 200;
  res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

// One agent with the tail of its output. No messages are counted for this answer, so messages_24h
// is 0, and output that cannot be read gives null logs while the rest is still answered;
// handleLogs answers 404 in that case.
void Server::Impl::handleDetail(const httplib::Request& req, httplib::Response& res) {
  auto st = findAgent(req.matches[1], res);
  if (!st) return;
  json body = agentJSON(*st, 0);
  auto lines = outputTail(st->ID, countParam(req, 200));
  body["logs"] = lines ? json(*lines) : json(nullptr);
  writeJSON(res, 200, body);
}

void Server::Impl::handleStart(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  // Another launcher's agent is handled by forward, which has then written the answer; only
  // otherwise does the action happen here.
  if (!forward("start", id, res)) start(id, res);
}

// Starts an agent of this launcher, inside it on the unified path or as a separate process.
// Server::Control calls this directly, past forward, so an action asked for that way is carried
// out here and not passed on to a further launcher.
void Server::Impl::start(const std::string& id, httplib::Response& res) {
  if (unifiedPath()) {
    if (!findAgent(id, res)) return;
    if (auto st = self->controller->StartUnifiedAgent(id); !st) {
      writeError(res, 409, fmt::format("start (unified): {}", st.error().what()));
      return;
    }
    logger.Info("agent started via api (unified)", {{"id", id}});
    writeJSON(res, 200, json{{"status", "started"}, {"mode", "unified"}, {"id", id}});
    return;
  }
  if (!startSeparate(id, "start", res)) return;
  logger.Info("agent started via api", {{"id", id}});
  writeJSON(res, 200, json{{"status", "started"}, {"id", id}});
}

bool Server::Impl::startSeparate(const std::string& id, std::string_view what,
                                 httplib::Response& res) {
  // The scan includes agents whose configuration did not load, so such an agent is answered with
  // 409 and the reason instead of 404.
  auto agents = mgr->ScanWithFailures();
  if (!agents) {
    writeError(res, 500, fmt::format("scan: {}", agents.error().what()));
    return false;
  }
  for (const auto& info : *agents) {
    if (info.ID != id) continue;
    if (!info.LoadError.empty()) {
      writeError(res, 409, fmt::format("{}: {}", what, info.LoadError));
      return false;
    }
    if (auto st = mgr->Start(info); !st) {
      writeError(res, 409, fmt::format("{}: {}", what, st.error().what()));
      return false;
    }
    return true;
  }
  writeError(res, 404, "agent not found");
  return false;
}

void Server::Impl::handleStop(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  if (!forward("stop", id, res)) stop(id, res);
}

// Does not look the id up first: whatever the controller or the manager reports as an error, for
// an unknown id as well, becomes a 409.
void Server::Impl::stop(const std::string& id, httplib::Response& res) {
  if (unifiedPath()) {
    if (auto st = self->controller->StopUnifiedAgent(id); !st) {
      writeError(res, 409, fmt::format("stop (unified): {}", st.error().what()));
      return;
    }
    logger.Info("agent stopped via api (unified)", {{"id", id}});
    writeJSON(res, 200, json{{"status", "stopped"}, {"mode", "unified"}, {"id", id}});
    return;
  }
  if (auto st = mgr->Stop(id); !st) {
    writeError(res, 409, fmt::format("stop: {}", st.error().what()));
    return;
  }
  logger.Info("agent stopped via api", {{"id", id}});
  writeJSON(res, 200, json{{"status", "stopped"}, {"id", id}});
}

void Server::Impl::handleRestart(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  if (!forward("restart", id, res)) restart(id, res);
}

// Stops and then starts the agent. The result of the stop is ignored on both paths, so an agent
// that is not running can be restarted as well; only a failed start is reported.
void Server::Impl::restart(const std::string& id, httplib::Response& res) {
  if (unifiedPath()) {
    (void)self->controller->StopUnifiedAgent(id);
    // A fixed pause between stop and start; it ends early when the server is asked to stop.
    ctx.Sleep(std::chrono::milliseconds(500));
    if (auto st = self->controller->StartUnifiedAgent(id); !st) {
      writeError(res, 409, fmt::format("restart/start (unified): {}", st.error().what()));
      return;
    }
    logger.Info("agent restarted via api (unified)", {{"id", id}});
    writeJSON(res, 200, json{{"status", "restarted"}, {"mode", "unified"}, {"id", id}});
    return;
  }
  (void)mgr->Stop(id);
  // Gives the old process up to three seconds to go away, looking every 200 ms. The start is tried
  // in any case, and if it is refused because the old one remains, the caller gets the manager's
  // error as a 409.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (mgr->resolveRunningPID(id) > 0 && std::chrono::steady_clock::now() < until) {
    if (!ctx.Sleep(std::chrono::milliseconds(200))) break;
  }
  if (!startSeparate(id, "restart/start", res)) return;
  logger.Info("agent restarted via api", {{"id", id}});
  writeJSON(res, 200, json{{"status", "restarted"}, {"id", id}});
}

void Server::Impl::handleLogs(const httplib::Request& req, httplib::Response& res) {
  auto st = findAgent(req.matches[1], res);
  if (!st) return;
  auto lines = outputTail(st->ID, countParam(req, 200));
  if (!lines) {
    writeError(res, 404, fmt::format("logs: {}", lines.error().what()));
    return;
  }
  writeJSON(res, 200, json{{"id", st->ID}, {"lines", *lines}, {"count", lines->size()}});
}

// Stops an agent that runs inside this launcher before its files are touched. wasRunning tells the
// caller to start it again later; failed means the 409 is already written and the wipe must not go
// on. Off the unified path both stay false and nothing is stopped.
void Server::Impl::stopForWipe(const std::string& id, const char* what, bool& wasRunning,
                               bool& failed, httplib::Response& res) {
  wasRunning = false;
  failed = false;
  if (!unifiedPath()) return;
  wasRunning = mgr->IsUnifiedAgentRunning(id);
  if (!wasRunning) return;
  if (auto st = self->controller->StopUnifiedAgent(id); !st) {
    writeError(res, 409, fmt::format("{}/stop: {}", what, st.error().what()));
    failed = true;
    return;
  }
  // A short wait after the stop, before the caller works on the agent's files.
  ctx.Sleep(std::chrono::milliseconds(300));
}

// Starts the agent again when it ran before, or when the request carried restart=true, which also
// starts one that was stopped. The result is ignored: the wipe is done by then, and the answer
// reports only the wipe.
void Server::Impl::restartAfterWipe(const std::string& id, bool restart, bool wasRunning) {
  if ((restart || wasRunning) && mgr->IsUnifiedRunning() && self->controller) {
    (void)self->controller->StartUnifiedAgent(id);
  }
}

// Deletes the agent's messages and facts from its database, with the agent stopped meanwhile if it
// runs inside this launcher. The file itself stays. An agent that has no database yet is no error:
// both counts are then 0.
void Server::Impl::handleClearMemory(const httplib::Request& req, httplib::Response& res) {
  auto agent = findAgent(req.matches[1], res);
  if (!agent) return;
  const std::string id = agent->ID;
  bool wasRunning = false, failed = false;
  stopForWipe(id, "clear_memory", wasRunning, failed, res);
  if (failed) return;
  if (self->dataDir.empty()) {
    writeError(res, 500, "data_dir not configured on server");
    return;
  }
  int64_t messages = 0, facts = 0;
  std::string path = memoryDBPath(self->dataDir, id);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    core::DatabaseOptions opts;
    // Clearing must not leave a new, empty database behind if the file vanishes after the test
    // above.
    opts.create = false;
    auto db = core::Database::Open(path, opts);
    if (!db) {
      writeError(res, 500, fmt::format("open memory.db: {}", db.error().what()));
      return;
    }
    auto m = db->Execute("DELETE FROM messages WHERE agent_id=?", {id});
    if (!m) {
      writeError(res, 500, fmt::format("delete messages: {}", m.error().what()));
      return;
    }
    auto f = db->Execute("DELETE FROM facts WHERE agent_id=?", {id});
    if (!f) {
      writeError(res, 500, fmt::format("delete facts: {}", f.error().what()));
      return;
    }
    messages = m->changes;
    facts = f->changes;
    // Without this the listing could show the old message count for up to 30 seconds.
    dropCount(id);
    logger.Info("agent memory cleared via api",
                {{"id", id}, {"messages_deleted", messages}, {"facts_deleted", facts}});
    (void)db->Close();
  }
  restartAfterWipe(id, restartParam(req), wasRunning);
  writeJSON(res, 200,
            json{{"status", "cleared"}, {"messages_deleted", messages}, {"facts_deleted", facts}});
}

// Removes the crypto directory as a whole but only the contents of the cache directory, which
// itself stays. A failure on crypto ends the request with 500, while a cache entry that cannot be
// removed is left out of the answer's list.
void Server::Impl::handleDeleteCache(const httplib::Request& req, httplib::Response& res) {
  auto agent = findAgent(req.matches[1], res);
  if (!agent) return;
  const std::string id = agent->ID;
  bool wasRunning = false, failed = false;
  stopForWipe(id, "delete_cache", wasRunning, failed, res);
  if (failed) return;
  if (self->dataDir.empty()) {
    writeError(res, 500, "data_dir not configured on server");
    return;
  }
  fs::path base = fs::path(self->dataDir) / id / "data";
  std::vector<std::string> removed;
  std::error_code ec;
  fs::path crypto = base / "crypto";
  // symlink_status looks at the entry itself and not at what a link points to, so a broken link is
  // found and removed too. remove_all deletes a link without following it.
  if (fs::exists(fs::symlink_status(crypto, ec))) {
    fs::remove_all(crypto, ec);
    if (ec) {
      writeError(res, 500, fmt::format("remove crypto: {}", ec.message()));
      return;
    }
    removed.push_back(crypto.string());
  }
  fs::path cache = base / "cache";
  // A cache that is a symbolic link does not count as a directory here, so the contents of its
  // target are left alone.
  if (fs::is_directory(fs::symlink_status(cache, ec))) {
    for (const auto& e : fs::directory_iterator(cache, ec)) {
      // Each entry has its own error code, so one that cannot be removed does not end the walk
      // over the others.
      std::error_code rec;
      fs::remove_all(e.path(), rec);
      if (!rec) removed.push_back(e.path().string());
    }
  }
  logger.Info("agent cache deleted via api",
              {{"id", id}, {"paths", static_cast<int64_t>(removed.size())}});
  restartAfterWipe(id, restartParam(req), wasRunning);
  writeJSON(res, 200,
            json{{"status", "cleared"},
                 {"paths_deleted", removed.empty() ? json(nullptr) : json(removed)}});
}

namespace {
void sseHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  // Asks a proxy such as nginx to pass each frame on at once instead of collecting them.
  res.set_header("X-Accel-Buffering", "no");
}
// False means the client can no longer be written to; the stream handlers then return false to the
// library, which ends the connection.
bool writeFrame(httplib::DataSink& sink, const std::string& frame) {
  return sink.write(frame.data(), frame.size());
}
}  // namespace

// Sends each status change as a server-sent event. The subscription is made before the response
// starts, so changes that happen in between wait in the queue, and the release callback at the end
// gives it back however the stream finishes. The provider runs after this method has returned, so
// it captures copies and the shared queue, no references to locals.
void Server::Impl::handleStatusStream(const httplib::Request&, httplib::Response& res) {
  sseHeaders(res);
  auto q = bus.Subscribe(kStatusTopic);
  core::Context serverCtx = ctx;
  auto ping = self->pingInterval;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, q, serverCtx, ping](size_t, httplib::DataSink& sink) {
        // A comment frame, which clients ignore; sent at once, it lets the client see that the
        // stream is open before any event occurs.
        if (!writeFrame(sink, ": ping\n\n")) return false;
        auto nextPing = std::chrono::steady_clock::now() + ping;
        while (!serverCtx.IsDone()) {
          // Waiting for an event lasts at most until the next ping is due. With an interval of 15
          // seconds and an event after 5, the next wait is 10 seconds, so frequent events do not
          // put off the pings.
          auto wait = nextPing - std::chrono::steady_clock::now();
          if (wait <= std::chrono::milliseconds(0)) {
            if (!writeFrame(sink, ": ping\n\n")) return false;
            nextPing = std::chrono::steady_clock::now() + ping;
            continue;
          }
          auto [c, cancel] = core::WithTimeout(
              serverCtx, std::chrono::duration_cast<core::Duration>(wait));
          auto ev = q->Recv(c);
          cancel();
          if (ev) {
            std::string data = jsonText(diffJSON(*ev));
            // jsonText ends with a newline; left in place it would give the frame one line end too
            // many.
            data.pop_back();  // the frame ends with its own blank line
            if (!writeFrame(sink, "event: status\ndata: " + data + "\n\n")) return false;
          } else if (q->Closed()) {
            break;
          }
        }
        sink.done();
        return true;
      },
      [this, q](bool) { bus.Unsubscribe(kStatusTopic, q); });
}

namespace {

// Follows an agent's output: first the complete lines of the last 51,200 bytes of the file
// written now, then what is appended to it, and on to the next file once the writer moved
// there (a new UTC day, a size rotation) after what the old one still held.
class LogFollower {
 public:
  // current names the file written now, if any.
  explicit LogFollower(std::function<std::optional<std::string>()> current)
      : current_(std::move(current)) {}

  // Opens the file written now; false while there is none.
  bool Open() {
    auto path = current_();
    if (!path || !open(*path)) return false;
    in_.seekg(0, std::ios::end);
    std::streamoff size = in_.tellg();
    // For a file of 60,000 bytes reading starts at byte 8,800. That is probably inside a line, so
    // everything up to the first newline is dropped; a shorter file is read whole from the start.
    if (size > static_cast<std::streamoff>(kLogStreamStart)) {
      in_.seekg(size - static_cast<std::streamoff>(kLogStreamStart));
      skipPartial_ = true;
    } else {
      in_.seekg(0);
    }
    return true;
  }

  // Appends what was written since the last call to out.
  void Read(std::string& out) {
    // The change of file is looked at only when the current one has nothing new, so a busy file is
    // followed to its end first.
    if (drain(out)) return;
    // Nothing new here: has the writer moved to another file? It only does so after its
    // last write to this one, so what this one holds now is all it will ever hold.
    auto next = current_();
    if (!next || *next == path_) return;
    // A second read of the old file: the writer may have added lines between the read above and
    // the moment the new name was seen. Leaving it out could lose the last lines before a change
    // of file.
    drain(out);
    if (open(*next)) drain(out);
  }

 private:
  bool open(const std::string& path) {
    in_.close();
    in_.clear();
    in_.open(path, std::ios::binary);
    if (!in_) return false;
    // Set only on success. If the new file cannot be opened yet, the name still differs at the
    // next Read and the opening is tried again.
    path_ = path;
    return true;
  }

  // Reads to the end of the file; whether anything came.
  bool drain(std::string& out) {
    bool any = false;
    char buf[8192];
    for (;;) {
      // Reaching the end sets the stream's eof and fail flags, and it would refuse every later
      // read; clearing them lets the same stream pick up what has been appended since.
      in_.clear();
      in_.read(buf, sizeof buf);
      std::streamsize got = in_.gcount();
      if (got <= 0) break;
      // Counts bytes that are then skipped as well, because they still show that the file had
      // something new.
      any = true;
      std::string_view piece(buf, static_cast<size_t>(got));
      if (skipPartial_) {
        auto nl = piece.find('\n');
        if (nl == std::string_view::npos) continue;
        piece.remove_prefix(nl + 1);
        skipPartial_ = false;
      }
      out.append(piece);
    }
    in_.clear();
    return any;
  }

  std::function<std::optional<std::string>()> current_;
  std::ifstream in_;
  std::string path_;
  // True while the start of the first line, cut off by the jump in Open, is still being thrown
  // away; it can last over several reads when that line is long.
  bool skipPartial_ = false;
};

}  // namespace

// Streams an agent's output as server-sent events. The lookup uses the scan with failures, so the
// output of an agent whose configuration does not load can be followed too. An agent without a log
// file yet is no error: the stream stays open with pings until the file appears.
void Server::Impl::handleLogStream(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  // Only agents that discovery knows: an id is never a way to reach another file.
  auto all = mgr->ScanWithFailures();
  bool found = false;
  if (all) {
    // Compares whole ids and stays true once one has matched.
    for (const auto& a : *all) found = found || a.ID == id;
  }
  // The launcher's own log goes by its log name, "launcher", unless an agent has that id.
  bool hasLogDir = !self->logDir.empty() && self->logDir != "stdout";
  bool ownLog = !found && hasLogDir && id == "launcher";
  if (!found && !ownLog) {
    writeError(res, 404, "agent not found");
    return;
  }
  sseHeaders(res);
  std::function<std::optional<std::string>()> current;
  if (ownLog || dailyLogs()) {
    // The file name is worked out anew at each call, which is how the follower notices that the
    // writer has gone on to another file.
    current = [logDir = self->logDir, id] { return shell::logger::CurrentLogFile(logDir, id); };
  } else {
    // A separate process has one fixed log path, so for it the follower never changes files.
    current = [path = mgr->LogPath(id)]() -> std::optional<std::string> { return path; };
  }
  core::Context serverCtx = ctx;
  auto ping = self->pingInterval;
  res.set_chunked_content_provider(
      "text/event-stream",
      [follower = std::make_shared<LogFollower>(std::move(current)), serverCtx, ping](
          size_t, httplib::DataSink& sink) {
        if (!writeFrame(sink, ": ping\n\n")) return false;
        auto nextPing = std::chrono::steady_clock::now() + ping;
        // Sends a ping when its time has come; false only when that write failed. Both loops below
        // call it at every turn, and log frames do not put off the next ping.
        auto pingDue = [&]() -> bool {
          if (std::chrono::steady_clock::now() < nextPing) return true;
          nextPing = std::chrono::steady_clock::now() + ping;
          return writeFrame(sink, ": ping\n\n");
        };
        bool opened = false;
        while (!serverCtx.IsDone()) {
          if ((opened = follower->Open())) break;
          if (!pingDue()) return false;
          if (!serverCtx.Sleep(std::chrono::milliseconds(500))) break;
        }
        // The server was asked to stop before a file appeared, so the stream is closed in the
        // regular way.
        if (!opened) {
          sink.done();
          return true;
        }
        std::string pending;
        while (!serverCtx.IsDone()) {
          follower->Read(pending);
          // Each line goes out with its newline; a last piece without one goes out as is.
          size_t pos = 0;
          // One frame per line: "a", a newline and "b" give two frames, the second without a
          // newline of its own. If the rest of that line is written later, it arrives as a further
          // frame.
          while (pos < pending.size()) {
            auto nl = pending.find('\n', pos);
            size_t end = nl == std::string::npos ? pending.size() : nl + 1;
            std::string frame = "event: log\ndata: " + pending.substr(pos, end - pos) + "\n\n";
            pos = end;
            if (!writeFrame(sink, frame)) return false;
          }
          pending.clear();
          if (!pingDue()) return false;
          if (!serverCtx.Sleep(std::chrono::milliseconds(200))) break;
        }
        sink.done();
        return true;
      });
}

// Publishes a change only when it differs from what was last told for this launcher and agent. The
// lock is held from the comparison to the update, so when the poller and the manager's notice
// report the same start, one event goes out. An agent not told of before is published with
// old_running false, even when it is stopped.
void Server::Impl::noteStatus(const std::string& id, bool running, int pid,
                              const std::string& launcher) {
  std::lock_guard lock(statusMu);
  auto key = std::make_pair(launcher, id);
  auto it = told.find(key);
  if (it != told.end() && it->second == running) return;
  bus.Publish(kStatusTopic, StatusDiff{id, it == told.end() ? false : it->second, running,
                                       running ? pid : 0, launcher});
  told[key] = running;
}

// Borrows StatusDiff to carry a plain view: new_running holds the current state, and old_running
// is always false and means nothing here. A failed scan gives nothing rather than a short list, so
// that callers do not take the missing agents as gone.
std::optional<std::vector<StatusDiff>> Server::Impl::fleetStatus() {
  auto all = statusAll();
  if (!all) return std::nullopt;
  std::vector<StatusDiff> out;
  std::string own = ownLauncher();
  for (const auto& st : *all) out.push_back({st.ID, false, st.Running, st.PID, own});
  if (self->fleet) {
    for (const auto& a : self->fleet->Others()) {
      out.push_back({a.id, false, a.state == "running", 0, a.launcher});
    }
  }
  return out;
}

// Records the first view without publishing it, so agents that already run when the server starts
// cause no events.
void Server::Impl::rememberStatus() {
  auto all = fleetStatus();
  if (!all) return;
  std::lock_guard lock(statusMu);
  for (const auto& st : *all) told[{st.launcher, st.agent_id}] = st.new_running;
}

// Compares the world with the told state once per interval until the context ends, when Sleep
// returns false. It finds what no notice reports, such as separate processes, other launchers'
// agents and agents that have disappeared.
void Server::Impl::pollStatus(const core::Context& pollCtx) {
  while (pollCtx.Sleep(self->pollInterval)) {
    auto all = fleetStatus();
    // Going on with a failed view would report every running agent as stopped.
    if (!all) continue;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& st : *all) {
      seen.insert({st.launcher, st.agent_id});
      noteStatus(st.agent_id, st.new_running, st.pid, st.launcher);
    }
    std::string own = ownLauncher();
    // Taken only after the loop above, because noteStatus locks the same mutex and it is not
    // recursive.
    std::lock_guard lock(statusMu);
    for (auto it = told.begin(); it != told.end();) {
      const auto& [launcher, id] = it->first;
      // An agent inside this launcher whose file is elsewhere is not listed, but it runs.
      if (seen.count(it->first) || (launcher == own && mgr->IsUnifiedAgentRunning(id))) {
        ++it;
        continue;
      }
      // An agent that has disappeared is told as stopped only if it was last told as running. This
      // has to come before the erase, since id refers to the key inside the entry.
      if (it->second) bus.Publish(kStatusTopic, StatusDiff{id, true, false, 0, launcher});
      it = told.erase(it);
    }
  }
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
// Defined here because destroying the unique_ptr needs the full Impl type, which only this source
// file has.
Server::~Server() = default;

std::unique_ptr<Server> Server::New(shell::process::Manager* mgr, std::string apiKey, int port,
                                    core::Logger logger) {
  auto impl = std::make_unique<Impl>();
  impl->mgr = mgr;
  impl->apiKey = std::move(apiKey);
  impl->port = port;
  impl->logger = logger.With("component", "api");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::BoundPort() const { return impl_->boundPort.load(); }

// Runs an action on this launcher's own agent without an HTTP request, reusing the route code with
// a response object that is never sent. It skips forward and the key check, so the caller has to
// have settled both.
ControlAnswer Server::Control(const std::string& action, const std::string& id) {
  httplib::Response res;
  if (action == "start") {
    impl_->start(id, res);
  } else if (action == "stop") {
    impl_->stop(id, res);
  } else if (action == "restart") {
    impl_->restart(id, res);
  } else {
    writeError(res, 400, fmt::format("unknown action {}", core::Quote(action)));
  }
  // The library leaves the status at -1 until a handler sets it, which counts as 200 here and in
  // the request log.
  return {res.status > 0 ? res.status : 200, res.body};
}
Bus& Server::EventBus() { return impl_->bus; }

// Blocks until the parent context ends or the server stops by itself. The order matters: routes,
// then binding, then the first view and the observer, and only then the tasks that poll and serve.
// The shutdown at the end undoes this before the locals the tasks refer to go away.
core::Status Server::Run(const core::Context& parent) {
  Impl& s = *impl_;
  auto [ctx, cancel] = core::WithCancel(parent);
  // The handlers and streams take their context from here, so it must be set before the first
  // request is served.
  s.ctx = ctx;
  s.http.set_read_timeout(10, 0);
  s.http.set_write_timeout(30, 0);
  s.http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    // A request that announces no body has none (HTTP/1.1). The library would wait for the
    // client to close the connection to read one: "curl -X POST" without -d then hung until
    // the read time limit and got a 400. The request object is the server's own, mutable
    // one; the library reads the body only after this handler.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The path only: never the query (it may carry secrets) nor any header.
  s.http.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
    core::ConnectionLimit::ResponseWritten();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - requestStart)
                  .count();
    s.logger.Info("http", {{"method", req.method},
                           {"path", req.path},
                           {"status", res.status > 0 ? res.status : 200},
                           {"duration_ms", static_cast<int64_t>(ms)}});
  });
  s.routes();

  // Binding is apart from listening, so a port in use is reported as an error at once, and with
  // port 0 the number the system chose is known before serving starts.
  int bound = core::BindHTTPServer(s.http, bindAddress, s.port);
  if (bound <= 0) {
    cancel();
    if (s.port == 0) return core::Fail(fmt::format("listen tcp {}:0: cannot bind", bindAddress));
    return core::Fail(fmt::format("listen tcp :{}: address unavailable or in use", s.port));
  }
  // A bounded number of connections, each on a task of its own; a request must arrive within
  // the read limit, and only a request being handled (a stream) holds its connection longer.
  core::ConnectionLimit::Install(s.http, bound, {.maxConnections = kMaxConnections,
                                                 .requestTimeout = std::chrono::seconds(10)});
  s.boundPort = bound;
  std::string addr = bindAddress.find(':') != std::string::npos
                         ? fmt::format("[{}]:{}", bindAddress, bound)  // an IPv6 address
                         : fmt::format("{}:{}", bindAddress, bound);
  s.logger.Info("api server listening", {{"addr", addr}});

  core::TaskGroup tasks;
  // The first view is taken before the first request is served: a change made through the
  // API right after it answers is always a change against that view.
  s.rememberStatus();
  // Agents of this launcher report their starts and stops as they happen: a restart is over
  // well within one poll.
  s.mgr->SetUnifiedObserver([&s](const std::string& id, bool running) {
    s.noteStatus(id, running, running ? s.mgr->UnifiedPID() : 0, s.ownLauncher());
  });
  tasks.Go([&s, ctx = ctx] { s.pollStatus(ctx); });
  // Set when the listening call returns, so the wait below also ends when the server stops without
  // being asked to.
  std::atomic<bool> served{false};
  tasks.Go([&s, &served] {
    s.http.listen_after_bind();
    served = true;
  });
  // Wait until asked to stop or the server ends by itself.
  while (!ctx.IsDone() && !served.load()) ctx.Sleep(std::chrono::milliseconds(100));
  // Must be read before cancel and stop, because stopping the server also makes the listening task
  // finish and set served.
  bool failed = served.load() && !parent.IsDone();
  cancel();  // ends the poller and every stream
  // The observer holds a reference to this server's state and is removed so that later starts and
  // stops no longer reach it.
  s.mgr->SetUnifiedObserver(nullptr);
  s.http.stop();
  // Stopping the library ends the listening call; both tasks must be over before return, since one
  // of them writes to the local served.
  tasks.Wait();
  if (failed) return core::Fail("http server stopped unexpectedly");
  return core::Ok();
}

}  // namespace api

namespace api {

// Begins a login and returns the URL the operator's browser has to open. The callback address is
// built from the Host header of this request, so the browser comes back to the API by the address
// the operator used.
void Server::Impl::handleMCPLogin(const httplib::Request& req, httplib::Response& res) {
  auto st = loginAgent(req, res);
  if (!st) return;
  const std::string callback = mcpCallbackURL(req, boundPort.load());
  if (callback.empty()) {
    writeError(res, 400, "the Host header is not a plain host and port");
    return;
  }
  // Begin gets at most 30 seconds and also ends when the server shuts down, as its context derives
  // from the server's.
  auto [loginCtx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(30));
  auto url = self->mcpLogins->Begin(loginCtx, st->ID, req.matches[2], callback);
  cancel();
  if (!url) {
    // An unknown server gives 404 and a bad argument 400; other errors are answered 502.
    int status = url.error().Is(core::ErrorKind::NotFound)          ? 404
                 : url.error().Is(core::ErrorKind::InvalidArgument) ? 400
                                                                    : 502;
    writeError(res, status, url.error().Message());
    return;
  }
  logger.Info("mcp login begun via api", {{"agent", st->ID}, {"server", std::string(req.matches[2])}});
  writeJSON(res, 200, json{{"status", "waiting"}, {"url", *url}, {"redirect_uri", callback}});
}

void Server::Impl::handleMCPLoginState(const httplib::Request& req, httplib::Response& res) {
  auto st = loginAgent(req, res);
  if (!st) return;
  MCPLoginState s = self->mcpLogins->State(st->ID, req.matches[2]);
  // An empty state means that no login is known for this agent and server.
  json body{{"status", s.state.empty() ? "none" : s.state}};
  if (!s.error.empty()) body["error"] = s.error;
  writeJSON(res, 200, body);
}

void Server::Impl::handleMCPCallback(const httplib::Request& req, httplib::Response& res) {
  if (!self->mcpLogins) {
    writeLanding(res, 404, "No login is offered here.");
    return;
  }
  std::map<std::string, std::string> params;
  // The query may repeat a parameter; emplace keeps the first value and ignores later ones.
  for (const auto& [k, v] : req.params) params.emplace(k, v);
  auto [loginCtx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
  auto done = self->mcpLogins->Finish(loginCtx, params);
  cancel();
  if (!done) {
    logger.Warn("mcp login failed", {{"err", done.error()}});
    // The browser shows this page to a person, so the error comes as readable text and not as
    // JSON: 404 when the login is not known, 400 for other failures.
    writeLanding(res, done.error().Is(core::ErrorKind::NotFound) ? 404 : 400,
                 "The authorization did not complete: " + done.error().Message());
    return;
  }
  logger.Info("mcp login completed via api", {{"agent", done->first}, {"server", done->second}});
  writeLanding(res, 200,
               fmt::format("The launcher is authorized to the MCP server {} of {}. You may close this window.",
                           done->second, done->first));
}

}  // namespace api
