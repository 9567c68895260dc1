// A knowledge base on disk: one Markdown file <slug>.md per document in a directory, plus
// an SQLite FTS5 index over them. The files are authoritative; the index is rebuilt from
// the directory by Sync and kept current by every Put and Delete.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "pkg/knowledge/store.h"

namespace shell::knowledge {

// Safe for concurrent use, also by several stores (in this process or others) on the same
// directory and index file: a write replaces its file atomically (temporary file, then
// rename) inside the index's write transaction, so files and index change in the same
// order for every writer and nothing half-written is ever read. Documents are opened
// without following links: a <slug>.md that is a symbolic link is neither read nor
// indexed, and writing replaces the link itself.
class FileStore final : public pkg::knowledge::Store {
 public:
  // Creates dir and the index file's directory (0755), opens the index (WAL, busy timeout
  // 5000 ms) and creates its table. Errors: "create knowledge dir: <cause>",
  // "create knowledge db dir: <cause>", "open knowledge db: <cause>",
  // "enable WAL mode: <cause>", "create knowledge fts5 table: <cause>".
  static core::Result<std::unique_ptr<FileStore>> New(const std::string& dir,
                                                      const std::string& dbPath,
                                                      core::Logger logger);
  ~FileStore() override;

  // Rebuilds the index from the directory in one transaction; bad files are skipped with a
  // warning.
  core::Status Sync(const core::Context& ctx);

  core::Result<std::vector<pkg::knowledge::SearchResult>> Search(const core::Context& ctx,
                                                                 const std::string& query,
                                                                 int limit) override;
  core::Result<pkg::knowledge::Document> Get(const core::Context& ctx,
                                             const std::string& slug) override;
  core::Status Put(const core::Context& ctx, const pkg::knowledge::Document& doc) override;
  core::Result<std::vector<pkg::knowledge::Document>> List(const core::Context& ctx) override;
  // Removes the file (a missing one is fine) and its index row.
  core::Status Delete(const core::Context& ctx, const std::string& slug);
  core::Status Close();

  const std::string& Dir() const { return dir_; }
  const std::string& DbPath() const { return dbPath_; }

 private:
  FileStore(std::string dir, std::string dbPath, core::Database db, core::Logger logger)
      : dir_(std::move(dir)), dbPath_(std::move(dbPath)), db_(std::move(db)),
        logger_(std::move(logger)) {}

  std::string dir_;
  std::string dbPath_;
  core::Database db_;
  core::Logger logger_;
  std::once_flag closeOnce_;
};

}  // namespace shell::knowledge
