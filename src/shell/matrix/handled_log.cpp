/*
 * Keeps a bounded set of event ids in memory and mirrors it in a text file, one id per line. Open
 * replays the file into memory, Record adds to memory first and then appends a line, and
 * compactLocked replaces the file once too many of its lines are stale. ids_ answers lookups while
 * order_ holds the same ids by age for eviction, so the two must change together. Without a
 * descriptor the same object works from memory alone.
 */
#include "shell/matrix/handled_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace shell::matrix {

namespace {

// Reads errno, so it has to run straight after the failed call, before another one overwrites it.
core::Error sysError(const std::string& what, const std::string& path) {
  return core::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

core::Status writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data; the next round goes on from the offset it reached.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return core::Ok();
}

// Event ids are short printable texts; anything else is not written as a line.
bool storable(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and fail the
  // lower bound. A newline is refused because it would read back as two ids.
  for (unsigned char c : id) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

HandledLog::HandledLog(std::string path, size_t capacity)
    : path_(std::move(path)), capacity_(std::max<size_t>(capacity, 1)) {}

HandledLog::~HandledLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<HandledLog> HandledLog::InMemory(size_t capacity) {
  return std::shared_ptr<HandledLog>(new HandledLog("", capacity));
}

core::Result<std::shared_ptr<HandledLog>> HandledLog::Open(const std::string& path,
                                                          size_t capacity) {
  std::shared_ptr<HandledLog> log(new HandledLog(path, capacity));
  bool cut = false;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // A line cut by a crash mid-write is an id that was not recorded; the rewrite below
      // removes it, so the next id does not join it.
      if (in.eof()) {
        cut = true;
        break;
      }
      // Counts unusable and repeated lines too, so a difference from order_ later shows that the
      // file holds stale lines.
      ++log->lines_;
      if (storable(line)) log->rememberLocked(line);
    }
  }
  log->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log->fd_ < 0) return core::Fail(sysError("open handled events", path));
  std::lock_guard lock(log->mu_);
  // With capacity 3, a file of five distinct ids leaves three in order_; 5 differs from 3, so it
  // is rewritten although it is not above 6.
  if (cut || log->lines_ > 2 * log->capacity_ || log->lines_ != log->order_.size()) {
    if (auto st = log->compactLocked(); !st) return core::Fail(st.error());
  }
  return log;
}

std::shared_ptr<HandledLog> HandledLog::OpenIn(const std::string& dir, const core::Logger& log) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = (std::filesystem::path(dir) / kFileName).string();
  if (!ec) {
    if (auto opened = Open(path)) return *opened;
    else
      log.Warn("could not open the record of handled events, kept in memory",
               {{"path", path}, {"err", opened.error()}});
  } else {
    log.Warn("could not open the record of handled events, kept in memory",
             {{"path", path}, {"err", ec.message()}});
  }
  return InMemory();
}

void HandledLog::rememberLocked(const std::string& id) {
  // A repeated id keeps its old place in the order, so seeing it again does not delay its
  // eviction.
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool HandledLog::Contains(const std::string& eventId) const {
  std::lock_guard lock(mu_);
  return ids_.contains(eventId);
}

size_t HandledLog::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

core::Status HandledLog::Record(const std::string& eventId) {
  std::lock_guard lock(mu_);
  if (ids_.contains(eventId)) return core::Ok();
  rememberLocked(eventId);
  if (fd_ < 0 || !storable(eventId)) return core::Ok();
  if (auto st = writeAll(fd_, eventId + "\n"); !st) {
    return core::Wrap(fmt::format("record handled event in {}", path_), st.error());
  }
  // With capacity 10000 the 20001st line triggers the rewrite, which leaves at most 10000, so its
  // cost is spread over thousands of appends.
  if (++lines_ > 2 * capacity_) return compactLocked();
  return core::Ok();
}

// Rewrites the file with the remembered ids: a temporary file, fsync, rename.
core::Status HandledLog::compactLocked() {
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(sysError("compact handled events", tmp));
  std::string data;
  for (const auto& id : order_) {
    if (storable(id)) data += id + "\n";
  }
  auto st = writeAll(fd, data);
  // Flushed before the rename, so the final name does not come to stand for data that never
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = core::Fail(sysError("fsync", tmp));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path_.c_str()) != 0) st = core::Fail(sysError("rename", tmp));
  if (!st) {
    ::unlink(tmp.c_str());
    return core::Wrap("compact handled events", st.error());
  }
  // After the rename fd_ still refers to the replaced file, and lines appended there would be
  // lost, so the path is opened anew.
  int nfd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return core::Fail(sysError("open handled events", path_));
  ::close(fd_);
  fd_ = nfd;
  lines_ = order_.size();
  return core::Ok();
}

}  // namespace shell::matrix
