// The management API in process: GET /agents over 100 agents (requests per second on one
// keep-alive connection), and one status change reaching 100 status-stream clients.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "api/server.h"
#include "core/task_group.h"
#include "shell/process/manager.h"

namespace {
namespace fs = std::filesystem;
// Measures the management API over loopback HTTP inside one process. A Fleet writes agent configs
// to a temporary directory, runs the server on a background task and hands out clients that carry
// the bearer key; its destructor cancels the server, waits for it and deletes the directory. The
// listing benchmark times sequential requests on one client. The fan-out benchmark parks reader
// threads on the status stream, waits until the bus counts them as subscribers, then times each
// publish through a frame counter shared under a mutex.
constexpr const char* kKey = "bench-key";

// A working directory with n agents, all registered as running inside "this launcher", and a
// server on a loopback port.
struct Fleet {
  explicit Fleet(int n) {
    root = fs::temp_directory_path() / ("api-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < n; ++i) {
      fs::path p = root / "agents" / ("agent-" + std::to_string(i)) / "config.yaml";
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "agent:\n  id: agent-" << i << "\n  name: Agent " << i
                       << "\n  enabled: true\nmatrix:\n  homeserver: http://127.0.0.1:1\n";
      mgr.RegisterUnifiedAgent("agent-" + std::to_string(i), [] {});
    }
    mgr.runDir = (root / "run").string();
    mgr.agentsGlob = (root / "agents/*/config.yaml").string();
    mgr.selfIsUnified = true;
    server = api::Server::New(&mgr, kKey, 0, core::Logger::Discard());
    server->bindAddress = "127.0.0.1";
    server->dataDir = (root / "agents").string();
    server->pollInterval = std::chrono::milliseconds(20);
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    tasks.Go([this, c = c] { (void)server->Run(c); });
    while (server->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Order matters: cancel first so that Run can end, then wait for it, and delete the files only
  // when the server no longer uses them. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~Fleet() {
    stop();
    tasks.Wait();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->BoundPort());
    c.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
    c.set_keep_alive(true);
    return c;
  }
  fs::path root;
  shell::process::Manager mgr;
  std::unique_ptr<api::Server> server;
  core::CancelFunc stop;
  core::TaskGroup tasks;
};

void BM_ListAgents(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)));
  auto c = fleet.client();
  for (auto _ : state) {
    auto r = c.Get("/agents");
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r->body.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListAgents)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Time from publishing one status change until every one of n connected stream clients has
// read its frame.
void BM_StatusFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(1);
  std::mutex mu;
  std::condition_variable cv;
  int64_t frames = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&] {
      auto c = fleet.client();
      c.Get("/sse/status", [&](const char* data, size_t len) {
        std::string_view chunk(data, len);
        int seen = 0;
        // One chunk may carry several frames, so occurrences are counted, not callbacks.
        for (size_t p = chunk.find("event: status"); p != std::string_view::npos;
             p = chunk.find("event: status", p + 1)) {
          ++seen;
        }
        if (seen > 0) {
          std::lock_guard lock(mu);
          frames += seen;
          cv.notify_all();
        }
        return !stop.load();
      });
    });
  }
  // A change published before all n readers subscribed could miss some of them, and the wait below
  // would then not finish.
  while (fleet.server->EventBus().Subscribers("status") < static_cast<size_t>(n)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Running total, never reset: with 100 clients the first iteration waits for 100 frames, the
  // second for 200.
  int64_t want = 0;
  for (auto _ : state) {
    want += n;
    fleet.server->EventBus().Publish("status", {"agent-0", false, true});
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return frames >= want; });
  }
  // Set before the last publish: a reader checks the flag only when data arrives, and returning
  // false then ends its request so that join can return.
  stop = true;
  fleet.server->EventBus().Publish("status", {"agent-0", true, false});  // wakes every reader
  for (auto& t : readers) t.join();
  state.counters["clients"] = n;
}
BENCHMARK(BM_StatusFanOut)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
