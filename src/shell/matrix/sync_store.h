// Where a client keeps its sync position between runs, so a restart resumes where the last
// run stopped instead of starting over with an initial sync.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace shell::matrix {

class SyncStore {
 public:
  virtual ~SyncStore() = default;
  // The stored position; empty when none was stored yet.
  virtual core::Result<std::string> LoadPosition() = 0;
  virtual core::Status SavePosition(const std::string& nextBatch) = 0;
};

// Keeps the position for the life of the process only.
class MemorySyncStore final : public SyncStore {
 public:
  core::Result<std::string> LoadPosition() override;
  core::Status SavePosition(const std::string& nextBatch) override;

 private:
  std::mutex mu_;
  std::string pos_;
};

// One small JSON file, replaced atomically, that also names the user it belongs to: a file
// written for another account reads as empty. A save writes and syncs the spare file beside
// it (the position before last) and exchanges the two in one rename, so the directory holds
// the position file and its spare and a save creates no file.
class FileSyncStore final : public SyncStore {
 public:
  FileSyncStore(std::string path, std::string userId);
  // The file name used inside an agent's data directory.
  static constexpr const char* kFileName = "matrix_sync.json";
  // Appended to the path for the spare file.
  static constexpr const char* kSpareSuffix = ".spare";

  core::Result<std::string> LoadPosition() override;
  core::Status SavePosition(const std::string& nextBatch) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string userId_;
  std::mutex mu_;
};

// The file store in an agent's data directory (created when missing). Without a usable
// directory: a warning, and the position is kept in memory so the agent still runs.
std::shared_ptr<SyncStore> OpenSyncStoreIn(const std::string& dir, const std::string& userId,
                                           const core::Logger& log);

}  // namespace shell::matrix
