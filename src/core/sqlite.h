// A thin RAII layer over the SQLite C API: connections set up for WAL and a busy timeout,
// scripts, prepared statements with typed binding, row queries and transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core {

// Bytes bound or read as a BLOB (text values are std::string).
struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};

// One SQL value. An int converts to int64_t and a C string to std::string; other integer
// types need a cast.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, SqlBlob>;

// One result row; the getters convert the way SQLite itself would.
struct SqlRow {
  std::vector<SqlValue> values;

  size_t Size() const { return values.size(); }
  bool IsNull(size_t i) const;
  int64_t Int64(size_t i) const;
  double Double(size_t i) const;
  // Text and blob values as bytes, numbers in decimal, NULL as "".
  std::string Text(size_t i) const;
};

struct ExecResult {
  int64_t changes = 0;            // rows changed by the statement
  int64_t last_insert_rowid = 0;  // rowid of the last insert on this connection
};

struct DatabaseOptions {
  bool read_only = false;
  // Create the file when it is missing (not with read_only).
  bool create = true;
  // Create the missing directories above the file, with dir_mode.
  bool create_parent_dirs = false;
  unsigned dir_mode = 0755;
  // Run "PRAGMA journal_mode=WAL" and then "PRAGMA busy_timeout=<ms>" (a negative value
  // skips it) right after opening; either failing fails the open.
  bool wal = true;
  int busy_timeout_ms = 5000;
  // Then run "PRAGMA synchronous=NORMAL" (with wal only): a commit no longer waits for an
  // fsync of the write-ahead log. Committed rows still survive the process being killed;
  // only an OS crash or a power loss may roll back the newest commits, and the file never
  // corrupts. For the memory and knowledge databases, whose writes sit on a message's path.
  bool synchronous_normal = false;
  // Run "PRAGMA query_only=ON": the connection refuses every write.
  bool query_only = false;
};

class Statement;
class Transaction;

// One connection. It may be shared by several threads: every call takes the connection's
// lock, and a Transaction keeps it until it ends, so other threads' statements wait
// instead of slipping into someone else's transaction. Statements and transactions keep
// the connection alive; they belong to one thread at a time.
//
// Errors carry SQLite's message. Kinds: SQLITE_BUSY / SQLITE_LOCKED -> Unavailable
// (IsBusy), a query without rows -> NotFound (IsNoRows, "sql: no rows in result set"),
// unique or primary key violations -> AlreadyExists, read-only refusals -> PermissionDenied,
// a closed database -> Closed.
class Database {
 public:
  // Errors read "open database <path>: <cause>"; a failing pragma adds its text:
  // "open database <path>: PRAGMA journal_mode=WAL: database is locked".
  static Result<Database> Open(const std::string& path, const DatabaseOptions& options = {});

  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  // Closes the connection; statements still alive fail afterwards. Later calls do nothing.
  Status Close();
  bool IsOpen() const;
  const std::string& Path() const;

  // Runs a script of statements in order, stopping at the first failure (migrations).
  Status Exec(std::string_view script);
  // One statement; trailing white space and comments are allowed, a second statement is not.
  Result<Statement> Prepare(std::string_view sql);
  // Prepares, binds params to ?1..?n and steps to the end.
  Result<ExecResult> Execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  Result<std::vector<SqlRow>> Query(std::string_view sql,
                                    const std::vector<SqlValue>& params = {});
  // The first row; NotFound "sql: no rows in result set" when there is none.
  Result<SqlRow> QueryRow(std::string_view sql, const std::vector<SqlValue>& params = {});

  // BEGIN IMMEDIATE: takes the write lock at once (waiting up to the busy timeout).
  Result<Transaction> Begin();

  // Of the last statement on this connection; use Execute's result when other threads
  // share the connection.
  int64_t LastInsertRowId() const;
  int64_t Changes() const;

  static bool IsBusy(const Error& e) { return e.Is(ErrorKind::Unavailable); }
  static bool IsNoRows(const Error& e) { return e.Is(ErrorKind::NotFound); }

  struct State;

 private:
  explicit Database(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // index counts from 1. A name may carry its prefix (":id", "@id", "$id") or not ("id").
  Status Bind(int index, const SqlValue& value);
  Status Bind(std::string_view name, const SqlValue& value);
  // Binds ?1..?n; the count must match the statement's parameters.
  Status BindAll(const std::vector<SqlValue>& params);
  Status ClearBindings();

  // True when a row is ready for the column getters, false when the statement is done.
  Result<bool> Step();
  // Steps to the end; the changes of the statement.
  Result<ExecResult> Run();
  // Ready to step again from the start; bindings stay.
  Status Reset();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string ColumnText(int i) const;
  SqlValue Column(int i) const;
  SqlRow Row() const;

 private:
  friend class Database;
  Statement(std::shared_ptr<Database::State> state, sqlite3_stmt* stmt)
      : state_(std::move(state)), stmt_(stmt) {}
  std::shared_ptr<Database::State> state_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it ends without a successful Commit.
// Holds the connection's lock from Begin to its end: use it on the thread that began it.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  Status Rollback();
  bool Active() const { return active_; }

 private:
  friend class Database;
  Transaction(std::shared_ptr<Database::State> state, std::unique_lock<std::recursive_mutex> lock)
      : state_(std::move(state)), lock_(std::move(lock)), active_(true) {}
  std::shared_ptr<Database::State> state_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool active_ = false;
};

}  // namespace core
