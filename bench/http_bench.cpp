// Requests per second of the HTTP client layer against a loopback server with kept-alive
// connections: a small answer (per-request overhead) and a 1 MiB body (copy throughput).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/http.h"

namespace {

// Loopback server running on its own thread. Construction returns only once it is listening, so
// the first request cannot arrive too early. The thread's lambda captures this, so the object has
// to stay in place until the destructor has joined.
class Server {
 public:
  Server() {
    svr_.set_tcp_nodelay(true);
    svr_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    svr_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    // Binding happens here, not in the thread, so port_ is already set when Url() reads it.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    svr_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

void run(benchmark::State& state, const std::string& path) {
  Server server;
  // One client serves all iterations, which lets its connection be reused between requests.
  core::HttpClient client;
  core::HttpRequest req;
  req.url = server.Url(path);
  size_t bytes = 0;
  for (auto _ : state) {
    auto resp = client.Do(core::Context::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError(resp ? "unexpected status" : resp.error().what());
      break;
    }
    // Counts body bytes only, without headers: 11 per request for /small, 1,048,576 for /large.
    bytes += resp->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_GetSmallKeepAlive(benchmark::State& state) { run(state, "/small"); }
void BM_GetOneMiB(benchmark::State& state) { run(state, "/large"); }

BENCHMARK(BM_GetSmallKeepAlive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetOneMiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
