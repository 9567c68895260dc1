// Cost per call of the file tools on a local file system: the confinement check, the
// descriptor walk from the allowed directory and the work itself (a write includes its
// fdatasync and rename).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/file/confine.h"
#include "tools/file/file_tools.h"

namespace {

// Times the file tools against a small tree in a private temporary directory, which is also the
// only allowed path. The tree is built on first use, shared by the benchmarks and removed at
// process exit. Most benchmarks build a tool and its arguments once and pass them to a common loop
// that repeats the same call; path validation is called directly.
struct Fixture {
  std::string dir;
  config::FileOpsToolCfg cfg;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "file-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/a/b/c/list");
    std::ofstream(dir + "/a/b/c/small.txt") << std::string(1024, 's');
    std::ofstream(dir + "/a/b/c/large.txt") << std::string(64 << 10, 'l');
    for (int i = 0; i < 100; ++i) std::ofstream(fmt::format("{}/a/b/c/list/f{:03}", dir, i)) << i;
    cfg.enabled = true;
    cfg.allowed_paths = {dir};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Stops at the first failed call, so an error is reported instead of being timed as a fast
// success.
void run(benchmark::State& state, const tools::Tool& tool, const nlohmann::json& args) {
  for (auto _ : state) {
    tools::Result r = tool.Exec(core::Context::Background(), args);
    if (r.Failed()) {
      state.SkipWithError(r.Err->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.Output);
  }
}

void BM_ValidatePath(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Joining the path string happens inside the loop and is part of the measured time.
    benchmark::DoNotOptimize(tools::file::validatePath(f.dir + "/a/b/c/small.txt", f.cfg.allowed_paths));
  }
}
BENCHMARK(BM_ValidatePath);

void BM_ReadFile1KiB(benchmark::State& state) {
  auto& f = fixture();
  run(state, tools::file::NewReadFile(f.cfg), {{"path", f.dir + "/a/b/c/small.txt"}});
}
BENCHMARK(BM_ReadFile1KiB);

void BM_ReadFile64KiB(benchmark::State& state) {
  auto& f = fixture();
  run(state, tools::file::NewReadFile(f.cfg), {{"path", f.dir + "/a/b/c/large.txt"}});
}
BENCHMARK(BM_ReadFile64KiB);

void BM_ListDirectory100(benchmark::State& state) {
  auto& f = fixture();
  run(state, tools::file::NewListDirectory(f.cfg), {{"path", f.dir + "/a/b/c/list"}});
}
BENCHMARK(BM_ListDirectory100);

void BM_WriteFile1KiB(benchmark::State& state) {
  auto& f = fixture();
  run(state, tools::file::NewWriteFile(f.cfg),
      {{"path", f.dir + "/a/b/c/written.txt"}, {"content", std::string(1024, 'w')}});
}
BENCHMARK(BM_WriteFile1KiB);

void BM_AppendFile100B(benchmark::State& state) {
  auto& f = fixture();
  // The fixture outlives this function, so a repeated run would otherwise start with the file
  // already grown. Removing a file that does not exist is not an error.
  std::filesystem::remove(f.dir + "/a/b/c/appended.txt");
  run(state, tools::file::NewAppendFile(f.cfg),
      {{"path", f.dir + "/a/b/c/appended.txt"}, {"content", std::string(100, 'a')}});
}
// The fixed count bounds the file's growth: 20,000 appends of 100 bytes make 2,000,000 bytes.
BENCHMARK(BM_AppendFile100B)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
