// Round trip of "!ping" through the test homeserver: a user sends, the answerer replies, the
// user sees the reply. Measured for the launcher's robot (the real launcher binary with one
// robot) and for the floor: a bare client in this process that long-polls /sync and answers
// every message at once. Prints median and 99th percentile of each, and their ratio.
//
//   launcher_roundtrip_bench [--n 1000]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99)};
}

// Sends "!ping" n times as alice and waits each time for answerer's reply to it.
std::vector<double> measure(testsupport::Homeserver& hs, const std::string& room,
                            const std::string& answerer, int n) {
  std::vector<double> out;
  std::string me = hs.UserID(answerer);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto sent = hs.SendText(room, "alice", "!ping");
    if (!sent) break;
    std::string id = *sent;
    auto ev = hs.WaitForEvent(
        room,
        [&](const testsupport::Event& e) {
          if (e.sender != me) return false;
          auto rel = e.content.find("m.relates_to");
          return rel != e.content.end() && rel->is_object() &&
                 rel->value("m.in_reply_to", json::object()).value("event_id", "") == id;
        },
        10s, id);
    if (!ev) {
      std::fprintf(stderr, "no answer from %s to message %d\n", answerer.c_str(), i);
      break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

std::string pathEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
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
                              pathEscape(roomID), ++txn),
                  auth, reply.dump(), "application/json");
        }
      }
    }
  }

  std::string base_, token_, user_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int n = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--n") n = std::atoi(argv[i + 1]);
  }
  testsupport::Homeserver hs;
  if (!hs.Start()) return 1;
  auto alice = hs.CreateUser("alice");
  auto bot = hs.CreateUser("test-bot");
  auto floor = hs.CreateUser("floor");
  auto room = hs.CreateRoom("alice", {.join = {"test-bot", "floor"}});
  if (!alice || !bot || !floor || !room) return 1;

  // Floor first, alone in the measurement (the robot is not running yet).
  std::vector<double> floorRuns;
  {
    BareClient client(hs.BaseURL(), floor->access_token, floor->user_id);
    while (!client.Ready()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    floorRuns = measure(hs, *room, "floor", n);
  }

  // The launcher with one robot, in a scratch working directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::create_directories(tmpl + "/agents/test-bot");
  std::ofstream(tmpl + "/agents/test-bot/config.yaml")
      << "agent: {id: test-bot, name: Test Bot, type: robot, enabled: true}\n"
         "matrix:\n  homeserver: " << hs.BaseURL() << "\n  user_id: \"" << bot->user_id
      << "\"\n  access_token_env: BENCH_BOT_TOKEN\n  filters: {command_prefix: \"!\"}\n";
  core::SubprocessOptions o;
  o.argv = {LAUNCHER_BIN, "--log-level", "warn"};
  o.dir = tmpl;
  o.env_overrides = {"BENCH_BOT_TOKEN=" + bot->access_token};
  o.stdout_mode = core::OutputMode::Capture;
  o.stderr_mode = core::OutputMode::Capture;
  auto proc = core::Subprocess::Start(std::move(o));
  if (!proc) {
    std::fprintf(stderr, "%s\n", proc.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < 1000; ++i) {
    bool synced = false;
    for (const auto& r : hs.Requests("*/sync"))
      synced = synced || (r.user_id == bot->user_id && r.status == 200);
    if (synced) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  auto robotRuns = measure(hs, *room, "test-bot", n);
  (void)(*proc)->Kill(SIGTERM);
  (void)(*proc)->Wait(core::Context::Background());
  std::filesystem::remove_all(tmpl);

  if (floorRuns.size() != static_cast<size_t>(n) || robotRuns.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "incomplete run\n");
    return 1;
  }
  Stats f = stats(floorRuns), r = stats(robotRuns);
  std::printf("round trip of !ping over %d messages (ms)\n", n);
  std::printf("%-18s %8s %8s\n", "", "median", "p99");
  std::printf("%-18s %8.3f %8.3f\n", "bare client", f.median_ms, f.p99_ms);
  std::printf("%-18s %8.3f %8.3f\n", "launcher robot", r.median_ms, r.p99_ms);
  std::printf("%-18s %8.2f %8.2f\n", "ratio robot/floor", r.median_ms / f.median_ms,
              r.p99_ms / f.p99_ms);
  return 0;
}
