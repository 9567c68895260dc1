// The memory store of one agent in a SQLite file: facts and conversation history.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "pkg/memory/store.h"

namespace shell::memory {

struct Options {
  // How long a write waits for another connection's lock before failing with
  // "database is locked".
  int busy_timeout_ms = 5000;
};

// Safe for concurrent use: the connection serialises its callers. Each write runs in its own
// transaction, so a locked database or a full disk fails that write with SQLite's error and
// leaves every earlier row in place. Times are written in UTC (see FormatTime); every
// instant this process writes is later than the one before, so history keeps its order
// even when two turns land within the clock's resolution.
class SQLiteStore final : public pkg::memory::Store {
 public:
  // Creates the file's directory (0755) and the file, sets up WAL, the busy timeout and
  // synchronous NORMAL (a commit survives the process being killed; see DatabaseOptions)
  // and applies the embedded migrations. Errors: "create memory db dir: <cause>",
  // "open memory db: <cause>", "migrate memory db: <cause>".
  static core::Result<std::unique_ptr<SQLiteStore>> New(const std::string& dbPath,
                                                        core::Logger logger,
                                                        const Options& options = {});
  ~SQLiteStore() override;

  core::Status SaveFact(const core::Context& ctx, const pkg::memory::Fact& fact) override;
  core::Result<std::vector<pkg::memory::Fact>> RecallFacts(
      const core::Context& ctx, const std::string& agentID, const std::string& subject,
      const std::optional<std::string>& key) override;
  core::Status DeleteFacts(const core::Context& ctx, const std::string& agentID,
                           const std::string& subject,
                           const std::optional<std::string>& key) override;
  core::Status SaveMessage(const core::Context& ctx,
                           const pkg::memory::HistoryMessage& msg) override;
  core::Result<std::vector<pkg::memory::HistoryMessage>> LoadMessages(
      const core::Context& ctx, const std::string& agentID, const std::string& roomID,
      int limit) override;
  core::Status DeleteMessages(const core::Context& ctx, const std::string& agentID,
                              const std::optional<std::string>& roomID) override;
  // Later calls of any operation fail with "sql: database is closed".
  core::Status Close() override;

 private:
  SQLiteStore(core::Database db, core::Logger logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}
  // One statement in a transaction of its own.
  core::Status write(const core::Context& ctx, std::string_view sql,
                     const std::vector<core::SqlValue>& params);

  core::Database db_;
  core::Logger logger_;
};

}  // namespace shell::memory
