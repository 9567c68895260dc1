// The management API in process: GET /agents over 100 agents (requests per second on one
// keep-alive connection), and how long 100 status-stream clients take to receive one change.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "api/server.h"
#include "core/task_group.h"
#include "shell/process/manager.h"

namespace {
namespace fs = std::filesystem;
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

// From an agent's stop or start to the last of n stream clients receiving the change
// (includes up to one poll interval of 20 ms).
void BM_StatusFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(100);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> ready{0}, got{0};
    std::atomic<bool> done{false};
    // Each round flips agent-0: stopped, then running again, and so on.
    bool nowRunning = round++ % 2 == 1;
    std::string marker = std::string("\"agent_id\":\"agent-0\",\"old_running\":") +
                         (nowRunning ? "false" : "true");
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([&] {
        auto c = fleet.client();
        bool counted = false, seen = false;
        std::string buf;
        c.Get("/sse/status", [&](const char* d, size_t len) {
          if (!counted) {
            counted = true;
            ++ready;
          }
          buf.append(d, len);
          if (!seen && buf.find(marker) != std::string::npos) {
            seen = true;
            ++got;
          }
          return !done.load();
        });
      });
    }
    while (ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    if (nowRunning) {
      fleet.mgr.RegisterUnifiedAgent("agent-0", [] {});
    } else {
      fleet.mgr.UnregisterUnifiedAgent("agent-0");
    }
    while (got.load() < n) std::this_thread::yield();
    state.PauseTiming();
    done = true;
    fleet.server->EventBus().Publish("status", {"wake"});
    for (auto& t : readers) t.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StatusFanOut)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
