/*
 * Wraps one SQLite connection in a shared State of handle, path and recursive mutex. Open
 * configures the handle; the Statements and Transactions made from it hold shares, so the
 * connection can outlive its Database. Calls go Prepare, bind, Step, then column reads, and
 * Execute, Query and QueryRow run that chain under one hold of the mutex. A Transaction carries
 * the mutex from Begin to its end. Close sets the handle to null, which later calls test before
 * they run SQL.
 */
#include "core/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace core {

struct Database::State {
  sqlite3* db = nullptr;
  std::string path;
  // Recursive because calls nest: Execute holds it while Prepare, BindAll and Run lock it again,
  // and a thread inside its own Transaction still runs statements.
  std::recursive_mutex mu;

  ~State() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Open switches extended codes on, so the low byte gives the family: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff is 5, SQLITE_BUSY. Constraints need the full code: 2067 (unique) becomes
// AlreadyExists, while 1299 (not null) stays Unknown.
ErrorKind sqliteErrorKind(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Unavailable;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::PermissionDenied;
    case SQLITE_CONSTRAINT:
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return ErrorKind::AlreadyExists;
      }
      return ErrorKind::Unknown;
    default:
      return ErrorKind::Unknown;
  }
}

// The connection's message for the failed call (callers hold the connection's lock, so no
// other call can have replaced it).
Error sqlError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc), sqliteErrorKind(rc));
}

Error closedError() { return Error("sql: database is closed", ErrorKind::Closed); }

Error noRowsError() { return Error("sql: no rows in result set", ErrorKind::NotFound); }

// Runs a script; on failure the message sqlite3_exec reported.
Status execScript(sqlite3* db, std::string_view script) {
  std::string sql(script);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return Ok();
  Error e = errmsg != nullptr ? Error(errmsg, sqliteErrorKind(rc)) : sqlError(db, rc);
  sqlite3_free(errmsg);
  return Fail(std::move(e));
}

// Creates missing ancestors first, by recursion: for a/b/c with only a present it makes a/b, then
// a/b/c. An empty path, the parent of a bare name such as data.db, needs nothing.
Status makeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeDirs(dir.parent_path(), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  return Ok();
}

// Copies the value out, since SQLite's pointers last only until the next step, reset or
// conversion. The pointer is fetched before the byte count, as the fetch may convert the value and
// change its length. The count sets the end, so embedded zero bytes survive.
SqlValue columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return SqlBlob{std::string(p != nullptr ? p : "",
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return nullptr;
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may be gone before the
// statement is stepped. The raw SQLite code is returned for Bind to turn into an error.
int bindValue(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
          // An empty blob must still be a blob, not NULL: a non-null pointer does it.
          return sqlite3_bind_blob64(stmt, index, v.bytes.empty() ? "" : v.bytes.data(),
                                     v.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      value);
}

}  // namespace

// ---- SqlRow -------------------------------------------------------------------------------

bool SqlRow::IsNull(size_t i) const {
  return i >= values.size() || std::holds_alternative<std::nullptr_t>(values[i]);
}

// NULL and a column past the end both give 0. A double is cut toward zero (2.9 gives 2), and text
// is read up to the first character that can't belong to an integer, so "12abc" gives 12.
int64_t SqlRow::Int64(size_t i) const {
  if (i >= values.size()) return 0;
  const SqlValue& v = values[i];
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  if (auto* b = std::get_if<SqlBlob>(&v)) return std::strtoll(b->bytes.c_str(), nullptr, 10);
  return 0;
}

double SqlRow::Double(size_t i) const {
  if (i >= values.size()) return 0;
  const SqlValue& v = values[i];
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  if (auto* b = std::get_if<SqlBlob>(&v)) return std::strtod(b->bytes.c_str(), nullptr);
  return 0;
}

std::string SqlRow::Text(size_t i) const {
  if (i >= values.size()) return {};
  const SqlValue& v = values[i];
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<SqlBlob>(&v)) return b->bytes;
  return {};
}

// ---- Database -----------------------------------------------------------------------------

Result<Database> Database::Open(const std::string& path, const DatabaseOptions& options) {
  auto wrap = [&](Error cause) { return Wrap(fmt::format("open database {}", path), std::move(cause)); };
  // SQLite takes an empty name as a request for a private temporary database, whose data would
  // vanish on close, so it is refused.
  if (path.empty()) return wrap(Error("empty path", ErrorKind::InvalidArgument));
  if (options.create_parent_dirs) {
    if (auto s = makeDirs(std::filesystem::path(path).parent_path(), options.dir_mode); !s) {
      return wrap(s.error());
    }
  }

  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  auto state = std::make_shared<State>();
  state->path = path;
  int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlError(state->db, rc);
    return wrap(std::move(e));  // ~State closes the half-open handle
  }
  // Without this, a unique violation would arrive as plain SQLITE_CONSTRAINT and sqliteErrorKind
  // couldn't report AlreadyExists.
  sqlite3_extended_result_codes(state->db, 1);
  // The switch to WAL below takes a lock too: with several connections opening one new
  // file at once it found the file locked and failed the open at once. The same time limit
  // as the busy_timeout pragma (which follows the WAL pragma) covers it: as a busy handler
  // and, where SQLite reports the lock at once instead of waiting (two connections
  // upgrading their locks), by trying the switch again.
  if (options.busy_timeout_ms >= 0) sqlite3_busy_timeout(state->db, options.busy_timeout_ms);

  auto pragma = [&](const std::string& sql) -> Status {
    if (auto s = execScript(state->db, sql); !s) return Fail(Error::Wrap(sql, s.error()));
    return Ok();
  };
  if (options.wal) {
    // A negative timeout counts as 0 here, giving one attempt. With 5000, a busy result is tried
    // again after 2 ms until 5 seconds have passed; other errors end the open at once.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(options.busy_timeout_ms, 0));
    while (true) {
      auto s = pragma("PRAGMA journal_mode=WAL");
      if (s) break;
      if (!s.error().Is(ErrorKind::Unavailable) || std::chrono::steady_clock::now() >= deadline) {
        return wrap(s.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (options.busy_timeout_ms >= 0) {
    if (auto s = pragma(fmt::format("PRAGMA busy_timeout={}", options.busy_timeout_ms)); !s) {
      return wrap(s.error());
    }
  }
  if (options.wal && options.synchronous_normal) {
    // In WAL mode NORMAL syncs the log only at checkpoints, not at each commit. A commit is
    // in the OS's page cache when COMMIT returns, so it survives a crash or kill -9 of this
    // process; an OS crash or power loss can lose the last commits but never corrupts the
    // database. The same bargain as the record of handled events (written without fsync)
    // and the sync position (written at most once a second).
    if (auto s = pragma("PRAGMA synchronous=NORMAL"); !s) return wrap(s.error());
  }
  if (options.query_only) {
    if (auto s = pragma("PRAGMA query_only=ON"); !s) return wrap(s.error());
  }
  return Database(std::move(state));
}

Database::~Database() = default;

Status Database::Close() {
  if (!state_) return Ok();
  Lock lock(state_->mu);
  if (state_->db == nullptr) return Ok();
  // close_v2 defers the real close until the last statement is finalized.
  int rc = sqlite3_close_v2(state_->db);
  if (rc != SQLITE_OK) return Fail(sqlError(state_->db, rc));
  state_->db = nullptr;
  return Ok();
}

bool Database::IsOpen() const {
  if (!state_) return false;
  Lock lock(state_->mu);
  return state_->db != nullptr;
}

// Takes no lock, as path is written in Open before State is shared and not changed afterwards. The
// static string gives the returned reference a target when there is no state.
const std::string& Database::Path() const {
  static const std::string empty;
  return state_ ? state_->path : empty;
}

Status Database::Exec(std::string_view script) {
  if (!state_) return Fail(closedError());
  Lock lock(state_->mu);
  if (state_->db == nullptr) return Fail(closedError());
  return execScript(state_->db, script);
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (!state_) return Fail(closedError());
  Lock lock(state_->mu);
  if (state_->db == nullptr) return Fail(closedError());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(sqlError(state_->db, rc));
  if (stmt == nullptr) return Fail("sql: empty statement", ErrorKind::InvalidArgument);
  // Owns stmt from here on, so the early returns below finalize it.
  Statement result(state_, stmt);
  // Only white space and comments may follow: preparing them yields no statement.
  size_t used = static_cast<size_t>(tail - sql.data());
  // For "SELECT 1; SELECT 2" used is 9, and the rest compiles to a second statement, which is
  // refused. A tail that doesn't compile reports SQLite's error instead.
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(state_->db, tail, static_cast<int>(sql.size() - used), &extra,
                            nullptr);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return Fail("sql: more than one statement given to Prepare", ErrorKind::InvalidArgument);
    }
    if (rc != SQLITE_OK) return Fail(sqlError(state_->db, rc));
  }
  return result;
}

// Holds the lock from Prepare to Run, so no other thread's write can come between the statement
// and the counts that Run reads. Prepare checks for a closed connection.
Result<ExecResult> Database::Execute(std::string_view sql, const std::vector<SqlValue>& params) {
  if (!state_) return Fail(closedError());
  Lock lock(state_->mu);
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(params); !s) return Fail(s.error());
  return stmt->Run();
}

Result<std::vector<SqlRow>> Database::Query(std::string_view sql,
                                            const std::vector<SqlValue>& params) {
  if (!state_) return Fail(closedError());
  Lock lock(state_->mu);
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(params); !s) return Fail(s.error());
  std::vector<SqlRow> rows;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    rows.push_back(stmt->Row());
  }
  return rows;
}

Result<SqlRow> Database::QueryRow(std::string_view sql, const std::vector<SqlValue>& params) {
  if (!state_) return Fail(closedError());
  Lock lock(state_->mu);
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto s = stmt->BindAll(params); !s) return Fail(s.error());
  auto more = stmt->Step();
  if (!more) return Fail(more.error());
  if (!*more) return Fail(noRowsError());
  return stmt->Row();
}

Result<Transaction> Database::Begin() {
  if (!state_) return Fail(closedError());
  // A unique_lock, because it moves into the Transaction and stays locked after this returns; if
  // BEGIN fails it is released here. A second Begin on the same thread passes the recursive mutex,
  // but SQLite refuses the nested transaction.
  std::unique_lock lock(state_->mu);
  if (state_->db == nullptr) return Fail(closedError());
  if (auto s = execScript(state_->db, "BEGIN IMMEDIATE"); !s) return Fail(s.error());
  return Transaction(state_, std::move(lock));
}

int64_t Database::LastInsertRowId() const {
  if (!state_) return 0;
  Lock lock(state_->mu);
  return state_->db != nullptr ? sqlite3_last_insert_rowid(state_->db) : 0;
}

int64_t Database::Changes() const {
  if (!state_) return 0;
  Lock lock(state_->mu);
  return state_->db != nullptr ? sqlite3_changes64(state_->db) : 0;
}

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : state_(std::move(o.state_)), stmt_(std::exchange(o.stmt_, nullptr)) {}

// Finalizes the old statement under its own connection's mutex. The inner block ends before state_
// is replaced, because that may free the old State, and its mutex must not be locked then.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) {
      Lock lock(state_->mu);
      sqlite3_finalize(stmt_);
    }
    state_ = std::move(o.state_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

// Finalizes even after Close, since close_v2 keeps the connection alive inside SQLite until its
// last statement goes. The local lock is released before the member state_ is destroyed, so the
// mutex outlives it.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  Lock lock(state_->mu);
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

// SQLite refuses to bind to a statement that was stepped and not reset, so call Reset before a new
// Bind; Run resets by itself. Index 3 of two parameters gives "parameter index 3 out of range
// (1..2)".
Status Statement::Bind(int index, const SqlValue& value) {
  Lock lock(state_->mu);
  if (state_->db == nullptr) return Fail(closedError());
  int rc = bindValue(stmt_, index, value);
  if (rc == SQLITE_RANGE) {
    return Fail(fmt::format("sql: parameter index {} out of range (1..{})", index,
                            sqlite3_bind_parameter_count(stmt_)),
                ErrorKind::InvalidArgument);
  }
  if (rc != SQLITE_OK) return Fail(sqlError(state_->db, rc));
  return Ok();
}

// Finds the index, then hands over to the other Bind. A bare "id" is tried as :id, @id and $id,
// and the first match wins. SQLite answers 0 for an unknown name, as indexes start at 1.
Status Statement::Bind(std::string_view name, const SqlValue& value) {
  Lock lock(state_->mu);
  int index = 0;
  if (!name.empty() && std::string_view(":@$?").find(name.front()) != std::string_view::npos) {
    index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  } else {
    for (char prefix : {':', '@', '$'}) {
      index = sqlite3_bind_parameter_index(stmt_, fmt::format("{}{}", prefix, name).c_str());
      if (index > 0) break;
    }
  }
  if (index == 0) {
    return Fail(fmt::format("sql: no parameter named {}", name), ErrorKind::InvalidArgument);
  }
  return Bind(index, value);
}

// The count is the highest parameter index, not the number of places: "?1 OR ?1" wants one value,
// a lone ?3 wants three. Checking it first matters because SQLite treats unbound parameters as
// NULL.
Status Statement::BindAll(const std::vector<SqlValue>& params) {
  Lock lock(state_->mu);
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(want) != params.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, params.size()),
                ErrorKind::InvalidArgument);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto s = Bind(static_cast<int>(i + 1), params[i]); !s) return s;
  }
  return Ok();
}

Status Statement::ClearBindings() {
  Lock lock(state_->mu);
  sqlite3_clear_bindings(stmt_);
  return Ok();
}

// A lock conflict comes back as Unavailable, and the reset lets the caller Step again. Stepping
// after false runs the statement over from the start, so a loop must stop there.
Result<bool> Statement::Step() {
  Lock lock(state_->mu);
  if (state_->db == nullptr) return Fail(closedError());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlError(state_->db, rc);
  // Leave the statement re-runnable and release any read lock it holds.
  sqlite3_reset(stmt_);
  return Fail(std::move(e));
}

// Rows are discarded. The counts belong to the connection, so they are read under the lock held
// since the first Step. The final reset lets the caller bind and Run again; on failure Step has
// already reset.
Result<ExecResult> Statement::Run() {
  Lock lock(state_->mu);
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  ExecResult r{sqlite3_changes64(state_->db), sqlite3_last_insert_rowid(state_->db)};
  sqlite3_reset(stmt_);
  return r;
}

Status Statement::Reset() {
  Lock lock(state_->mu);
  // The return value repeats the last Step's error, which the caller has already seen.
  sqlite3_reset(stmt_);
  return Ok();
}

int Statement::ColumnCount() const {
  Lock lock(state_->mu);
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int i) const {
  Lock lock(state_->mu);
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

// Ask before reading the column as another type: once a getter has converted the value, SQLite no
// longer defines its type.
bool Statement::ColumnIsNull(int i) const {
  Lock lock(state_->mu);
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int i) const {
  Lock lock(state_->mu);
  return sqlite3_column_int64(stmt_, i);
}

double Statement::ColumnDouble(int i) const {
  Lock lock(state_->mu);
  return sqlite3_column_double(stmt_, i);
}

std::string Statement::ColumnText(int i) const {
  Lock lock(state_->mu);
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

SqlValue Statement::Column(int i) const {
  Lock lock(state_->mu);
  return columnValue(stmt_, i);
}

SqlRow Statement::Row() const {
  Lock lock(state_->mu);
  SqlRow row;
  // This count is 0 when no row is ready, unlike ColumnCount, so Row before the first Step or
  // after the end yields an empty SqlRow.
  int n = sqlite3_data_count(stmt_);
  row.values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) row.values.push_back(columnValue(stmt_, i));
  return row;
}

// ---- Transaction --------------------------------------------------------------------------

Transaction::Transaction(Transaction&& o) noexcept
    : state_(std::move(o.state_)), lock_(std::move(o.lock_)), active_(std::exchange(o.active_, false)) {}

// A moved-from Transaction is inactive, so only the new owner rolls back. A failure has no one to
// go to here and is dropped.
Transaction::~Transaction() {
  if (active_) (void)Rollback();
}

Status Transaction::Commit() {
  if (!active_) return Fail("sql: transaction has already been committed or rolled back");
  if (state_->db == nullptr) {
    active_ = false;
    return Fail(closedError());
  }
  // A failed COMMIT leaves the transaction open; it is rolled back when this ends.
  if (auto s = execScript(state_->db, "COMMIT"); !s) return s;
  // Only a successful COMMIT gets here. After a failure such as Unavailable the transaction stays
  // active and keeps its lock, so Commit can be called again.
  active_ = false;
  lock_.unlock();
  return Ok();
}

Status Transaction::Rollback() {
  if (!active_) return Fail("sql: transaction has already been committed or rolled back");
  active_ = false;
  Status result = Ok();
  // SQLite may already have rolled back on its own (after some errors); that is fine.
  if (state_->db != nullptr && !sqlite3_get_autocommit(state_->db)) {
    result = execScript(state_->db, "ROLLBACK");
  }
  // Released only after ROLLBACK, or another thread could run statements inside the ending
  // transaction. Unlocking a lock that isn't held throws, which the active_ check at the top
  // prevents on a second call.
  lock_.unlock();
  return result;
}

}  // namespace core
