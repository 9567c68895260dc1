// Throughput and allocations of structured logging: JSON records through the daily file
// writer, the same records into a sink that drops them, and disabled records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "core/log.h"
#include "shell/logger/daily_rotating_writer.h"

// Every allocation of the process is counted, so a benchmark can report allocations per
// record. GCC cannot see that these new and delete pair malloc with free and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocs{0};

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

class NullSink final : public core::LogSink {
 public:
  core::Status Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return core::Ok();
  }
};

std::string tempLogDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "log_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A typical small record: a few short texts, an integer, a float.
void logOne(const core::Logger& log, const std::string& room, const std::string& sender,
            int64_t i) {
  log.Info("message parsed",
           {{"room", room}, {"sender", sender}, {"len", i & 1023}, {"duration_ms", 12.5}});
}

// Allocations of all threads since before, per record; reported by the first thread only.
void reportAllocs(benchmark::State& state, uint64_t before) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  double records = static_cast<double>(state.iterations()) * state.threads();
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / records);
}

// The writer of the file benchmarks, shared by all threads of a run like one agent's file.
struct FileFixture {
  std::string dir;
  std::shared_ptr<shell::logger::DailyRotatingWriter> writer;
  core::Logger log;
};
FileFixture* gFile = nullptr;

void setUpFile(const benchmark::State&) {
  gFile = new FileFixture;
  gFile->dir = tempLogDir();
  auto w = shell::logger::NewDailyRotatingWriter(gFile->dir, "bench", 50, false);
  if (!w) {
    std::fprintf(stderr, "log writer: %s\n", w.error().Message().c_str());
    std::abort();
  }
  gFile->writer = *w;
  gFile->log =
      core::Logger::JSON(gFile->writer).With("agent_id", "bench").With("component", "llm");
}

void tearDownFile(const benchmark::State&) {
  (void)gFile->writer->Close();
  std::error_code ec;
  std::filesystem::remove_all(gFile->dir, ec);
  delete gFile;
  gFile = nullptr;
}

void BM_JSONToDailyFile(benchmark::State& state) {
  const std::string room = "!abcdefgh:example.org";
  const std::string sender = "@someone:example.org";
  logOne(gFile->log, room, sender, 0);  // grows this thread's buffers before counting
  uint64_t before = gAllocs.load();
  int64_t i = 0;
  for (auto _ : state) logOne(gFile->log, room, sender, i++);
  // At most 1 MiB of records can still be queued when the loop ends (the writer makes
  // Write wait past that), a negligible share of a run; Close in the teardown writes it.
  reportAllocs(state, before);
}
// CPU time here is the whole process's (the writer's flusher included), so 1 / CPU time is
// the rate one fully used core sustains.
BENCHMARK(BM_JSONToDailyFile)
    ->Setup(setUpFile)
    ->Teardown(tearDownFile)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_JSONToDailyFile)
    ->Setup(setUpFile)
    ->Teardown(tearDownFile)
    ->Threads(2)
    ->UseRealTime();

void BM_JSONFormatOnly(benchmark::State& state) {
  core::Logger log =
      core::Logger::JSON(std::make_shared<NullSink>()).With("agent_id", "bench").With("component", "llm");
  const std::string room = "!abcdefgh:example.org";
  const std::string sender = "@someone:example.org";
  logOne(log, room, sender, 0);
  uint64_t before = gAllocs.load();
  int64_t i = 0;
  for (auto _ : state) logOne(log, room, sender, i++);
  reportAllocs(state, before);
}
BENCHMARK(BM_JSONFormatOnly);

void BM_DisabledDebug(benchmark::State& state) {
  core::Logger log = core::Logger::JSON(std::make_shared<NullSink>()).With("agent_id", "bench");
  uint64_t before = gAllocs.load();
  for (auto _ : state) log.Debug("message parsed", {{"room", "!abc:example.org"}, {"len", 3}});
  reportAllocs(state, before);
}
BENCHMARK(BM_DisabledDebug);

}  // namespace

BENCHMARK_MAIN();
