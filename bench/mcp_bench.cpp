// One MCP tools/call round trip over stdio through our client (JSON-RPC request, the reading
// task, routing the answer to its caller, the result parsed), against the floor of the same
// exchange done by hand: one write(2) of the request line to a child and read(2) until its
// answer line. Two kinds of child:
//   - this program itself as a trivial server (--serve-mcp answers the handshake, the tool
//     list and every tools/call with a fixed result; --serve-echo answers every line with
//     that same result line): the difference is our client's own cost;
//   - node: server-everything's echo tool (the npm peer) against a node one-liner that
//     answers every line at once: what a real server adds.
//
//   mcp_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "shell/mcp/client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kCallResult[] = R"({"content":[{"type":"text","text":"Echo: hi"}]})";

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The trivial server: ids and methods are found by plain text search, so its own work is
// next to nothing.
int serveMCP(bool echoOnly) {
  char* line = nullptr;
  size_t cap = 0;
  const std::string fixed =
      std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + kCallResult + "}\n";
  while (getline(&line, &cap, stdin) > 0) {
    std::string out;
    if (echoOnly) {
      out = fixed;
    } else {
      std::string l(line);
      auto m = l.find("\"method\":\"");
      auto i = l.find("\"id\":");
      if (m == std::string::npos || i == std::string::npos) continue;  // notifications, replies
      const std::string method = l.substr(m + 10, l.find('"', m + 10) - m - 10);
      const std::string id = l.substr(i + 5, l.find_first_of(",}", i + 5) - i - 5);
      std::string result;
      if (method == "initialize") {
        result = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"bench","version":"0"}})";
      } else if (method == "tools/list") {
        result = R"({"tools":[{"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}}}]})";
      } else {
        result = kCallResult;
      }
      out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n";
    }
    if (write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
  }
  free(line);
  return 0;
}

// A child with its standard input and output on pipes of ours.
struct RawChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  explicit RawChild(const std::vector<std::string>& argv) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~RawChild() {
    close(in);
    close(out);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // Writes one line and reads until the answer's line feed.
  bool RoundTrip(const std::string& line) {
    if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    buf.clear();
    char chunk[4096];
    while (buf.empty() || buf.back() != '\n') {
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
};

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})"
    "\n";

const std::string kNodeFloor =
    "const c=JSON.stringify({jsonrpc:'2.0',id:1,result:{content:[{type:'text',text:'Echo: hi'}]}})+'\\n';"
    "require('readline').createInterface({input:process.stdin}).on('line',()=>process.stdout.write(c));";

std::string everythingServer() {
  return std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
}

void ours(benchmark::State& state, const std::string& command, const std::vector<std::string>& args) {
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "bench", command, args, {},
                                      core::Logger::Discard());
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"hi"})", 30s);
    if (!r || r->Content.empty()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  (void)(*c)->Close();
}

void rawFloor(benchmark::State& state, const std::vector<std::string>& argv) {
  RawChild child(argv);
  for (auto _ : state) {
    if (!child.RoundTrip(kRequest)) {
      state.SkipWithError("child failed");
      break;
    }
  }
}

void BM_Ours_TrivialServer(benchmark::State& state) { ours(state, selfPath(), {"--serve-mcp"}); }
void BM_Floor_TrivialChild(benchmark::State& state) { rawFloor(state, {selfPath(), "--serve-echo"}); }

void BM_Ours_ServerEverything(benchmark::State& state) {
  if (!std::filesystem::exists(everythingServer())) {
    state.SkipWithError("run tests/peers/install.sh first");
    return;
  }
  ours(state, "node", {everythingServer(), "stdio"});
}
void BM_Floor_NodeChild(benchmark::State& state) { rawFloor(state, {"node", "-e", kNodeFloor}); }

BENCHMARK(BM_Ours_TrivialServer)->UseRealTime();
BENCHMARK(BM_Floor_TrivialChild)->UseRealTime();
BENCHMARK(BM_Ours_ServerEverything)->UseRealTime();
BENCHMARK(BM_Floor_NodeChild)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve-mcp") == 0) return serveMCP(false);
  if (argc > 1 && std::strcmp(argv[1], "--serve-echo") == 0) return serveMCP(true);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
