// Our own cost of one model turn: a user mentions a full agent through the test homeserver,
// the agent asks the model (an in-process fake that answers at once), the user sees the reply.
// The agent is the real launcher binary running assistant-bot (memory on, tools offered). The
// fake's own share is measured by replaying the agent's last model request to it directly,
// and subtracted from the turn's latency. "!ping" to the same agent gives the part without a
// model: Matrix in and out and the command path.
//
//   model_turn_bench [--n 500] [--no-memory]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/latency_stats.h"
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

}  // namespace

int main(int argc, char** argv) {
  int n = 500;
  bool memory = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--n" && i + 1 < argc) n = std::atoi(argv[++i]);
    if (a == "--no-memory") memory = false;
  }
  if (n < 1) n = 1;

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
      << "agent: {id: assistant-bot, name: Assistant Bot, type: agent, enabled: true}\n"
         "llm:\n  primary:\n    provider: openai\n    model: bench\n    base_url: "
      << fake.BaseURL()
      << "\n    api_key_env: BENCH_MODEL_KEY\n  tool_use: {enabled: true, max_iterations: 5}\n"
         "matrix:\n  homeserver: "
      << hs.BaseURL() << "\n  user_id: \"" << bot->user_id
      << "\"\n  access_token_env: BENCH_BOT_TOKEN\n  filters: {command_prefix: \"!\"}\n"
         "memory: {enabled: "
      << (memory ? "true" : "false") << ", window_size: 20}\n";
  core::SubprocessOptions o;
  o.argv = {LAUNCHER_BIN, "--log-level", "warn"};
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
