/*
 * Exercises the SQLite store that keeps an agent's facts and chat messages, and the schema
 * migrations behind it. The store tests work on one database file in a temporary directory: they
 * write and read through the store, then check its captured log lines or look at the file through
 * a second connection. They go from scoping, ordering and stored times to what remains after a
 * held lock, a write cut short and a killed process. The migration tests do without the store and
 * run applyMigrations on a bare database.
 */
#include "shell/memory/sqlite_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sqlite.h"
#include "shell/memory/migrations.h"
#include "shell/memory/time_text.h"
#include "tests/common/temp_dir.h"

namespace shell::memory {
namespace {

using pkg::memory::Fact;
using pkg::memory::HistoryMessage;

const core::Context& bg() {
  static core::Context ctx = core::Context::Background();
  return ctx;
}

// Each test gets a new directory, log sink and open store, so counts of log lines start from
// nothing. open passes on the same sink, so a test that reopens the store goes on counting from
// the lines it already has.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one. On failure the caller gets null.
  std::unique_ptr<SQLiteStore> open(Options options = {}) {
    auto s = SQLiteStore::New(path_, core::Logger::JSON(sink_, core::LogLevel::Debug), options);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  std::vector<nlohmann::json> logs(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  // A second, independent connection to the same file, as another process would have.
  core::Database raw() {
    auto db = core::Database::Open(path_);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // The time is left empty and the store fills it in. An ASSERT in here ends the helper, not the
  // test that called it.
  void save(const std::string& agent, const std::string& room, const std::string& content,
            SQLiteStore* s = nullptr) {
    auto st = (s ? s : store_.get())->SaveMessage(bg(), {agent, room, "user", content, {}});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::vector<std::string> contents(const std::string& agent, const std::string& room, int limit) {
    auto msgs = store_->LoadMessages(bg(), agent, room, limit);
    EXPECT_TRUE(msgs.has_value()) << msgs.error().Message();
    std::vector<std::string> out;
    if (msgs) {
      for (const auto& m : *msgs) out.push_back(m.Content);
    }
    return out;
  }

  // The order of the members matters: path_ is built from dir_, and on the way out the store
  // closes before its directory is removed.
  testutil::TempDir dir_;
  std::string path_ = dir_.Join("data/agent/memory.db");
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(StoreTest, OpenCreatesDirectoriesAndReopenKeepsRows) {
  ASSERT_TRUE(store_);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("data/agent")));
  auto opened = logs("memory_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["component"], "memory");
  EXPECT_EQ(opened[0]["db_path"], path_);
  EXPECT_EQ(logs("memory_ready").size(), 1u);

  ASSERT_TRUE(store_->SaveFact(bg(), {"a", "ana", "lang", "go", {}}));
  save("a", "!r", "hola");
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(logs("memory_closed").size(), 1u);

  // Every migration runs again at each open; the second open must succeed and keep the rows.
  store_ = open();
  ASSERT_TRUE(store_);
  auto facts = store_->RecallFacts(bg(), "a", "ana", std::nullopt);
  ASSERT_TRUE(facts.has_value());
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ((*facts)[0].Value, "go");
  EXPECT_EQ(contents("a", "!r", 10), std::vector<std::string>{"hola"});
  auto journal = raw().QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->Text(0), "wal");
}

TEST_F(StoreTest, OpenFailures) {
  std::ofstream(dir_.Join("file")) << "x";
  auto s = SQLiteStore::New(dir_.Join("file/sub/memory.db"), core::Logger::Discard());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("create memory db dir: ")) << s.error().Message();

  std::filesystem::create_directories(dir_.Join("isdir.db"));
  s = SQLiteStore::New(dir_.Join("isdir.db"), core::Logger::Discard());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("open memory db: ")) << s.error().Message();

  // SQLite reads the header at the first statement, not when the file is opened, so this failure
  // may come later than the two above; the test looks for the cause alone, without a prefix.
  std::ofstream(dir_.Join("junk.db")) << std::string(8192, 'j');
  s = SQLiteStore::New(dir_.Join("junk.db"), core::Logger::Discard());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("not a database"), std::string::npos) << s.error().Message();
}

TEST_F(StoreTest, FactsAreScopedReplacedAndDeleted) {
  // Returns key=value pairs as a set, so the order of the rows is left open, and checks on the way
  // that no row of another agent or subject slipped in.
  auto recall = [&](const std::string& agent, const std::string& subject,
                    std::optional<std::string> key) {
    auto facts = store_->RecallFacts(bg(), agent, subject, key);
    EXPECT_TRUE(facts.has_value());
    std::set<std::string> out;
    for (const auto& f : facts.value_or(std::vector<Fact>{})) {
      EXPECT_EQ(f.AgentID, agent);
      EXPECT_EQ(f.Subject, subject);
      out.insert(f.Key + "=" + f.Value);
    }
    return out;
  };
  using Set = std::set<std::string>;

  ASSERT_TRUE(store_->SaveFact(bg(), {"a", "ana", "lang", "go", {}}));
  auto first = store_->RecallFacts(bg(), "a", "ana", "lang");
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  ASSERT_TRUE(store_->SaveFact(bg(), {"a", "ana", "lang", "c++", {}}));
  ASSERT_TRUE(store_->SaveFact(bg(), {"a", "ana", "tz", "UTC", {}}));
  ASSERT_TRUE(store_->SaveFact(bg(), {"b", "ana", "lang", "rust", {}}));

  auto second = store_->RecallFacts(bg(), "a", "ana", "lang");
  ASSERT_TRUE(second.has_value() && second->size() == 1);
  EXPECT_EQ((*second)[0].Value, "c++");
  // Strictly later although the two saves follow each other at once, so the stored time must be
  // finer than a second.
  EXPECT_GT((*second)[0].UpdatedAt, (*first)[0].UpdatedAt);

  EXPECT_EQ(recall("a", "ana", std::nullopt), (Set{"lang=c++", "tz=UTC"}));
  EXPECT_EQ(recall("a", "ana", std::string("")), Set{});  // empty key is a key, not "all"
  EXPECT_EQ(recall("b", "ana", std::nullopt), Set{"lang=rust"});
  EXPECT_EQ(recall("a", "nobody", std::nullopt), Set{});
  EXPECT_EQ(logs("memory_save_fact").size(), 4u);
  EXPECT_FALSE(logs("memory_recall").empty());

  ASSERT_TRUE(store_->DeleteFacts(bg(), "a", "ana", "nothing-here"));
  ASSERT_TRUE(store_->DeleteFacts(bg(), "a", "ana", "tz"));
  EXPECT_EQ(recall("a", "ana", std::nullopt), Set{"lang=c++"});
  ASSERT_TRUE(store_->DeleteFacts(bg(), "a", "ana", std::nullopt));
  EXPECT_EQ(recall("a", "ana", std::nullopt), Set{});
  EXPECT_EQ(recall("b", "ana", std::nullopt), Set{"lang=rust"});
}

TEST_F(StoreTest, TimesAreStoredAsUTCText) {
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(store_->SaveFact(bg(), {"a", "s", "k", "v", {}}));
  save("a", "!r", "hola");
  auto after = std::chrono::system_clock::now();

  auto db = raw();
  // The fraction is optional and its last digit is not zero: .5 fits, .50 and .0 do not. It holds
  // at most nine digits.
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? \+0000 UTC)");
  for (const char* sql : {"SELECT updated_at, typeof(updated_at) FROM facts",
                          "SELECT created_at, typeof(created_at) FROM messages"}) {
    auto row = db.QueryRow(sql);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(std::regex_match(row->Text(0), form)) << row->Text(0);
    EXPECT_EQ(row->Text(1), "text");
    auto t = ParseTime(row->Text(0));
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, before - std::chrono::microseconds(1));
    EXPECT_LE(*t, after + std::chrono::seconds(1));
  }
  // The management side counts recent messages with SQLite's own time functions.
  auto recent = db.QueryRow(
      "SELECT count(*) FROM messages WHERE created_at > datetime('now','-24 hours')");
  // The comparison in the query is one of texts. It follows time because both sides begin with
  // year, month, day, hour, minute and second at fixed widths and both are in UTC.
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(recent->Int64(0), 1);
}

TEST_F(StoreTest, LoadMessagesKeepsTheNewestInChronologicalOrder) {
  for (int i = 0; i < 30; i++) save("a", "!r", fmt::format("m{:02d}", i));
  save("a", "!other", "elsewhere");
  save("b", "!r", "other agent");

  std::vector<std::string> want;
  // The limit picks the newest, yet they come back oldest first: of m00 to m29 a limit of 20
  // leaves m10 to m29, in that order.
  for (int i = 10; i < 30; i++) want.push_back(fmt::format("m{:02d}", i));
  EXPECT_EQ(contents("a", "!r", 20), want);
  EXPECT_EQ(contents("a", "!r", 100).size(), 30u);
  EXPECT_EQ(contents("a", "!r", 100).front(), "m00");
  EXPECT_TRUE(contents("a", "!nothing", 20).empty());

  auto msgs = store_->LoadMessages(bg(), "a", "!r", 2);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].AgentID, "a");
  EXPECT_EQ((*msgs)[0].RoomID, "!r");
  EXPECT_EQ((*msgs)[0].Role, "user");
  EXPECT_LT((*msgs)[0].CreatedAt, (*msgs)[1].CreatedAt);
  auto loaded = logs("memory_load_msgs");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back()["count"], 2);
  EXPECT_EQ(loaded.back()["room"], "!r");
}

TEST_F(StoreTest, LoadMessagesOrdersByTimeAndReadsForeignRows) {
  // Rows written by another writer: out of insertion order, and one with the column default.
  auto db = raw();
  const char* insert =
      "INSERT INTO messages (agent_id, room_id, role, content, created_at) VALUES (?,?,?,?,?)";
  // Inserted as third, first, second, so sorting by row id would fail. The three times are written
  // in different forms and still sort right as plain text, since a space comes before a dot:
  // 10:00:02 +0000 before 10:00:02.5.
  ASSERT_TRUE(db.Execute(insert, {"a", "!r", "user", "third", "2024-01-01 10:00:02.5 +0000 UTC"}));
  ASSERT_TRUE(db.Execute(insert, {"a", "!r", "user", "first", "2024-01-01 10:00:01"}));
  ASSERT_TRUE(db.Execute(insert, {"a", "!r", "assistant", "second", "2024-01-01 10:00:02 +0000 UTC"}));
  ASSERT_TRUE(db.Execute("INSERT INTO messages (agent_id, room_id, role, content) "
                         "VALUES ('a', '!r', 'user', 'defaulted')"));
  save("a", "!r", "ours");
  EXPECT_EQ(contents("a", "!r", 10),
            (std::vector<std::string>{"first", "second", "third", "defaulted", "ours"}));

  // One unreadable time fails the whole load with the bad text in the message; the row is not
  // skipped. It goes into a room of its own, away from the checks above.
  ASSERT_TRUE(db.Execute(insert, {"a", "!bad", "user", "x", "yesterday"}));
  auto msgs = store_->LoadMessages(bg(), "a", "!bad", 10);
  ASSERT_FALSE(msgs.has_value());
  EXPECT_NE(msgs.error().Message().find("yesterday"), std::string::npos);
}

TEST_F(StoreTest, DeleteMessagesByRoomOrAll) {
  save("a", "!r1", "x");
  save("a", "!r2", "y");
  save("b", "!r1", "z");
  ASSERT_TRUE(store_->DeleteMessages(bg(), "a", std::string("!r1")));
  EXPECT_TRUE(contents("a", "!r1", 10).empty());
  EXPECT_EQ(contents("a", "!r2", 10).size(), 1u);
  ASSERT_TRUE(store_->DeleteMessages(bg(), "a", std::nullopt));
  EXPECT_TRUE(contents("a", "!r2", 10).empty());
  EXPECT_EQ(contents("b", "!r1", 10), std::vector<std::string>{"z"});
  ASSERT_TRUE(store_->DeleteMessages(bg(), "nobody", std::nullopt));
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  // Threads share one store, and a second store on the same file competes for the lock.
  auto other = open();
  ASSERT_TRUE(other);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Even threads share the fixture's store and odd ones the second, so calls compete both
      // inside a store and for the file's lock.
      SQLiteStore* s = t % 2 == 0 ? store_.get() : other.get();
      for (int i = 0; i < kEach; i++) {
        // The number is padded so that text order is write order, which is_sorted relies on below:
        // t0-009 sorts before t0-010.
        std::string text = fmt::format("t{}-{:03d}", t, i);
        if (!s->SaveMessage(bg(), {"a", "!r", "user", text, {}})) failures++;
        if (!s->SaveFact(bg(), {"a", fmt::format("t{}", t), "n", text, {}})) failures++;
        if (i % 10 == 0 && !s->LoadMessages(bg(), "a", "!r", 20)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto all = contents("a", "!r", 100000);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // Each thread's own turns come back in the order it wrote them.
  for (int t = 0; t < kThreads; t++) {
    std::vector<std::string> mine;
    for (const auto& c : all) {
      if (c.starts_with(fmt::format("t{}-", t))) mine.push_back(c);
    }
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << t;
    EXPECT_EQ(mine.size(), static_cast<size_t>(kEach));
  }
}

TEST_F(StoreTest, LockedDatabaseFailsClearlyAndKeepsRows) {
  store_ = open(Options{.busy_timeout_ms = 50});
  save("a", "!r", "before");
  auto db = raw();
  {
    // Begin has to take the lock at once; a deferred transaction that has run no statement would
    // block nobody.
    auto tx = db.Begin();  // another writer holds the write lock
    ASSERT_TRUE(tx.has_value());
    auto st = store_->SaveMessage(bg(), {"a", "!r", "user", "blocked", {}});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Database::IsBusy(st.error()));
    EXPECT_NE(st.error().Message().find("database is locked"), std::string::npos)
        << st.error().Message();
    auto errs = logs("memory_save_msg_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["room"], "!r");
    EXPECT_EQ(errs[0]["level"], "ERROR");

    auto fst = store_->SaveFact(bg(), {"a", "s", "k", "v", {}});
    ASSERT_FALSE(fst.has_value());
    EXPECT_EQ(logs("memory_save_fact_error").size(), 1u);
    EXPECT_FALSE(store_->DeleteMessages(bg(), "a", std::nullopt).has_value());
    // Readers are not blocked by a writer in WAL mode.
    EXPECT_EQ(contents("a", "!r", 10), std::vector<std::string>{"before"});
  }
  // The transaction ended with its block, and the store is usable again as it stands. The blocked
  // message is not among the rows: it is not retried later.
  save("a", "!r", "after");
  EXPECT_EQ(contents("a", "!r", 10), (std::vector<std::string>{"before", "after"}));
}

TEST_F(StoreTest, FullDiskFailsTheWriteAndKeepsEarlierRows) {
  for (int i = 0; i < 5; i++) save("a", "!r", fmt::format("m{}", i));
  // A file size limit makes the next write to the log short, as a full disk would.
  std::uintmax_t wal = std::filesystem::file_size(path_ + "-wal");
  // By default this signal ends the process when a write passes the size limit; ignored, it lets
  // write fail with an error that SQLite can report.
  auto prevHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  // Room for 100 more bytes is less than one log frame, which carries a whole page, so not even
  // the first one fits.
  limited.rlim_cur = wal + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto st = store_->SaveMessage(bg(), {"a", "!r", "user", std::string(64 * 1024, 'x'), {}});
  // The limit holds for the whole process, so it is lifted before any check on the result can end
  // the test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, prevHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Message().empty());
  EXPECT_EQ(logs("memory_save_msg_error").size(), 1u);
  // The same store writes on after the failure, and the reopened file shows m0 to m5 without a
  // trace of the large message.
  save("a", "!r", "m5");
  ASSERT_TRUE(store_->Close());
  store_ = open();
  EXPECT_EQ(contents("a", "!r", 10),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
}

// The file is set up for WAL with synchronous NORMAL; a commit that SaveMessage reported
// must still be there when the writing process dies by SIGKILL in the middle of its writes.
TEST_F(StoreTest, CommittedMessagesSurviveTheWriterBeingKilled) {
  store_.reset();  // the child opens the file on its own; no connection crosses the fork
  // The child writes a number here after each save that returned success, so the parent knows
  // which messages were reported as committed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit or by the signal. Returning from here would run the fixture's
  // cleanup in the child as well and remove the directory under the parent.
  if (child == 0) {
    ::close(report[0]);
    auto s = SQLiteStore::New(path_, core::Logger::Discard());
    if (!s) ::_exit(2);
    for (int i = 0;; ++i) {
      if (!(*s)->SaveMessage(bg(), {"a", "!r", "user", fmt::format("m{}", i), {}})) ::_exit(3);
      std::string line = fmt::format("{}\n", i);
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::_exit(4);
      }
    }
  }
  ::close(report[1]);
  // Read the child's reports of committed writes until it has made 200, then kill it while
  // it is writing the next ones.
  std::string reported;
  auto count = [&] { return std::count(reported.begin(), reported.end(), '\n'); };
  char buf[4096];
  while (count() < 200) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    // Zero means that the child is gone. It can be seen because the parent closed its own writing
    // end above; with that open, read would wait forever.
    ASSERT_GT(n, 0) << "the child stopped writing";
    reported.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the child stopped on an error it would have exited with 2, 3 or 4, and the test would
  // prove nothing about a kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Reports written before the kill stay in the pipe after the child's death and count as well;
  // the loop ends at end of file.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    reported.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  const long committed = count();  // every report was written after its commit returned

  store_ = open();
  ASSERT_TRUE(store_);
  auto msgs = store_->LoadMessages(bg(), "a", "!r", 1000000);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  // At least, not exactly: the child may die after a commit and before its report. It saves one
  // message at a time, so there can be one more than reported.
  ASSERT_GE(static_cast<long>(msgs->size()), committed);
  for (long i = 0; i < committed; ++i) EXPECT_EQ((*msgs)[i].Content, fmt::format("m{}", i));
  auto check = raw().QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->Text(0), "ok");
  EXPECT_EQ(raw().QueryRow("PRAGMA journal_mode").value().Text(0), "wal");
}

TEST_F(StoreTest, EndedContextOrClosedStoreWritesNothing) {
  auto [ctx, cancel] = core::WithCancel(bg());
  cancel();
  // The context ended before the call, so nothing may be written; the read with bg() below
  // confirms it.
  auto st = store_->SaveMessage(ctx, {"a", "!r", "user", "x", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::Cancelled));
  EXPECT_FALSE(store_->LoadMessages(ctx, "a", "!r", 10).has_value());
  EXPECT_TRUE(contents("a", "!r", 10).empty());

  ASSERT_TRUE(store_->Close());
  st = store_->SaveFact(bg(), {"a", "s", "k", "v", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::Closed));
  EXPECT_FALSE(store_->RecallFacts(bg(), "a", "s", std::nullopt).has_value());
}

// Opens a database with no schema, so the tables found are those the test's migrations made.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = core::Database::Open(dir_.Join("m.db"));
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    auto rows = db_.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    for (const auto& r : rows.value()) out.push_back(r.Text(0));
    return out;
  }
  testutil::TempDir dir_;
  core::Database db_;
};

TEST_F(MigrationTest, RunsFilesInNameOrderAndToleratesReruns) {
  // Given out of order: 002 needs the table 001 creates.
  const Migration files[] = {
      {"migrations/002_more.sql", "ALTER TABLE t ADD COLUMN extra TEXT; CREATE TABLE u (x);"},
      {"migrations/001_base.sql", "CREATE TABLE t (id INTEGER); CREATE TABLE v (y);"},
  };
  // Running them in the order given would fail at ALTER TABLE t, as t would not exist yet.
  ASSERT_TRUE(applyMigrations(db_, files));
  EXPECT_EQ(tables(), (std::vector<std::string>{"t", "u", "v"}));
  // Again: 001 stops at "already exists", 002 at "duplicate column"; both are tolerated.
  ASSERT_TRUE(applyMigrations(db_, files));

  // Errors that mean a step was already applied are tolerated, a syntax error is not, and the
  // message names the file.
  const Migration broken[] = {{"migrations/003_bad.sql", "CREATE TABLE w (z); SELEKT 1;"}};
  auto st = applyMigrations(db_, broken);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("migrate migrations/003_bad.sql: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("syntax error"), std::string::npos);
}

TEST_F(MigrationTest, EmbeddedSchemaIsRerunnable) {
  auto files = EmbeddedMigrations();
  // A new migration file changes this count and has to be added here.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "migrations/001_init.sql");
  ASSERT_TRUE(applyMigrations(db_, files));
  ASSERT_TRUE(applyMigrations(db_, files));
  auto tbls = tables();
  EXPECT_NE(std::find(tbls.begin(), tbls.end(), "facts"), tbls.end());
  EXPECT_NE(std::find(tbls.begin(), tbls.end(), "messages"), tbls.end());
  // In LIKE the underscore stands for any one character. Indexes SQLite makes itself begin with
  // sqlite_ and stay out of the count.
  auto idx = db_.Query("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                       "ORDER BY name");
  ASSERT_TRUE(idx.has_value());
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].Text(0), "idx_facts_subject");
  EXPECT_EQ((*idx)[1].Text(0), "idx_messages_room");
}

}  // namespace
}  // namespace shell::memory
