// Our own cost of one model turn: a user mentions a full agent through the test homeserver,
// the agent asks the model (an in-process fake that answers at once), the user sees the reply.
// The agent is the real launcher binary running assistant-bot (memory on, tools offered). The
// fake's own share is measured by replaying the agent's last model request to it directly,
// and subtracted from the turn's latency. "!ping" to the same agent gives the part without a
// model: Matrix in and out and the command path.
// With --agents N it measures a fleet instead: N full agents (the same configuration, each
// its own user and room) in one launcher, the time from its start until every agent's first
// sync was answered, its resident memory once start-up settled, its idle CPU, and a "!ping"
// round trip spread over the fleet.
//
//   model_turn_bench [--n 500] [--no-memory] [--agents 100] [--launcher-prefix "strace -f ..."]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/latency_stats.h"
#include "bench/proc_stats.h"
#include "core/context.h"
#include "core/subprocess.h"
#include "tests/support/fake_openai.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sends n messages as alice (a mention of the agent, or "!ping" when ping is set) and waits each
// time for the agent's reply to it.
std::vector<double> measureTurns(testsupport::Homeserver& hs, const std::string& room,
                                 const std::string& agent, int n, bool ping = false) {
  std::vector<double> out;
  const std::string me = hs.UserID(agent);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto sent = hs.SendText(room, "alice", ping ? "!ping" : me + " hola " + std::to_string(i));
    if (!sent) break;
    const std::string id = *sent;
    auto ev = hs.WaitForEvent(
        room,
        [&](const testsupport::Event& e) {
          if (e.sender != me || e.type != "m.room.message") return false;
          auto rel = e.content.find("m.relates_to");
          return rel != e.content.end() && rel->is_object() &&
                 rel->value("m.in_reply_to", json::object()).value("event_id", "") == id;
        },
        10s, id);
    if (!ev) {
      std::fprintf(stderr, "no answer from %s to message %d\n", agent.c_str(), i);
      break;
    }
    out.push_back(msSince(t0));
  }
  return out;
}

// The fake's own time per model call: the same request body sent to it directly, n times.
std::vector<double> measureFake(const testsupport::FakeOpenAI& fake, const std::string& body,
                                int n) {
  std::vector<double> out;
  httplib::Client cli("127.0.0.1", fake.Port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers auth = {{"Authorization", "Bearer bench"}};
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto res = cli.Post("/v1/chat/completions", auth, body, "application/json");
    if (!res || res->status != 200) break;
    out.push_back(msSince(t0));
  }
  return out;
}

// The configuration of one full agent: the fake model, memory as asked, tools offered.
std::string agentConfig(const std::string& id, const std::string& name,
                        const std::string& modelURL, const std::string& hsURL,
                        const std::string& userID, const std::string& tokenVar, bool memory) {
  return fmt::format(
      "agent: {{id: {}, name: {}, type: agent, enabled: true}}\n"
      "llm:\n  primary:\n    provider: openai\n    model: bench\n    base_url: {}\n"
      "    api_key_env: BENCH_MODEL_KEY\n  tool_use: {{enabled: true, max_iterations: 5}}\n"
      "matrix:\n  homeserver: {}\n  user_id: \"{}\"\n  access_token_env: {}\n"
      "  filters: {{command_prefix: \"!\"}}\n"
      "memory: {{enabled: {}, window_size: 20}}\n",
      id, name, modelURL, hsURL, userID, tokenVar, memory ? "true" : "false");
}

// N full agents in one launcher: time until all synced, memory, idle CPU, a spread "!ping".
int runFleet(int agents, int n, bool memory, const std::vector<std::string>& prefix) {
  testsupport::HomeserverOptions ho;
  ho.request_log_limit = 100000;
  testsupport::Homeserver hs(ho);
  if (!hs.Start()) return 1;
  if (!hs.CreateUser("alice")) return 1;
  testsupport::FakeOpenAI fake;
  fake.SetResponder([](const testsupport::FakeChatRequest&) {
    return testsupport::FakeChatReply::Text("De acuerdo.");
  });
  if (!fake.Start()) return 1;

  std::string dir = (std::filesystem::temp_directory_path() / "launcher-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::vector<std::string> env = {"BENCH_MODEL_KEY=bench", "AGENTS_DATA_DIR=" + dir + "/data"};
  std::vector<std::string> userIDs, rooms, ids;
  for (int i = 0; i < agents; ++i) {
    std::string id = fmt::format("fleet{:03}-bot", i);
    auto u = hs.CreateUser(id);
    auto room = u ? hs.CreateRoom("alice", {.join = {id}}) : core::Result<std::string>();
    if (!u || !room) return 1;
    std::string var = fmt::format("BENCH_BOT_TOKEN_{}", i);
    std::filesystem::create_directories(dir + "/agents/" + id);
    std::ofstream(dir + "/agents/" + id + "/config.yaml")
        << agentConfig(id, id, fake.BaseURL(), hs.BaseURL(), u->user_id, var, memory);
    env.push_back(var + "=" + u->access_token);
    userIDs.push_back(u->user_id);
    rooms.push_back(*room);
    ids.push_back(id);
  }

  // Starts the launcher; the time from its start until every agent's first /sync was
  // answered (the next one is the long-poll for messages), -1 when that took over 30 s.
  auto start = [&](std::unique_ptr<core::Subprocess>& proc) -> double {
    hs.ClearRequests();
    core::SubprocessOptions o;
    o.argv = prefix;
    for (const char* a : {LAUNCHER_BIN, "--log-level", "warn"}) o.argv.emplace_back(a);
    o.dir = dir;
    o.env_overrides = env;
    o.stdout_mode = core::OutputMode::Capture;
    o.stderr_mode = core::OutputMode::Capture;
    auto t0 = Clock::now();
    auto started = core::Subprocess::Start(std::move(o));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().Message().c_str());
      return -1;
    }
    proc = std::move(*started);
    while (msSince(t0) < 30000) {
      std::set<std::string> synced;
      for (const auto& r : hs.Requests("*/sync"))
        if (r.status == 200) synced.insert(r.user_id);
      if (std::all_of(userIDs.begin(), userIDs.end(),
                      [&](const std::string& u) { return synced.contains(u); })) {
        return msSince(t0);
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  };
  auto stop = [](std::unique_ptr<core::Subprocess>& proc) {
    (void)proc->Kill(SIGTERM);
    (void)proc->Wait(core::Context::Background());
  };

  // First start: every agent creates its data directory and memory database.
  std::unique_ptr<core::Subprocess> proc;
  double syncedMs = start(proc);
  if (!proc) return 1;
  int pid = proc->Pid();
  long startKiB = settledResidentKiB(pid);
  double idle0 = cpuMillis(pid);
  std::this_thread::sleep_for(2s);
  double idleMsPerS = (cpuMillis(pid) - idle0) / 2.0;

  std::vector<double> pings;
  for (int i = 0; i < n && syncedMs >= 0; ++i) {
    size_t k = static_cast<size_t>(i) % ids.size();
    auto one = measureTurns(hs, rooms[k], ids[k], 1, true);
    if (one.empty()) break;
    pings.push_back(one[0]);
  }
  long afterKiB = residentKiB(pid);
  stop(proc);
  // A restart: the databases and positions exist.
  double restartMs = syncedMs >= 0 ? start(proc) : -1;
  long restartKiB = proc ? settledResidentKiB(proc->Pid()) : 0;
  if (proc) stop(proc);
  std::filesystem::remove_all(dir);
  if (syncedMs < 0 || restartMs < 0 || pings.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "incomplete run (synced: %s, restarted: %s, %zu of %d pings)\n",
                 syncedMs < 0 ? "no" : "yes", restartMs < 0 ? "no" : "yes", pings.size(), n);
    return 1;
  }
  Stats p = stats(pings);
  std::printf("launcher with %d full agents (memory %s, tools offered)\n", agents,
              memory ? "on" : "off");
  std::printf("  all synced after the first start %8.0f ms (databases created)\n", syncedMs);
  std::printf("  all synced after a restart       %8.0f ms (VmRSS %.1f MiB)\n", restartMs,
              mib(restartKiB));
  std::printf("  VmRSS after start-up settles     %8.1f MiB (%.2f MiB per agent)\n",
              mib(startKiB), mib(startKiB) / agents);
  std::printf("  CPU while idle                   %8.1f ms per second\n", idleMsPerS);
  std::printf("  !ping over their rooms (%d)    median %.3f ms, p99 %.3f ms\n", n, p.median_ms,
              p.p99_ms);
  std::printf("  VmRSS after the pings            %8.1f MiB\n", mib(afterKiB));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 500;
  int agents = 0;
  bool memory = true;
  std::vector<std::string> prefix;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--launcher-prefix" && i + 1 < argc) {
      std::stringstream words(argv[++i]);
      for (std::string w; words >> w;) prefix.push_back(w);
    }
    if (a == "--n" && i + 1 < argc) n = std::atoi(argv[++i]);
    if (a == "--agents" && i + 1 < argc) agents = std::atoi(argv[++i]);
    if (a == "--no-memory") memory = false;
  }
  if (n < 1) n = 1;
  if (agents > 0) return runFleet(agents, n, memory, prefix);

  testsupport::Homeserver hs;
  if (!hs.Start()) return 1;
  auto alice = hs.CreateUser("alice");
  auto bot = hs.CreateUser("assistant-bot");
  // A third member keeps the room from counting as a direct chat: the turn starts at a mention.
  auto other = hs.CreateUser("bob");
  auto room = hs.CreateRoom("alice", {.join = {"assistant-bot", "bob"}});
  if (!alice || !bot || !other || !room) return 1;

  testsupport::FakeOpenAI fake;
  fake.SetResponder([](const testsupport::FakeChatRequest&) {
    return testsupport::FakeChatReply::Text("De acuerdo.");
  });
  if (!fake.Start()) return 1;

  std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::create_directories(tmpl + "/agents/assistant-bot");
  std::ofstream(tmpl + "/agents/assistant-bot/config.yaml")
      << agentConfig("assistant-bot", "Assistant Bot", fake.BaseURL(), hs.BaseURL(), bot->user_id,
                     "BENCH_BOT_TOKEN", memory);
  core::SubprocessOptions o;
  o.argv = prefix;
  for (const char* a : {LAUNCHER_BIN, "--log-level", "warn"}) o.argv.emplace_back(a);
  o.dir = tmpl;
  o.env_overrides = {"BENCH_BOT_TOKEN=" + bot->access_token, "BENCH_MODEL_KEY=bench",
                     "AGENTS_DATA_DIR=" + tmpl + "/data"};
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
  // A few turns first: the first connection to the model and the memory database warm up.
  (void)measureTurns(hs, *room, "assistant-bot", std::min(n, 10));
  auto turns = measureTurns(hs, *room, "assistant-bot", n);
  auto pings = measureTurns(hs, *room, "assistant-bot", n, true);
  (void)(*proc)->Kill(SIGTERM);
  (void)(*proc)->Wait(core::Context::Background());
  std::filesystem::remove_all(tmpl);

  auto calls = fake.ChatRequests();
  if (turns.size() != static_cast<size_t>(n) || pings.size() != static_cast<size_t>(n) ||
      calls.empty()) {
    std::fprintf(stderr, "incomplete run (%zu of %d turns, %zu model calls)\n", turns.size(), n,
                 calls.size());
    return 1;
  }
  auto fakeRuns = measureFake(fake, calls.back().body, n);
  if (fakeRuns.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "direct requests to the fake model failed\n");
    return 1;
  }
  fake.Stop();

  Stats t = stats(turns), p = stats(pings), f = stats(fakeRuns);
  std::printf("model turn through the launcher over %d messages (ms), memory %s; last request "
              "%zu bytes, %zu model calls\n",
              n, memory ? "on" : "off", calls.back().body.size(), calls.size());
  std::printf("%-28s %8s %8s\n", "", "median", "p99");
  std::printf("%-28s %8.3f %8.3f\n", "turn (send to reply seen)", t.median_ms, t.p99_ms);
  std::printf("%-28s %8.3f %8.3f\n", "fake model, direct request", f.median_ms, f.p99_ms);
  std::printf("%-28s %8.3f %8.3f\n", "turn minus fake median", t.median_ms - f.median_ms,
              t.p99_ms - f.median_ms);
  std::printf("%-28s %8.3f %8.3f\n", "!ping to the same agent", p.median_ms, p.p99_ms);
  // Percentiles of a difference are not differences of percentiles: the median only.
  std::printf("%-28s %8.3f %8s\n", "model part (turn-ping-fake)",
              t.median_ms - p.median_ms - f.median_ms, "-");
  return 0;
}
