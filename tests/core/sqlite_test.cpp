/*
 * Exercises a SQLite wrapper against real database files, checking both the results it returns and
 * the exact error text and kinds it reports. Tests open connections through a fixture that owns a
 * temporary directory, so file names such as memory.db can repeat between tests without sharing
 * data. Calls return result objects that are tested for success before being dereferenced, and
 * short values are read back as text through one helper. The later tests open several connections
 * or share one between threads, using atomics and sleeps to arrange that a lock is really held
 * when the competing call runs.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace core {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards the
    // same string holds the name of the created directory.
    std::string tmpl = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Databases are locals of the test body, so they are already closed when the directory is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // with EXPECT and a default-constructed Database is returned. Later calls on it then fail as
  // errors, as the last test shows for Query.
  Database MustOpen(const std::string& name, DatabaseOptions options = {}) {
    auto db = Database::Open(PathOf(name), options);
    EXPECT_TRUE(db) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : Database();
  }

  // Returns only column 0 of the row, as text, which is why numeric results are compared with
  // strings such as "5000". A failed query records the SQL and the error, then yields an empty
  // string.
  static std::string One(Database& db, const std::string& sql) {
    auto row = db.QueryRow(sql);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Message());
    return row ? row->Text(0) : "";
  }

  fs::path dir_;
};

TEST_F(SqliteTest, OpenTurnsOnWalAndBusyTimeout) {
  auto db = MustOpen("memory.db");
  EXPECT_EQ(One(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(db, "PRAGMA busy_timeout"), "5000");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
  // The -wal file appears with the first write and stays while a connection is open, so it proves
  // that the mode is in real use and not merely reported.
  EXPECT_TRUE(fs::exists(PathOf("memory.db-wal")));

  // WAL: a second connection reads the committed state while a write is in progress.
  auto other = MustOpen("memory.db", {.busy_timeout_ms = 250});
  // The busy timeout belongs to the connection, not to the file, so this one has its own value
  // beside the 5000 of the first.
  EXPECT_EQ(One(other, "PRAGMA busy_timeout"), "250");
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  // Runs on the connection that holds the transaction and so becomes part of it. The other
  // connection keeps counting 1 row until Commit, then sees 2.
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(One(other, "SELECT count(*) FROM t"), "1");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(One(other, "SELECT count(*) FROM t"), "2");

  // A negative timeout ends up as 0, meaning no waiting at all. Without WAL, a new file stays in
  // SQLite's default "delete" journal mode.
  auto plain = MustOpen("plain.db", {.wal = false, .busy_timeout_ms = -1});
  EXPECT_EQ(One(plain, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(One(plain, "PRAGMA busy_timeout"), "0");
}

// synchronous: FULL (2) unless asked for NORMAL (1), which only a WAL connection gets.
TEST_F(SqliteTest, SynchronousNormalOnlyWhenAskedAndWithWal) {
  struct Case {
    const char* file;
    DatabaseOptions options;
    const char* journal;
    const char* synchronous;
  } cases[] = {
      {"default.db", {}, "wal", "2"},
      {"normal.db", {.synchronous_normal = true}, "wal", "1"},
      {"rollback.db", {.wal = false, .synchronous_normal = true}, "delete", "2"},
  };
  // WAL mode is stored in the database file itself, so every case uses its own file and cannot
  // inherit the mode of the one before.
  for (const auto& c : cases) {
    auto db = MustOpen(c.file, c.options);
    EXPECT_EQ(One(db, "PRAGMA journal_mode"), c.journal) << c.file;
    EXPECT_EQ(One(db, "PRAGMA synchronous"), c.synchronous) << c.file;
    EXPECT_EQ(One(db, "PRAGMA busy_timeout"), "5000") << c.file;
  }
}

TEST_F(SqliteTest, ParentDirectoriesOnlyOnRequest) {
  std::string path = PathOf("a/b/memory.db");
  auto missing = Database::Open(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open database " + path + ": unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  ::mode_t old = ::umask(022);
  // The umask is pinned to 022 just before this so that the permission checks do not depend on the
  // environment: the default directories must come out as 0755, while 0700 loses no bits to the
  // mask. It is process-wide, and is restored before the first ASSERT, which could leave the test
  // early.
  auto db = Database::Open(path, {.create_parent_dirs = true});
  auto secret = Database::Open(PathOf("c/crypto.db"), {.create_parent_dirs = true, .dir_mode = 0700});
  ::umask(old);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_TRUE(fs::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // SQLite itself accepts an empty name and opens a private temporary database, so the wrapper has
  // to refuse it explicitly or data would silently vanish on close.
  auto empty = Database::Open("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrorKind::InvalidArgument));
}

TEST_F(SqliteTest, OpenFailsWhenAPragmaFails) {
  // A rollback-journal database held under an exclusive lock cannot switch to WAL.
  auto holder = MustOpen("locked.db", {.wal = false});
  // The script deliberately ends inside the transaction, so the exclusive lock outlives this Exec
  // and is held until the COMMIT below.
  ASSERT_TRUE(holder.Exec("CREATE TABLE t(a); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  auto db = Database::Open(PathOf("locked.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(),
            "open database " + PathOf("locked.db") + ": PRAGMA journal_mode=WAL: database is locked");
  EXPECT_TRUE(Database::IsBusy(db.error()));
  ASSERT_TRUE(holder.Exec("COMMIT"));
  // Opening the same file now succeeds, which shows that the lock alone caused the failure.
  EXPECT_TRUE(Database::Open(PathOf("locked.db")));
}

TEST_F(SqliteTest, ReadOnlyAndQueryOnlyRefuseWrites) {
  // A read-only open must not create the file, unlike a normal open.
  auto ro = Database::Open(PathOf("missing.db"), {.read_only = true, .wal = false});
  ASSERT_FALSE(ro);
  EXPECT_FALSE(fs::exists(PathOf("missing.db")));

  {
    // The inner scope closes the writing connection before the file is reopened with restricted
    // options.
    auto db = MustOpen("memory.db");
    ASSERT_TRUE(db.Exec("CREATE TABLE messages(agent_id TEXT); INSERT INTO messages VALUES ('a');"));
  }
  // Two different routes to the same refusal: the first opens the file read-only, the second opens
  // it normally but forbids writes on the connection. Reads work in both, and both give the same
  // message and error kind.
  for (DatabaseOptions opts : {DatabaseOptions{.read_only = true, .wal = false, .busy_timeout_ms = -1},
                               DatabaseOptions{.wal = false, .busy_timeout_ms = -1, .query_only = true}}) {
    auto db = Database::Open(PathOf("memory.db"), opts);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(One(*db, "SELECT count(*) FROM messages"), "1");
    auto w = db->Execute("DELETE FROM messages");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "attempt to write a readonly database");
    EXPECT_TRUE(w.error().Is(ErrorKind::PermissionDenied));
  }
}

TEST_F(SqliteTest, ExecRunsScriptsAndStopsAtTheFirstFailure) {
  auto db = MustOpen("memory.db");
  // The third statement fails because t exists. The script is not wrapped in a transaction, so the
  // first two statements keep their effect, and the fourth never runs.
  auto s = db.Exec(R"(
    CREATE TABLE t(a);
    INSERT INTO t VALUES (1);
    CREATE TABLE t(b);
    INSERT INTO t VALUES (2);
  )");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "table t already exists");
  // group_concat folds the whole table into one value, so a single row read checks every row: "1"
  // here, where "1,2" would mean the script had carried on.
  EXPECT_EQ(One(db, "SELECT group_concat(a) FROM t"), "1");

  auto col = db.Exec("ALTER TABLE t ADD COLUMN c; ALTER TABLE t ADD COLUMN c;");
  ASSERT_FALSE(col);
  EXPECT_EQ(col.error().Message(), "duplicate column name: c");
}

TEST_F(SqliteTest, BadSqlCarriesSqlitesMessage) {
  auto db = MustOpen("memory.db");
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM nope", "no such table: nope"},
      {"SELECT nope FROM sqlite_master", "no such column: nope"},
  };
  // These errors arise while the SQL is compiled, so Prepare and Query must report the same text.
  for (const auto& c : cases) {
    auto p = db.Prepare(c.sql);
    ASSERT_FALSE(p) << c.sql;
    EXPECT_EQ(p.error().Message(), c.message);
    auto q = db.Query(c.sql);
    ASSERT_FALSE(q) << c.sql;
    EXPECT_EQ(q.error().Message(), c.message);
  }
  // A prepared statement covers one SQL statement. A second one is rejected rather than dropped,
  // whereas whitespace and comments after the semicolon are accepted. Text holding only a comment
  // yields no statement and is refused too.
  auto two = db.Prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Is(ErrorKind::InvalidArgument));
  EXPECT_TRUE(db.Prepare("SELECT 1; -- trailing comment\n  "));
  auto empty = db.Prepare("  -- nothing\n");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrorKind::InvalidArgument));
}

TEST_F(SqliteTest, TypedBindingsRoundTrip) {
  auto db = MustOpen("memory.db");
  // Columns declared without a type have no conversion rules, so SQLite stores each value in the
  // type it was bound with.
  ASSERT_TRUE(db.Exec("CREATE TABLE v(t, b, i, d, n)"));
  const std::string text("with\0nul and ünïcode", 21);
  // The explicit length keeps the leading zero byte; built from the bare pointer, the string would
  // be empty.
  const SqlBlob blob{std::string("\x00\x01\xff", 3)};
  const int64_t big = INT64_MAX;

  // Mixes the parameter styles SQLite knows. They are numbered from 1 in order of appearance,
  // giving :t=1, @b=2, $i=3, ?4=4 and :n=5, which is the order BindAll fills below.
  auto ins = db.Prepare("INSERT INTO v VALUES (:t, @b, $i, ?4, :n)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->Bind(":t", text));
  ASSERT_TRUE(ins->Bind("@b", blob));
  ASSERT_TRUE(ins->Bind("i", big));  // without prefix
  ASSERT_TRUE(ins->Bind(4, 2.5));
  ASSERT_TRUE(ins->Bind("n", nullptr));
  auto r = ins->Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->changes, 1);
  EXPECT_EQ(r->last_insert_rowid, 1);

  // Reuse with new values; an empty blob stays a blob, not NULL.
  ASSERT_TRUE(ins->Reset());
  // Reset must come first, because SQLite refuses new bindings on a statement that has been
  // stepped and not reset.
  ASSERT_TRUE(ins->BindAll({"second", SqlBlob{}, 7, -1.25, nullptr}));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db.LastInsertRowId(), 2);
  // Counts the rows changed by the latest statement only, so it is 1 and not 2 after the second
  // insert.
  EXPECT_EQ(db.Changes(), 1);

  // typeof(b) is selected because an empty blob and NULL could look alike once read as text.
  auto rows = db.Query("SELECT t, b, i, d, n, typeof(b) FROM v ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const SqlRow& first = (*rows)[0];
  EXPECT_EQ(first.values[0], SqlValue(text));
  EXPECT_EQ(first.values[1], SqlValue(blob));
  EXPECT_EQ(first.Int64(2), big);
  EXPECT_EQ(first.Double(3), 2.5);
  EXPECT_TRUE(first.IsNull(4));
  EXPECT_EQ((*rows)[1].Text(0), "second");
  EXPECT_EQ((*rows)[1].Text(5), "blob");
  EXPECT_EQ((*rows)[1].Text(2), "7");

  auto sel = db.Prepare("SELECT t, i, d, n FROM v WHERE i = ?");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->Bind(1, 7));
  auto step = sel->Step();
  // The outer test means the step did not fail; the inner one means a row is available. After the
  // last row a step still succeeds but holds false.
  ASSERT_TRUE(step && *step);
  EXPECT_EQ(sel->ColumnCount(), 4);
  EXPECT_EQ(sel->ColumnName(1), "i");
  EXPECT_EQ(sel->ColumnText(0), "second");
  EXPECT_EQ(sel->ColumnInt64(1), 7);
  EXPECT_EQ(sel->ColumnDouble(2), -1.25);
  EXPECT_TRUE(sel->ColumnIsNull(3));
  step = sel->Step();
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
}

TEST_F(SqliteTest, BindingMistakesAreErrors) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a, b)"));
  // SQLite would treat an unbound parameter as NULL and insert the row, so the wrapper compares
  // the counts itself.
  auto count = db.Execute("INSERT INTO t VALUES (?, ?)", {1});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "sql: expected 2 arguments, got 1");
  auto st = db.Prepare("INSERT INTO t VALUES (:a, :b)");
  ASSERT_TRUE(st);
  // Indexes start at 1, so with two parameters 3 is the first one out of range.
  auto range = st->Bind(3, 1);
  ASSERT_FALSE(range);
  EXPECT_TRUE(range.error().Is(ErrorKind::InvalidArgument));
  auto name = st->Bind("c", 1);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "sql: no parameter named c");
}

TEST_F(SqliteTest, NoRowsAndConstraintKinds) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE facts(k TEXT PRIMARY KEY, v)"));
  // An empty result is an error for QueryRow, with its own test function so callers can tell it
  // from real failures.
  auto none = db.QueryRow("SELECT v FROM facts WHERE k = ?", {"x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sql: no rows in result set");
  EXPECT_TRUE(Database::IsNoRows(none.error()));
  EXPECT_FALSE(Database::IsBusy(none.error()));

  ASSERT_TRUE(db.Execute("INSERT INTO facts VALUES (?, ?)", {"x", 1}));
  auto dup = db.Execute("INSERT INTO facts VALUES (?, ?)", {"x", 2});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: facts.k");
  EXPECT_TRUE(dup.error().Is(ErrorKind::AlreadyExists));

  auto upd = db.Execute("UPDATE facts SET v = v + 1");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->changes, 1);
  // The rejected duplicate left the stored 1 untouched, so the update gives 1 + 1 = 2; had it
  // overwritten the row, this would be 3.
  EXPECT_EQ(One(db, "SELECT v FROM facts"), "2");
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a)"));
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    // Commit finishes the transaction object, so a second Commit reports an error instead of
    // touching the connection.
    EXPECT_FALSE(tx->Active());
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (2)"));
    // Ends without Commit: rolled back.
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(One(db, "SELECT group_concat(a) FROM t"), "1");

  // The rollback also reaches a second connection's view of the file.
  auto other = MustOpen("memory.db");
  EXPECT_EQ(One(other, "SELECT count(*) FROM t"), "1");
}

TEST_F(SqliteTest, TransactionKeepsOtherThreadsOut) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a)"));
  std::atomic<bool> started{false};
  std::thread other;
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES ('mine')"));
    // This thread uses the same Database object, so its insert has to wait until the transaction
    // ends; otherwise it would run inside that transaction and be lost with the rollback.
    other = std::thread([&] {
      started = true;
      EXPECT_TRUE(db.Execute("INSERT INTO t VALUES ('theirs')"));
    });
    while (!started) std::this_thread::yield();
    // The flag is set before Execute is called, so it proves only that the thread runs. The pause
    // gives it time to reach the blocked call.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tx->Rollback());
  }
  // Joining must wait until the transaction is over, since the other thread cannot finish before
  // that.
  other.join();
  // The other thread's row was not swept into the rolled-back transaction.
  EXPECT_EQ(One(db, "SELECT group_concat(a) FROM t"), "theirs");
}

TEST_F(SqliteTest, LockedDatabaseGivesABusyError) {
  auto writer = MustOpen("memory.db");
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(a)"));
  auto other = MustOpen("memory.db", {.busy_timeout_ms = 100});

  auto tx = writer.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(writer.Execute("INSERT INTO t VALUES (1)"));
  auto start = std::chrono::steady_clock::now();
  auto blocked = other.Execute("INSERT INTO t VALUES (2)");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "database is locked");
  EXPECT_TRUE(Database::IsBusy(blocked.error()));
  // The bound sits slightly below the 100 ms timeout to tolerate timer rounding.
  EXPECT_GE(waited, 90ms);  // the busy timeout was honoured before giving up
  // Begin fails as well, so it takes the write lock at once; a plain deferred BEGIN would succeed
  // here and hit the lock only at its first write.
  auto begin = other.Begin();
  ASSERT_FALSE(begin);
  EXPECT_TRUE(Database::IsBusy(begin.error()));

  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(other.Execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(One(writer, "SELECT count(*) FROM t"), "2");
}

TEST_F(SqliteTest, BusyTimeoutWaitsForTheLock) {
  auto writer = MustOpen("memory.db");
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(a)"));
  auto other = MustOpen("memory.db");  // default 5000 ms
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    auto tx = writer.Begin();
    ASSERT_TRUE(tx);
    // Set only after Begin has taken the write lock, so the main thread's insert is sure to find
    // it held.
    locked = true;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tx->Commit());
  });
  while (!locked) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  auto r = other.Execute("INSERT INTO t VALUES (1)");
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT, because returning early with a joinable thread would terminate the
  // process.
  holder.join();
  ASSERT_TRUE(r) << r.error().Message();
  // The lock is held for about 300 ms, but the clock starts a little after it was taken, hence the
  // lower bound of 200 ms.
  EXPECT_GE(waited, 200ms);
}

// Agents that share one new file open it at the same moment; each open's switch to WAL must
// wait for the others instead of failing with "database is locked".
TEST_F(SqliteTest, ConnectionsOpeningOneNewFileAtOnceAllSucceed) {
  // Each round needs a new file, since only a file not yet in WAL mode makes the openers compete
  // for the switch.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "shared-" + std::to_string(round) + ".db";
    std::atomic<int> ready{0};
    // Sized before the threads start, so each one writes its own element without a lock; the
    // elements are read only after the joins.
    std::vector<std::string> errors(8);
    std::vector<std::thread> openers;
    for (size_t i = 0; i < errors.size(); ++i) {
      openers.emplace_back([&, i] {
        // Acts as a starting gate: every thread spins until all 8 have arrived, so the opens
        // overlap as closely as possible.
        ++ready;
        while (ready < static_cast<int>(errors.size())) std::this_thread::yield();
        auto db = Database::Open(PathOf(name));
        if (!db) errors[i] = db.error().Message();
      });
    }
    for (auto& t : openers) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;
  }
}

TEST_F(SqliteTest, Fts5IsAvailable) {
  auto db = MustOpen("knowledge.db");
  ASSERT_TRUE(db.Exec(R"(
    CREATE VIRTUAL TABLE IF NOT EXISTS documents USING fts5(
      slug UNINDEXED, title, content, tokenize='unicode61'
    );
  )"));
  ASSERT_TRUE(db.Execute("INSERT INTO documents VALUES (?, ?, ?)",
                         {"deploy", "Deploy guide", "How to deploy the agents with rollouts"}));
  ASSERT_TRUE(db.Execute("INSERT INTO documents VALUES (?, ?, ?)",
                         {"cooking", "Paella", "Rice, saffron and patience"}));
  // Column 2 in the snippet call is content, counting slug as 0. The matching text has 7 words,
  // under the limit of 32, so it comes back whole with no ellipsis. Ordering by rank puts the best
  // match first.
  auto hits = db.Query(
      "SELECT slug, title, snippet(documents, 2, '**', '**', '…', 32), rank FROM documents "
      "WHERE documents MATCH ? ORDER BY rank LIMIT ?",
      {"deploy", 5});
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Text(0), "deploy");
  EXPECT_EQ((*hits)[0].Text(2), "How to **deploy** the agents with rollouts");

  // The search text is a bound value, so its syntax is checked when the statement runs, not when
  // it is prepared; Query has to pass on that later error too.
  auto bad = db.Query("SELECT slug FROM documents WHERE documents MATCH ?", {"\"unterminated"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unterminated string");
}

TEST_F(SqliteTest, OneConnectionSharedByThreads) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(thread, n)"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = db.Execute("INSERT INTO t VALUES (?, ?)", {t, i});
        // The change count must belong to this call's own insert, even though other threads are
        // writing through the same connection.
        if (!r || r->changes != 1) ++failures;
        if (i % 10 == 0) {
          auto q = db.Query("SELECT count(*) FROM t WHERE thread = ?", {t});
          // Only this thread's rows are counted, so the result is exact whatever the others do:
          // after the insert with i = 10 it must be 11.
          if (!q || (*q)[0].Int64(0) != i + 1) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "200");
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  auto db = MustOpen("memory.db");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
  // Prepared before Close and stepped after it: the statement must report the closed database
  // rather than use a connection that is gone.
  auto st = db.Prepare("SELECT a FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(db.Close());
  EXPECT_FALSE(db.IsOpen());
  // Closing twice is allowed and succeeds.
  EXPECT_TRUE(db.Close());
  auto e = db.Exec("SELECT 1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrorKind::Closed));
  auto step = st->Step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().Message(), "sql: database is closed");

  Database none;
  EXPECT_FALSE(none.Query("SELECT 1"));
}

}  // namespace
}  // namespace core
