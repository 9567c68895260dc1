/*
 * Stores facts and chat turns in one SQLite database, keyed by agent. New prepares the directory,
 * opens the connection and runs the migrations before a store object exists, so the other methods
 * can count on the tables. Saves and deletes go through write, which gives each statement its own
 * transaction, while reads query the connection directly. Times are kept as text: saves stamp rows
 * with stampNow and FormatTime, and reads turn the text back with ParseTime.
 */
#include "shell/memory/sqlite_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "shell/memory/migrations.h"
#include "shell/memory/time_text.h"

namespace shell::memory {

namespace {

using pkg::memory::Fact;
using pkg::memory::HistoryMessage;
using std::chrono::system_clock;

// The table's primary key is agent, subject and key, so saving a known key replaces the old row,
// value and time together.
constexpr std::string_view kSaveFact =
    "INSERT OR REPLACE INTO facts (agent_id, subject, key, value, updated_at) VALUES (?, ?, ?, "
    "?, ?)";
// RecallFacts reads these columns by position, so their order here and in kRecallFacts must stay
// the same.
constexpr std::string_view kRecallFactsKey =
    "SELECT agent_id, subject, key, value, updated_at FROM facts WHERE agent_id = ? AND "
    "subject = ? AND key = ?";
constexpr std::string_view kRecallFacts =
    "SELECT agent_id, subject, key, value, updated_at FROM facts WHERE agent_id = ? AND "
    "subject = ?";
constexpr std::string_view kDeleteFactsKey =
    "DELETE FROM facts WHERE agent_id = ? AND subject = ? AND key = ?";
constexpr std::string_view kDeleteFacts = "DELETE FROM facts WHERE agent_id = ? AND subject = ?";
constexpr std::string_view kSaveMessage =
    "INSERT INTO messages (agent_id, room_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)";
// LIMIT applies after the descending sort: with 50 stored turns and a limit of 20, the 20 latest
// come back. idx_messages_room covers both the filter and the sort.
constexpr std::string_view kLoadMessages =
    "SELECT agent_id, room_id, role, content, created_at FROM messages WHERE agent_id = ? AND "
    "room_id = ? ORDER BY created_at DESC LIMIT ?";
constexpr std::string_view kDeleteMessagesRoom =
    "DELETE FROM messages WHERE agent_id = ? AND room_id = ?";
constexpr std::string_view kDeleteMessages = "DELETE FROM messages WHERE agent_id = ?";

// Now, but always after the previous call in this process: LoadMessages orders by the time
// text alone, so two turns must never share a stamp, and a clock stepped back must not put
// new turns before old ones.
system_clock::time_point stampNow() {
  // Shared by all stores in the process. Relaxed ordering is enough because no other data is
  // published through this value.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // With last at 1000, a clock reading of 990 gives 1001 and a reading of 1500 gives 1500. If
    // another thread moved last in the meantime, the failed exchange reloads prev and the maximum
    // is taken again, so two callers cannot leave with the same number.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(next)));
}

// mkdir -p of the file's directory, each missing level with mode 0755.
core::Status makeParentDirs(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "memory.db" has no parent, so there is nothing to create.
  if (parent.empty()) return core::Ok();
  std::filesystem::path cur;
  // For "a/b/memory.db" this makes "a", then "a/b". EEXIST is accepted, so a level that is there
  // already, or that another process makes at the same moment, does not fail the call.
  for (const auto& part : parent) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return core::Fail(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  // mkdir also reports EEXIST when a plain file has that name, so the result is checked once more.
  if (!std::filesystem::is_directory(parent, ec)) {
    return core::Fail(fmt::format("mkdir {}: not a directory", parent.string()));
  }
  return core::Ok();
}

core::Status contextErr(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<SQLiteStore>> SQLiteStore::New(const std::string& dbPath,
                                                            core::Logger logger,
                                                            const Options& options) {
  logger = logger.With({{"component", "memory"}, {"db_path", dbPath}});
  logger.Info("memory_open");

  // SQLite creates a missing database file but not its directories, so this has to come before
  // Open.
  if (auto st = makeParentDirs(dbPath); !st) return core::Wrap("create memory db dir", st.error());

  core::DatabaseOptions dbOpts;
  dbOpts.wal = true;
  dbOpts.busy_timeout_ms = options.busy_timeout_ms;
  // Two turns are written on every model turn's path: a commit must not wait for the disk.
  dbOpts.synchronous_normal = true;
  auto db = core::Database::Open(dbPath, dbOpts);
  if (!db) return core::Wrap("open memory db", db.error());

  // On failure the connection is closed here, since no store will take it over.
  if (auto st = applyMigrations(*db, EmbeddedMigrations()); !st) {
    (void)db->Close();
    return core::Wrap("migrate memory db", st.error());
  }
  logger.Info("memory_ready");
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(*db), std::move(logger)));
}

SQLiteStore::~SQLiteStore() = default;

core::Status SQLiteStore::write(const core::Context& ctx, std::string_view sql,
                                const std::vector<core::SqlValue>& params) {
  // The context is looked at once, before the transaction begins; a cancellation after that does
  // not stop the statement.
  if (auto st = contextErr(ctx); !st) return st;
  auto tx = db_.Begin();
  if (!tx) return core::Fail(tx.error());
  if (auto r = db_.Execute(sql, params); !r) {
    (void)tx->Rollback();
    return core::Fail(r.error());
  }
  // The commit's own status is the result, so a write counts as done only when the commit went
  // through.
  return tx->Commit();
}

core::Status SQLiteStore::SaveFact(const core::Context& ctx, const Fact& fact) {
  logger_.Debug("memory_save_fact", {{"subject", fact.Subject}, {"key", fact.Key}});
  // The stored time is taken here; the one carried in the fact is not used.
  auto st = write(ctx, kSaveFact,
                  {fact.AgentID, fact.Subject, fact.Key, fact.Value, FormatTime(stampNow())});
  if (!st) {
    logger_.Error("memory_save_fact_error",
                  {{"subject", fact.Subject}, {"key", fact.Key}, {"err", st.error()}});
  }
  return st;
}

core::Result<std::vector<Fact>> SQLiteStore::RecallFacts(const core::Context& ctx,
                                                         const std::string& agentID,
                                                         const std::string& subject,
                                                         const std::optional<std::string>& key) {
  if (auto st = contextErr(ctx); !st) return core::Fail(st.error());
  auto rows = key ? db_.Query(kRecallFactsKey, {agentID, subject, *key})
                  : db_.Query(kRecallFacts, {agentID, subject});
  if (!rows) return core::Fail(rows.error());
  std::vector<Fact> facts;
  facts.reserve(rows->size());
  for (const auto& row : *rows) {
    // One row whose time cannot be parsed fails the whole recall instead of being left out
    // silently.
    auto t = ParseTime(row.Text(4));
    if (!t) return core::Wrap("scan fact", t.error());
    facts.push_back(Fact{row.Text(0), row.Text(1), row.Text(2), row.Text(3), *t});
  }
  logger_.Debug("memory_recall", {{"subject", subject}, {"count", facts.size()}});
  return facts;
}

// Without a key, all facts the agent holds on the subject are removed.
core::Status SQLiteStore::DeleteFacts(const core::Context& ctx, const std::string& agentID,
                                      const std::string& subject,
                                      const std::optional<std::string>& key) {
  if (key) return write(ctx, kDeleteFactsKey, {agentID, subject, *key});
  return write(ctx, kDeleteFacts, {agentID, subject});
}

// A plain insert: saving the same turn twice stores it twice, each with its own stamp.
core::Status SQLiteStore::SaveMessage(const core::Context& ctx, const HistoryMessage& msg) {
  logger_.Debug("memory_save_msg", {{"room", msg.RoomID}, {"role", msg.Role}});
  auto st = write(ctx, kSaveMessage,
                  {msg.AgentID, msg.RoomID, msg.Role, msg.Content, FormatTime(stampNow())});
  if (!st) logger_.Error("memory_save_msg_error", {{"room", msg.RoomID}, {"err", st.error()}});
  return st;
}

core::Result<std::vector<HistoryMessage>> SQLiteStore::LoadMessages(const core::Context& ctx,
                                                                    const std::string& agentID,
                                                                    const std::string& roomID,
                                                                    int limit) {
  if (auto st = contextErr(ctx); !st) return core::Fail(st.error());
  // In SQLite a limit of 0 returns no rows and a negative one means no limit.
  auto rows = db_.Query(kLoadMessages, {agentID, roomID, static_cast<int64_t>(limit)});
  if (!rows) return core::Fail(rows.error());
  std::vector<HistoryMessage> msgs;
  msgs.reserve(rows->size());
  for (const auto& row : *rows) {
    auto t = ParseTime(row.Text(4));
    if (!t) return core::Wrap("scan message", t.error());
    msgs.push_back(HistoryMessage{row.Text(0), row.Text(1), row.Text(2), row.Text(3), *t});
  }
  // Fetched newest first so LIMIT keeps the newest; callers want them oldest first.
  std::reverse(msgs.begin(), msgs.end());
  logger_.Debug("memory_load_msgs", {{"room", roomID}, {"count", msgs.size()}});
  return msgs;
}

// Without a room, the agent's turns in all rooms are removed; its facts stay.
core::Status SQLiteStore::DeleteMessages(const core::Context& ctx, const std::string& agentID,
                                         const std::optional<std::string>& roomID) {
  if (roomID) return write(ctx, kDeleteMessagesRoom, {agentID, *roomID});
  return write(ctx, kDeleteMessages, {agentID});
}

core::Status SQLiteStore::Close() {
  logger_.Info("memory_closed");
  return db_.Close();
}

}  // namespace shell::memory
