// The Claude Code provider's own cost per call, beside what the program itself costs.
//   - Provider_StandIn: one call of the provider (arguments, private working directory made
//     and removed, environment without the API key, its own process group, prompt on standard
//     input, the result document parsed) running this program as a stand-in that prints a
//     result document at once;
//   - Floor_StandIn: the same program started by hand (posix_spawn, prompt written, output
//     read to its end, waitpid): the difference is the provider's own overhead;
//   - Claude_Version: the real program's start-up (`claude --version`);
//   - Claude_MinimalCall: one provider call of the real program, offline against the fake
//     Messages API (tools off, one short answer).
//
//   claude_code_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "shell/llm/claude_code.h"
#include "tests/support/fake_anthropic.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kResult[] =
    R"({"type":"result","subtype":"success","is_error":false,"result":"hecho","num_turns":1,"total_cost_usd":0,"usage":{"input_tokens":10,"output_tokens":5}})"
    "\n";

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The stand-in: reads the prompt to its end, prints the result document.
int standIn() {
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return write(1, kResult, sizeof kResult - 1) == static_cast<ssize_t>(sizeof kResult - 1) ? 0 : 1;
}

const pkg::llm::CompletionRequest& request() {
  static const pkg::llm::CompletionRequest r{
      .Messages = {{"user", "hola"}, {"assistant", "hola, ¿qué necesitas?"}, {"user", "un resumen"}},
      .SystemPrompt = "Eres el agente de prueba."};
  return r;
}

// Starts argv with the prompt on standard input and reads standard output to its end.
bool runByHand(const std::vector<std::string>& argv, const std::string& input, std::string& out) {
  int a[2], b[2];
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, a[0], 0);
  posix_spawn_file_actions_adddup2(&fa, b[1], 1);
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(a[0]);
  close(b[1]);
  if (rc == 0 && !input.empty()) (void)!write(a[1], input.data(), input.size());
  close(a[1]);
  out.clear();
  char chunk[4096];
  for (ssize_t n; (n = read(b[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  close(b[0]);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Provider_StandIn(benchmark::State& state) {
  config::ClaudeCodeCfg cfg;
  cfg.binary = selfPath();
  cfg.disable_tools = true;
  auto complete = shell::llm::NewClaudeCodeComplete(cfg, core::Logger::Discard());
  for (auto _ : state) {
    auto r = complete(core::Context::Background(), request());
    if (!r || r->Content != "hecho") {
      state.SkipWithError(r ? "unexpected answer" : r.error().Message().c_str());
      break;
    }
  }
}

void BM_Floor_StandIn(benchmark::State& state) {
  config::ClaudeCodeCfg cfg;
  cfg.disable_tools = true;
  std::vector<std::string> argv = {selfPath()};
  for (auto& a : shell::llm::BuildClaudeArgs(cfg, request().SystemPrompt, false)) argv.push_back(a);
  const std::string prompt = shell::llm::FlattenMessages(request().Messages);
  std::string out;
  for (auto _ : state) {
    if (!runByHand(argv, prompt, out) || out != kResult) {
      state.SkipWithError("stand-in failed");
      break;
    }
  }
}

bool haveClaude() { return fs::exists(CLAUDE_BIN); }

void BM_Claude_Version(benchmark::State& state) {
  if (!haveClaude()) {
    state.SkipWithError("run tests/peers/install.sh first");
    return;
  }
  std::string out;
  for (auto _ : state) {
    if (!runByHand({CLAUDE_BIN, "--version"}, "", out)) {
      state.SkipWithError("claude --version failed");
      break;
    }
  }
}

void BM_Claude_MinimalCall(benchmark::State& state) {
  if (!haveClaude()) {
    state.SkipWithError("run tests/peers/install.sh first");
    return;
  }
  testsupport::FakeAnthropic api;
  if (!api.Start()) {
    state.SkipWithError("fake API did not start");
    return;
  }
  api.SetResponder([](const testsupport::FakeMessagesRequest&) {
    return testsupport::FakeMessagesReply::Text("hecho");
  });
  const std::string home = fs::temp_directory_path() / ("claude-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("ANTHROPIC_BASE_URL", api.RootURL().c_str(), 1);
  setenv("ANTHROPIC_AUTH_TOKEN", "fake-token", 1);
  setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  setenv("CLAUDE_CODE_MAX_RETRIES", "0", 1);
  setenv("HOME", home.c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (home + "/.claude").c_str(), 1);
  config::ClaudeCodeCfg cfg;
  cfg.binary = CLAUDE_BIN;
  cfg.disable_tools = true;
  cfg.timeout = 120s;
  auto complete = shell::llm::NewClaudeCodeComplete(cfg, core::Logger::Discard());
  for (auto _ : state) {
    auto r = complete(core::Context::Background(), request());
    if (!r || r->Content != "hecho") {
      state.SkipWithError(r ? "unexpected answer" : r.error().Message().c_str());
      break;
    }
  }
  state.counters["api_requests_per_call"] =
      static_cast<double>(api.Requests().size()) / static_cast<double>(state.iterations());
  fs::remove_all(home);
}

BENCHMARK(BM_Provider_StandIn)->UseRealTime();
BENCHMARK(BM_Floor_StandIn)->UseRealTime();
BENCHMARK(BM_Claude_Version)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Claude_MinimalCall)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print") == 0) return standIn();
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
