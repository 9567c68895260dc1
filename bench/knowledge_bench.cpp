// knowledge_search over a base of 10,000 Markdown documents: the index rebuild an agent runs
// at start (Sync), and search latency through the tool, for a rare word, a common word and a
// two-word phrase.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/knowledge/file_store.h"
#include "tools/knowledgetools/knowledge_tools.h"

namespace {

constexpr int kDocs = 10000;

const char* const kWords[] = {
    "deploy", "rollout", "matrix", "room", "server", "backup", "restore", "config", "agent",
    "token", "cache", "index", "search", "release", "version", "network", "disk", "memory",
    "queue", "worker", "schedule", "report", "alert", "metric", "latency", "error", "retry",
    "database", "replica", "cluster", "node", "pod", "image", "build", "test", "review"};

// Writes the documents to a scratch directory and indexes them once, so that the benchmarks share
// one store and one search tool.
struct Fixture {
  std::string dir;
  std::shared_ptr<shell::knowledge::FileStore> store;
  tools::Tool search;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "knowledge-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir can be taken from it only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/docs");
    // The fixed seed gives the same word sequence on each run with the same standard library,
    // which keeps runs comparable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    // Documents of about 1.5 KB: a title and 200 words; one in a thousand mentions "zanzibar".
    for (int i = 0; i < kDocs; ++i) {
      std::string text = fmt::format("# Note {}\n\n", i);
      for (int w = 0; w < 200; ++w) {
        text += kWords[pick(rng)];
        // Every 15th word ends a sentence and a line: w = 14, 29, ... 194, so 13 sentences and
        // five trailing words.
        text += (w % 15 == 14) ? ".\n" : " ";
      }
      // Matches i = 7, 1007, ... 9007: ten documents, twice the limit of 5 that searchWith asks
      // for.
      if (i % 1000 == 7) text += " zanzibar";
      // The temporary stream closes at the end of the statement, so each file is flushed before
      // Sync reads it.
      std::ofstream(fmt::format("{}/docs/note-{}.md", dir, i)) << text;
    }
    // The database sits beside docs, not in it, which keeps it out of the indexed directory.
    auto s = shell::knowledge::FileStore::New(dir + "/docs", dir + "/knowledge.db",
                                              core::Logger::Discard());
    if (!s) std::abort();
    store = std::move(*s);
    // This first Sync is untimed. The files do not change afterwards, so BM_SyncAtStart measures
    // repeated Syncs over the same documents.
    if (!store->Sync(core::Context::Background())) std::abort();
    search = tools::knowledgetools::NewKnowledgeSearch(store);
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  // Built on the first call and kept until exit, so whichever benchmark runs first pays for the
  // setup, before its timed loop.
  static Fixture f;
  return f;
}

void BM_SyncAtStart(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!f.store->Sync(core::Context::Background())) state.SkipWithError("sync failed");
  }
  // Reports documents per second: three iterations count as 30,000 items.
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_SyncAtStart)->Unit(benchmark::kMillisecond)->Iterations(3);

void searchWith(benchmark::State& state, const char* query) {
  Fixture& f = fixture();
  const nlohmann::json args = {{"query", query}, {"limit", 5}};
  for (auto _ : state) {
    tools::Result r = f.search.Exec(core::Context::Background(), args);
    if (r.Failed()) state.SkipWithError(r.Err->Message().c_str());
    benchmark::DoNotOptimize(r.Output);
  }
}

void BM_SearchRareWord(benchmark::State& state) { searchWith(state, "zanzibar"); }
void BM_SearchCommonWord(benchmark::State& state) { searchWith(state, "deploy"); }
// The inner quotes are part of the query and mark the two words as a phrase.
void BM_SearchPhrase(benchmark::State& state) { searchWith(state, "\"rollout matrix\""); }
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchPhrase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
