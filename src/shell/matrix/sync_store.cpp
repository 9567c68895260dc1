#include "shell/matrix/sync_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace shell::matrix {

core::Result<std::string> MemorySyncStore::LoadPosition() {
  std::lock_guard lock(mu_);
  return pos_;
}

core::Status MemorySyncStore::SavePosition(const std::string& nextBatch) {
  std::lock_guard lock(mu_);
  pos_ = nextBatch;
  return core::Ok();
}

FileSyncStore::FileSyncStore(std::string path, std::string userId)
    : path_(std::move(path)), userId_(std::move(userId)) {}

core::Result<std::string> FileSyncStore::LoadPosition() {
  std::lock_guard lock(mu_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return core::Fail(fmt::format("read sync position {}: {}", path_, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Fail(fmt::format("read sync position {}: not a JSON object", path_));
  }
  auto user = doc.find("user_id");
  auto pos = doc.find("next_batch");
  if (user == doc.end() || !user->is_string() || pos == doc.end() || !pos->is_string()) {
    return core::Fail(fmt::format("read sync position {}: missing user_id or next_batch", path_));
  }
  if (user->get<std::string>() != userId_) return std::string();
  return pos->get<std::string>();
}

// The new position is written into the spare file (the position before last, kept from the
// previous save), synced, and then exchanged with the live file in one rename. Reusing the
// two files instead of creating a temporary one per save spares the file system an inode
// allocation and release each time, which dominated the cost of a save when a thousand agents
// each stored a position.
core::Status FileSyncStore::SavePosition(const std::string& nextBatch) {
  std::lock_guard lock(mu_);
  const std::string data = nlohmann::json{{"user_id", userId_}, {"next_batch", nextBatch}}.dump();
  const std::string spare = path_ + kSpareSuffix;
  auto fail = [&](const char* what) {
    std::string msg = fmt::format("{} sync position {}: {}", what, spare, std::strerror(errno));
    return core::Fail(std::move(msg));
  };
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create");
  auto abandon = [&](const char* what) {
    auto err = fail(what);
    ::close(fd);
    ::unlink(spare.c_str());
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<size_t>(n);
  }
  // Cut what is left of a longer older position (a no-op when the length is unchanged).
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return abandon("write");
  if (::fdatasync(fd) != 0) return abandon("sync");
  ::close(fd);
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
    return core::Ok();
  }
  // No live file yet (the first save), or a file system without exchange: a plain rename.
  if (::rename(spare.c_str(), path_.c_str()) != 0) {
    auto err = fail("rename");
    ::unlink(spare.c_str());
    return err;
  }
  // The spare is made now, while the agent starts, rather than by its first save under load.
  int made = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  return core::Ok();
}

std::shared_ptr<SyncStore> OpenSyncStoreIn(const std::string& dir, const std::string& userId,
                                           const core::Logger& log) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log.Warn("failed to create data directory, sync position kept in memory",
             {{"path", dir}, {"err", ec.message()}});
    return std::make_shared<MemorySyncStore>();
  }
  return std::make_shared<FileSyncStore>(
      (std::filesystem::path(dir) / FileSyncStore::kFileName).lexically_normal().string(), userId);
}

}  // namespace shell::matrix
