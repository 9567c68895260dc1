// How fast one listener takes messages from the test homeserver to a trivial handler, and
// how long one message takes from the sender's request to the handler's call.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "core/context.h"
#include "core/task_group.h"
#include "shell/matrix/client.h"
#include "shell/matrix/listener.h"
#include "tests/support/homeserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One homeserver, one agent account listening in a room, one human sending.
struct Scene {
  Scene() {
    if (!hs.Start()) std::abort();
    auto alice = hs.CreateUser("alice", "Alice");
    auto bot = hs.CreateUser("bot", "Bot");
    if (!alice || !bot) std::abort();
    // The bot joins as the room is created, so it is already a member when the constructor starts
    // its listener.
    auto r = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot->user_id}});
    if (!r) std::abort();
    room = *r;
    cfg.homeserver = hs.BaseURL();
    cfg.user_id = bot->user_id;
    cfg.access_token_env = "MATRIX_BENCH_TOKEN";
    cfg.filters.command_prefix = "!";
    // The config carries only the variable's name, so the token itself has to be in the process
    // environment before the client is built from that config.
    setenv("MATRIX_BENCH_TOKEN", bot->access_token.c_str(), 1);
    auto c = shell::matrix::Client::New(cfg);
    if (!c) std::abort();
    client = std::move(*c);
    client->SetLogger(core::Logger::Discard());
    listener = std::make_unique<shell::matrix::Listener>(
        *client, cfg,
        [this](const core::Context&, const pkg::decision::MessageContext&,
               const shell::matrix::Event&) {
          // Count and timestamp change under one lock, so a thread that sees the new count under
          // mu also sees the time that belongs to it.
          std::lock_guard lock(mu);
          ++handled;
          lastHandled = Clock::now();
          cv.notify_all();
          return shell::matrix::ConversationTurn();
        },
        core::Logger::Discard());
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    // The task holds its own copy of the context, since the constructor's local is gone while Run
    // is still going. The constructor then polls until the client has a sync position, so no
    // benchmark sends before that.
    tasks.Go([this, ctx = ctx] { (void)listener->Run(ctx); });
    while (client->SyncPosition().empty()) std::this_thread::sleep_for(1ms);
  }
  ~Scene() {
    // Order matters: cancelling lets Run end, Wait joins it, and only then is the listener
    // destroyed. The explicit reset is needed because mu and cv are declared after listener and
    // would otherwise be destroyed before it, while its handler refers to both.
    stop();
    tasks.Wait();
    listener.reset();
  }
  // n is the total since the scene was built, not the size of one batch: with batches of 50 the
  // third iteration waits for 150. Messages handled before the call count too, so no wake-up is
  // lost. False means 30 seconds passed.
  bool WaitHandled(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return handled >= n; });
  }

  testsupport::Homeserver hs;
  std::string room;
  config::MatrixCfg cfg;
  std::unique_ptr<shell::matrix::Client> client;
  std::unique_ptr<shell::matrix::Listener> listener;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as is lastHandled; it only grows.
  uint64_t handled = 0;
  Clock::time_point lastHandled;
  core::CancelFunc stop;
  core::TaskGroup tasks;
};

// CPU time of the whole process (listener, client, and the in-process homeserver).
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately and need no carry: 1 s plus 600000 and 500000
  // us gives 2.1.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_ListenerThroughput(benchmark::State& state) {
  Scene scene;
  const int batch = static_cast<int>(state.range(0));
  uint64_t target = 0;
  // Read after the scene is up, so account creation and the first sync stay out of the per-message
  // figure.
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!scene.hs.SendText(scene.room, "alice", "!ping " + std::to_string(i))) std::abort();
    }
    target += static_cast<uint64_t>(batch);
    if (!scene.WaitHandled(target)) state.SkipWithError("messages did not arrive");
  }
  state.SetItemsProcessed(static_cast<int64_t>(target));
  // Upper bound of our own work per message: the homeserver's share is included.
  state.counters["process_cpu_us_per_msg"] =
      target ? (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(target) : 0;
}
// Real time, because the benchmark thread mostly sleeps in WaitHandled while other threads do the
// work.
BENCHMARK(BM_ListenerThroughput)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendToHandlerLatency(benchmark::State& state) {
  Scene scene;
  std::vector<double> samples;
  uint64_t target = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!scene.hs.SendText(scene.room, "alice", "hello")) std::abort();
    ++target;
    if (!scene.WaitHandled(target)) state.SkipWithError("message did not arrive");
    Clock::time_point t1;
    {
      std::lock_guard lock(scene.mu);
      // The handler's own timestamp leaves out the wake-up of this thread. It belongs to this
      // message because only one is in flight at a time.
      t1 = scene.lastHandled;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    samples.push_back(secs);
    state.SetIterationTime(secs);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // With 300 sorted samples the median is index 150 and p90 index 270.
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
  }
}
BENCHMARK(BM_SendToHandlerLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// The floor under the numbers above: one authenticated request/response on loopback.
void BM_PlainRoundTrip(benchmark::State& state) {
  Scene scene;
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    if (!scene.client->Whoami(ctx)) state.SkipWithError("whoami failed");
  }
}
BENCHMARK(BM_PlainRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
