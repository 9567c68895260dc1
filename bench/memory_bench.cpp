// Memory store throughput on a database that already holds 100,000 messages: writes (each
// its own committed transaction) and window loads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "shell/memory/sqlite_store.h"
#include "shell/memory/time_text.h"

namespace {

constexpr int kRooms = 100;
constexpr int kPerRoom = 1000;  // 100,000 messages in all

struct Fixture {
  std::string dir;
  std::unique_ptr<shell::memory::SQLiteStore> store;

  Fixture() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string;
    // afterwards it holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "memory-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::string path = dir + "/memory.db";
    auto s = shell::memory::SQLiteStore::New(path, core::Logger::Discard());
    if (!s) std::abort();
    store = std::move(*s);
    // Runs after the store has opened the file, because fill only inserts and relies on the
    // messages table being there.
    fill(path);
  }
  ~Fixture() {
    // The store closes its database before the directory under it is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // Bulk rows through a second connection in one transaction, with the store's time text.
  static void fill(const std::string& path) {
    auto db = core::Database::Open(path);
    if (!db) std::abort();
    // A single transaction around all rows means one commit instead of 100,000.
    auto tx = db->Begin();
    auto stmt = db->Prepare(
        "INSERT INTO messages (agent_id, room_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)");
    if (!tx || !stmt) std::abort();
    // Rows are 10 ms apart, so the whole set spans about 17 minutes and ends well before now.
    // Message i goes to room i % 100: room 7 gets 7, 107, 207 and so on, one second apart.
    auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    for (int i = 0; i < kRooms * kPerRoom; i++) {
      auto t = t0 + std::chrono::milliseconds(i * 10);
      if (!stmt->BindAll({"agent", fmt::format("!room{}:hs", i % kRooms),
                          i % 2 ? "assistant" : "user",
                          fmt::format("message number {} with a typical short chat text", i),
                          shell::memory::FormatTime(t)}) ||
          !stmt->Run() || !stmt->Reset()) {
        std::abort();
      }
    }
    if (!tx->Commit()) std::abort();
  }
};

Fixture& fixture() {
  // Built on first use and shared by the benchmarks of this process, so rows written by one are
  // still there for the next.
  static Fixture f;
  return f;
}

const core::Context& bg() {
  static core::Context ctx = core::Context::Background();
  return ctx;
}

void BM_SaveMessage(benchmark::State& state) {
  auto& store = *fixture().store;
  pkg::memory::HistoryMessage msg{"agent", "!room7:hs", "user",
                                  "a new turn of about the usual length of a chat message", {}};
  for (auto _ : state) {
    if (!store.SaveMessage(bg(), msg)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveMessage)->UseRealTime();

void BM_SaveFact(benchmark::State& state) {
  auto& store = *fixture().store;
  int i = 0;
  for (auto _ : state) {
    // Keys cycle through k0 to k49, so from the 51st save on each write meets a key that is
    // already stored.
    pkg::memory::Fact f{"agent", "ana", fmt::format("k{}", i++ % 50), "value", {}};
    if (!store.SaveFact(bg(), f)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveFact)->UseRealTime();

void BM_LoadMessages(benchmark::State& state) {
  auto& store = *fixture().store;
  int limit = static_cast<int>(state.range(0));
  int room = 0;
  for (auto _ : state) {
    auto msgs = store.LoadMessages(bg(), "agent", fmt::format("!room{}:hs", room++ % kRooms), limit);
    // A full window is expected, so limit must not exceed the 1000 rows seeded per room. Rotating
    // rooms keeps the loop from reading the same rows each time.
    if (!msgs || msgs->size() != static_cast<size_t>(limit)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(msgs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadMessages)->Arg(20)->Arg(100);

void BM_RecallFacts(benchmark::State& state) {
  auto& store = *fixture().store;
  // The library may call this function several times while it settles the iteration count, so
  // these saves can repeat. The check for exactly 50 facts therefore relies on a save replacing
  // the fact with the same key, and on bob being a different user from the one BM_SaveFact writes
  // to.
  for (int i = 0; i < 50; i++) (void)store.SaveFact(bg(), {"agent", "bob", fmt::format("k{}", i), "v", {}});
  for (auto _ : state) {
    auto facts = store.RecallFacts(bg(), "agent", "bob", std::nullopt);
    if (!facts || facts->size() != 50) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(facts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecallFacts);

}  // namespace

BENCHMARK_MAIN();
