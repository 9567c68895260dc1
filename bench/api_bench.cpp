// The management API in process: GET /agents over 100 agents (requests per second on one
// keep-alive connection).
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

}  // namespace

BENCHMARK_MAIN();
