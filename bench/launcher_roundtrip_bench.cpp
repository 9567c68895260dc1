// Round trip of "!ping" through the test homeserver: a user sends, the answerer replies, the
// user sees the reply. Measured for
//   - the floor: a bare client in this process that long-polls /sync and answers at once;
//   - the launcher's robot: the real launcher binary running one robot;
//   - a peer: an echo bot on @vector-im/matrix-bot-sdk (bench/peers/matrix-bot-sdk-echo, run
//     with node), when node and the installed package are there (bench/peers/install.sh);
// and, with --robots R, the resident memory of one launcher running R robots (after start-up
// settles and after a round trip spread over their rooms). Prints median and 99th percentile
// of each, their ratios to the floor, and the resident memory of every answering process.
//
//   launcher_roundtrip_bench [--n 1000] [--robots 50] [--peer-dir DIR] [--no-peer]
//                            [--idle-seconds 2] [--log-level warn] [--keep]
//                            [--launcher-prefix "strace -f ..."]
// The idle CPU is taken over --idle-seconds; an agent's /sync long-poll ends every 30 s,
// so a window of 30 s or more includes each agent's idle re-poll.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "bench/latency_stats.h"
#include "bench/proc_stats.h"
#include "core/context.h"
#include "core/subprocess.h"
#include "tests/support/homeserver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  int n = 1000;
  int robots = 0;
  int idleSeconds = 2;
  std::string peerDir = (fs::path(__FILE__).parent_path() / "peers" / "matrix-bot-sdk-echo").string();
  bool peer = true;
  std::string logLevel = "warn";
  bool keep = false;
  std::vector<std::string> launcherPrefix;
};

struct Target {
  std::string room;
  std::string answerer;  // local part
};

// Sends "!ping" n times as alice, cycling over the targets, and waits each time for the
// target's reply to it.
std::vector<double> measure(testsupport::Homeserver& hs, const std::vector<Target>& targets,
                            int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const Target& t = targets[static_cast<size_t>(i) % targets.size()];
    std::string me = hs.UserID(t.answerer);
    auto t0 = Clock::now();
    auto sent = hs.SendText(t.room, "alice", "!ping");
    if (!sent) break;
    std::string id = *sent;
    auto ev = hs.WaitForEvent(
        t.room,
        [&](const testsupport::Event& e) {
          if (e.sender != me) return false;
          auto rel = e.content.find("m.relates_to");
          return rel != e.content.end() && rel->is_object() &&
                 rel->value("m.in_reply_to", json::object()).value("event_id", "") == id;
        },
        10s, id);
    if (!ev) {
      std::fprintf(stderr, "no answer from %s to message %d\n", t.answerer.c_str(), i);
      break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}


// How many /sync requests of the user the homeserver has answered so far. A robot that is
// sent the next message while its own reply is on its way back to it gets both in one
// answer; one whose next message goes to another robot needs a /sync for each.
size_t syncsAnswered(testsupport::Homeserver& hs, const std::vector<std::string>& userIDs) {
  std::set<std::string> users(userIDs.begin(), userIDs.end());
  size_t n = 0;
  for (const auto& r : hs.Requests("*/sync")) n += r.status == 200 && users.contains(r.user_id);
  return n;
}

// Waits until each user has had one /sync answered (the next one is the long-poll that
// will carry the first message).
bool waitSynced(testsupport::Homeserver& hs, const std::vector<std::string>& userIDs,
                core::Duration limit) {
  auto deadline = Clock::now() + limit;
  // Looked at every 25 ms, not more often: the look copies every recorded request and takes
  // CPU from the start-up it measures.
  std::unordered_set<std::string> waiting(userIDs.begin(), userIDs.end());
  while (Clock::now() < deadline) {
    for (const auto& r : hs.Requests("*/sync"))
      if (r.status == 200) waiting.erase(r.user_id);
    if (waiting.empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The floor: one long-poll /sync loop that replies to every message from somebody else.
class BareClient {
 public:
  BareClient(std::string base, std::string token, std::string user)
      : base_(std::move(base)), token_(std::move(token)), user_(std::move(user)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~BareClient() {
    stop_ = true;
    thread_.join();
  }
  bool Ready() const { return ready_; }

 private:
  void loop() {
    httplib::Client cli(base_);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(5, 0);
    httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
    std::string since;
    int txn = 0;
    while (!stop_) {
      std::string path = "/_matrix/client/v3/sync?timeout=1000";
      if (!since.empty()) path += "&since=" + since;
      auto res = cli.Get(path, auth);
      if (!res || res->status != 200) continue;
      auto doc = json::parse(res->body, nullptr, false);
      bool initial = since.empty();
      since = doc.value("next_batch", since);
      ready_ = true;
      if (initial) continue;  // answer only what arrives after the start
      for (auto& [roomID, r] : doc["rooms"]["join"].items()) {
        for (auto& ev : r["timeline"]["events"]) {
          if (ev.value("type", "") != "m.room.message" || ev.value("sender", "") == user_) continue;
          json reply = {{"msgtype", "m.text"},
                        {"body", "pong"},
                        {"m.relates_to", {{"m.in_reply_to", {{"event_id", ev["event_id"]}}}}}};
          cli.Put(fmt::format("/_matrix/client/v3/rooms/{}/send/m.room.message/t{}",
                              core::URLEncode(roomID), ++txn),
                  auth, reply.dump(), "application/json");
        }
      }
    }
  }

  std::string base_, token_, user_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread thread_;
};

// A scratch working directory, removed at the end unless kept.
class ScratchDir {
 public:
  explicit ScratchDir(bool keep) : keep_(keep) {
    std::string tmpl = (fs::temp_directory_path() / "launcher-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    if (keep_) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  bool keep_;
  std::string path_;
};

// A launcher in a scratch working directory, with one robot config per user.
class Launcher {
 public:
  static std::unique_ptr<Launcher> Start(const Options& opts, testsupport::Homeserver& hs,
                                         const std::vector<testsupport::UserInfo>& robots) {
    std::unique_ptr<Launcher> l(new Launcher(opts.keep));
    const std::string& dir = l->dir_.Path();
    if (dir.empty()) return nullptr;
    std::vector<std::string> env;
    for (size_t i = 0; i < robots.size(); ++i) {
      const auto& u = robots[i];
      std::string id = u.user_id.substr(1, u.user_id.find(':') - 1);
      std::string var = fmt::format("BENCH_BOT_TOKEN_{}", i);
      fs::create_directories(fmt::format("{}/agents/{}", dir, id));
      std::ofstream(fmt::format("{}/agents/{}/config.yaml", dir, id))
          << "agent: {id: " << id << ", name: " << id << ", type: robot, enabled: true}\n"
          << "matrix:\n  homeserver: " << hs.BaseURL() << "\n  user_id: \"" << u.user_id
          << "\"\n  access_token_env: " << var << "\n  filters: {command_prefix: \"!\"}\n";
      env.push_back(var + "=" + u.access_token);
    }
    core::SubprocessOptions o;
    o.argv = opts.launcherPrefix;
    for (const char* a : {LAUNCHER_BIN, "--log-level"}) o.argv.emplace_back(a);
    o.argv.push_back(opts.logLevel);
    o.dir = dir;
    o.env_overrides = std::move(env);
    o.stdout_mode = core::OutputMode::Capture;
    o.stderr_mode = core::OutputMode::Capture;
    o.capture_limit = 1 << 20;
    auto proc = core::Subprocess::Start(std::move(o));
    if (!proc) {
      std::fprintf(stderr, "launcher: %s\n", proc.error().Message().c_str());
      return nullptr;
    }
    l->proc_ = std::move(*proc);
    return l;
  }
  ~Launcher() {
    (void)proc_->Kill(SIGTERM);
    (void)proc_->Wait(core::Context::Background());
  }
  int Pid() const { return proc_->Pid(); }

 private:
  explicit Launcher(bool keep) : dir_(keep) {}
  ScratchDir dir_;
  std::unique_ptr<core::Subprocess> proc_;
};

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    fs::path p = fs::path(d.empty() ? "." : d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

void stopChild(core::Subprocess& p) {
  (void)p.Kill(SIGTERM);
  (void)p.Wait(core::Context::Background());
}

// The matrix-bot-sdk echo bot as a child process, once it has printed its ready line.
std::unique_ptr<core::Subprocess> startPeer(const Options& opts, testsupport::Homeserver& hs,
                                            const testsupport::UserInfo& user) {
  std::string node = findOnPath("node");
  if (node.empty()) {
    std::printf("matrix-bot-sdk peer skipped: node is not on PATH\n");
    return nullptr;
  }
  if (!fs::exists(fs::path(opts.peerDir) / "node_modules/@vector-im/matrix-bot-sdk/package.json")) {
    std::printf("matrix-bot-sdk peer skipped: not installed in %s (run bench/peers/install.sh)\n",
                opts.peerDir.c_str());
    return nullptr;
  }
  core::SubprocessOptions o;
  o.argv = {node, "echo.js"};
  o.dir = opts.peerDir;
  o.env_overrides = {"HOMESERVER_URL=" + hs.BaseURL(), "ACCESS_TOKEN=" + user.access_token};
  o.stdout_mode = core::OutputMode::Pipe;
  o.stderr_mode = core::OutputMode::Capture;  // shown only when it fails to start
  o.capture_limit = 1 << 20;
  auto proc = core::Subprocess::Start(std::move(o));
  if (!proc) {
    std::printf("matrix-bot-sdk peer skipped: %s\n", proc.error().Message().c_str());
    return nullptr;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto line = (*proc)->ReadLine(ctx, core::Subprocess::Stream::Stdout);
  cancel();
  if (!line || !*line || line->value().rfind("ready", 0) != 0) {
    stopChild(**proc);
    std::printf("matrix-bot-sdk peer skipped: no ready line from echo.js\n%s",
                (*proc)->TakeStderr().text.c_str());
    return nullptr;
  }
  return std::move(*proc);
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--no-peer") {
      o.peer = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--n" && hasValue) {
      o.n = std::atoi(argv[++i]);
    } else if (a == "--idle-seconds" && hasValue) {
      o.idleSeconds = std::atoi(argv[++i]);
    } else if (a == "--robots" && hasValue) {
      o.robots = std::atoi(argv[++i]);
    } else if (a == "--peer-dir" && hasValue) {
      o.peerDir = argv[++i];
    } else if (a == "--log-level" && hasValue) {
      o.logLevel = argv[++i];
    } else if (a == "--launcher-prefix" && hasValue) {
      std::stringstream words(argv[++i]);
      std::string w;
      while (words >> w) o.launcherPrefix.push_back(w);
    } else {
      std::fprintf(stderr, "unknown or incomplete argument %s\n", a.c_str());
      return false;
    }
  }
  if (o.n < 1 || o.robots < 0 || o.idleSeconds < 1) {
    std::fprintf(stderr, "--n and --idle-seconds must be at least 1 and --robots not negative\n");
    return false;
  }
  return true;
}

struct Row {
  std::string name;
  Stats s;
  long rssKiB = 0;
  double cpuPerMessageMs = -1;  // the answerer's own CPU per round trip; -1: not measured
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) return 2;
  const int n = opts.n;
  testsupport::HomeserverOptions hsOpts;
  hsOpts.request_log_limit = 100000;
  testsupport::Homeserver hs(hsOpts);
  if (!hs.Start()) return 1;
  auto alice = hs.CreateUser("alice");
  auto bot = hs.CreateUser("test-bot");
  auto floor = hs.CreateUser("floor");
  auto echo = hs.CreateUser("echo");
  if (!alice || !bot || !floor || !echo) return 1;
  // One room per answerer, so that each measurement sees only its own replies.
  auto floorRoom = hs.CreateRoom("alice", {.join = {"floor"}});
  auto botRoom = hs.CreateRoom("alice", {.join = {"test-bot"}});
  auto echoRoom = hs.CreateRoom("alice", {.join = {"echo"}});
  if (!floorRoom || !botRoom || !echoRoom) return 1;

  std::vector<Row> rows;
  long oneRobotKiB = 0;
  double oneRobotBenchCpu = 0;  // the bench process's CPU per round trip with one robot
  double oneRobotSyncs = 0;     // the robot's answered /syncs per round trip
  // Floor first, alone in the measurement.
  {
    BareClient client(hs.BaseURL(), floor->access_token, floor->user_id);
    while (!client.Ready()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    auto runs = measure(hs, {{*floorRoom, "floor"}}, n);
    if (runs.size() != static_cast<size_t>(n)) return 1;
    rows.push_back({"bare client", stats(runs), residentKiB(::getpid())});
  }

  {
    auto launcher = Launcher::Start(opts, hs, {*bot});
    if (!launcher) return 1;
    if (!waitSynced(hs, {bot->user_id}, 10s)) {
      std::fprintf(stderr, "the launcher's robot never synced\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
    double cpu0 = cpuMillis(launcher->Pid()), benchCpu0 = cpuMillis(::getpid());
    const size_t syncs0 = syncsAnswered(hs, {bot->user_id});
    auto runs = measure(hs, {{*botRoom, "test-bot"}}, n);
    oneRobotSyncs = double(syncsAnswered(hs, {bot->user_id}) - syncs0) / n;
    if (runs.size() != static_cast<size_t>(n)) return 1;
    double cpu = (cpuMillis(launcher->Pid()) - cpu0) / n;
    oneRobotBenchCpu = (cpuMillis(::getpid()) - benchCpu0) / n;
    oneRobotKiB = residentKiB(launcher->Pid());
    rows.push_back({"launcher robot", stats(runs), oneRobotKiB, cpu});
  }

  if (opts.peer) {
    if (auto peer = startPeer(opts, hs, *echo)) {
      if (!waitSynced(hs, {echo->user_id}, 10s)) {
        std::fprintf(stderr, "the echo bot never synced\n");
        return 1;
      }
      std::this_thread::sleep_for(100ms);
      double cpu0 = cpuMillis(peer->Pid());
      auto runs = measure(hs, {{*echoRoom, "echo"}}, n);
      double cpu = (cpuMillis(peer->Pid()) - cpu0) / n;
      long rss = residentKiB(peer->Pid());
      stopChild(*peer);
      if (runs.size() != static_cast<size_t>(n)) return 1;
      rows.push_back({"matrix-bot-sdk echo", stats(runs), rss, cpu});
    }
  } else {
    std::printf("matrix-bot-sdk peer skipped: --no-peer\n");
  }

  const Stats& f = rows.front().s;
  std::printf("round trip of !ping over %d messages (ms); resident memory of the answerer\n", n);
  std::printf("%-22s %8s %8s %8s %8s %9s %9s\n", "", "median", "p99", "x floor", "p99 x",
              "RSS MiB", "CPU/msg");
  for (const auto& r : rows) {
    std::string cpu = r.cpuPerMessageMs < 0 ? "-" : fmt::format("{:.3f}", r.cpuPerMessageMs);
    std::printf("%-22s %8.3f %8.3f %8.2f %8.2f %9.1f %9s\n", r.name.c_str(), r.s.median_ms,
                r.s.p99_ms, r.s.median_ms / f.median_ms, r.s.p99_ms / f.p99_ms, mib(r.rssKiB),
                cpu.c_str());
  }
  std::printf("(the bare client's RSS is the whole bench process, homeserver included;\n"
              " CPU/msg is the answering process's user+system time per round trip, in ms;\n"
              " the bench process (homeserver) took %.3f ms per round trip with the robot,\n"
              " which made %.2f /sync requests per round trip)\n",
              oneRobotBenchCpu, oneRobotSyncs);
  std::fflush(stdout);

  if (opts.robots > 0) {
    std::vector<testsupport::UserInfo> users;
    std::vector<std::string> ids;
    std::vector<Target> targets;
    for (int i = 1; i <= opts.robots; ++i) {
      std::string local = fmt::format("robot-{:03d}", i);
      auto u = hs.CreateUser(local);
      if (!u) return 1;
      auto room = hs.CreateRoom("alice", {.join = {local}});
      if (!room) return 1;
      users.push_back(*u);
      ids.push_back(u->user_id);
      targets.push_back({*room, local});
    }
    const double startBenchCpu = cpuMillis(::getpid());
    auto launcher = Launcher::Start(opts, hs, users);
    if (!launcher) return 1;
    auto t0 = Clock::now();
    if (!waitSynced(hs, ids, 60s)) {
      std::fprintf(stderr, "not every robot synced within 60 s\n");
      return 1;
    }
    double startup = std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU time does not depend on what else the machine runs, the wall time above does.
    const double startupCpu = cpuMillis(launcher->Pid());
    const double startupBenchCpu = cpuMillis(::getpid()) - startBenchCpu;
    long settled = settledResidentKiB(launcher->Pid());
    // Idle cost: nothing is sent for a while.
    double idle0 = cpuMillis(launcher->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(opts.idleSeconds));
    double idlePerSecond = (cpuMillis(launcher->Pid()) - idle0) / opts.idleSeconds;
    // Two of them taking turns: the same two /syncs per round trip as all of them, without
    // the spread over 50 agents' memory and threads.
    std::optional<Stats> pair;
    if (opts.robots > 1) {
      auto runs = measure(hs, {targets[0], targets[1]}, n);
      if (runs.size() != static_cast<size_t>(n)) return 1;
      pair = stats(runs);
    }
    double cpu0 = cpuMillis(launcher->Pid()), benchCpu0 = cpuMillis(::getpid());
    const size_t syncs0 = syncsAnswered(hs, ids);
    auto runs = measure(hs, targets, n);
    const size_t syncs1 = syncsAnswered(hs, ids);
    if (runs.size() != static_cast<size_t>(n)) return 1;
    double cpu = (cpuMillis(launcher->Pid()) - cpu0) / n;
    double benchCpu = (cpuMillis(::getpid()) - benchCpu0) / n;
    std::this_thread::sleep_for(500ms);
    long after = residentKiB(launcher->Pid());
    Stats s = stats(runs);
    std::printf("\nlauncher with %d robots (all synced %.2f s after start)\n", opts.robots, startup);
    std::printf("  CPU until all synced          launcher %.0f ms, bench process (homeserver) %.0f ms\n",
                startupCpu, startupBenchCpu);
    std::printf("  VmRSS after start-up settles  %8.1f MiB\n", mib(settled));
    std::printf("  CPU while idle                %8.1f ms per second (over %d s)\n", idlePerSecond,
                opts.idleSeconds);
    std::printf("  VmRSS after %d round trips  %8.1f MiB\n", n, mib(after));
    if (opts.robots > 1) {
      std::printf("  each robot beyond the first   %8.2f MiB (against the one-robot launcher)\n",
                  mib(after - oneRobotKiB) / (opts.robots - 1));
    }
    std::printf("  round trip over their rooms   median %.3f ms, p99 %.3f ms (x floor %.2f, x one robot %.2f)\n",
                s.median_ms, s.p99_ms, s.median_ms / f.median_ms, s.median_ms / rows[1].s.median_ms);
    std::printf("  CPU per round trip            launcher %.3f ms, bench process (homeserver) %.3f ms\n",
                cpu, benchCpu);
    std::printf("  /sync requests per round trip %8.2f\n", double(syncs1 - syncs0) / n);
    if (pair) {
      std::printf("  two of them taking turns      median %.3f ms, p99 %.3f ms (all of them: x %.2f)\n",
                  pair->median_ms, pair->p99_ms, s.median_ms / pair->median_ms);
    }
  }
  return 0;
}
