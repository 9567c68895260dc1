#include "shell/logger/daily_rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "shell/logger/fs_util.h"

namespace shell::logger {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string utcDay(std::chrono::system_clock::time_point t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) {
    return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  // Called on every write: keep it to a few integer operations (and no allocation).
  char buf[10];
  put2(buf, static_cast<unsigned>(y / 100));
  put2(buf + 2, static_cast<unsigned>(y % 100));
  buf[4] = '-';
  put2(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put2(buf + 8, static_cast<unsigned>(ymd.day()));
  return std::string(buf, sizeof buf);
}

bool compressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string dst = src + ".gz";
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose flushes the last block and the trailer and closes the descriptor.
  if (gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

DailyRotatingWriter::DailyRotatingWriter(std::string baseDir, std::string agentID,
                                         int64_t maxSize, bool compress, NowFunc nowFunc)
    : baseDir_(std::move(baseDir)),
      agentID_(std::move(agentID)),
      maxSize_(maxSize),
      compress_(compress),
      nowFunc_(nowFunc ? std::move(nowFunc) : NowFunc(&std::chrono::system_clock::now)),
      dir_(joinPath(baseDir_, agentID_)) {}

DailyRotatingWriter::~DailyRotatingWriter() { (void)Close(); }

core::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(
    std::string baseDir, std::string agentID, int64_t maxSizeMB, bool compress,
    NowFunc nowFunc) {
  std::shared_ptr<DailyRotatingWriter> w(new DailyRotatingWriter(
      std::move(baseDir), std::move(agentID), maxSizeMB * kMiB, compress, std::move(nowFunc)));
  if (auto s = mkdirAll(w->dir_); !s) {
    return core::Wrap(fmt::format("create log dir {}", w->dir_), s.error());
  }
  {
    std::unique_lock lock(w->mu_);
    if (auto s = w->rotate(lock, utcDay(w->nowFunc_()), 0); !s) return core::Fail(s.error());
  }
  return w;
}

std::string DailyRotatingWriter::pathFor(const std::string& day, int suffix) const {
  if (suffix == 0) return fmt::format("{}/{}.jsonl", dir_, day);
  return fmt::format("{}/{}.{}.jsonl", dir_, day, suffix);
}

namespace {

// Writes all of data; returns 0 or the errno of the failing call.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Past this much queued data Write waits for the file instead of queueing more.
constexpr size_t kMaxPending = 1024 * 1024;
// A buffer that grew past this (a huge record) is released after use. Below it buffers keep
// their memory: giving it back and growing again costs a page fault per 4 KiB.
constexpr size_t kKeepBatch = 2 * kMaxPending;

}  // namespace

void DailyRotatingWriter::flushQueued() {
  std::unique_lock lock(mu_);
  wakeSent_ = false;
  // Records queued while a batch is written are taken by the next turn of this loop.
  while (!pending_.empty()) {
    std::swap(pending_, batch_);
    int fd = current_;
    flushing_ = true;
    lock.unlock();
    // Failures are dropped here as they would be by the logger: a record is never retried
    // into a later file out of order.
    if (fd >= 0) (void)writeAll(fd, batch_);
    batch_.clear();
    if (batch_.capacity() > kKeepBatch) batch_.shrink_to_fit();
    lock.lock();
    flushing_ = false;
    idle_.notify_all();
  }
}

core::Status DailyRotatingWriter::drain(std::unique_lock<std::mutex>& lock) {
  // The flusher's batch goes first; after it, nothing runs on the file but us.
  idle_.wait(lock, [&] { return !flushing_; });
  if (pending_.empty()) return core::Ok();
  int err = current_ >= 0 ? writeAll(current_, pending_) : EBADF;
  pending_.clear();
  if (pending_.capacity() > kKeepBatch) pending_.shrink_to_fit();
  if (err != 0) return core::Fail(osError("write", currentPath_, err));
  return core::Ok();
}

core::Status DailyRotatingWriter::openCurrent() {
  currentPath_ = pathFor(currentDay_, suffix_);
  int fd = ::open(currentPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return core::Wrap(fmt::format("open log file {}", currentPath_),
                      osError("open", currentPath_, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(osError("stat", currentPath_, err));
  }
  current_ = fd;
  written_ = st.st_size;
  return core::Ok();
}

core::Status DailyRotatingWriter::rotate(std::unique_lock<std::mutex>& lock,
                                         const std::string& day, int suffix, bool* madeByOther) {
  // Records queued for the old file end there; a failure to write them is not a reason to
  // stop logging into the new one.
  (void)drain(lock);
  // Draining may wait for the flusher without the lock; another writer may have made this
  // same rotation meanwhile (and written into the new file): then there is nothing to do.
  if (day == currentDay_ && suffix <= suffix_ && current_ >= 0) {
    if (madeByOther) *madeByOther = true;
    return core::Ok();
  }
  bool dayChanged = day != currentDay_;
  if (current_ >= 0) {
    ::close(current_);
    current_ = -1;
    if (compress_ && dayChanged) {
      tasks_.Go([path = currentPath_] { compressFile(path); });
    }
  }
  currentDay_ = day;
  suffix_ = suffix;
  written_ = 0;
  return openCurrent();
}

core::Status DailyRotatingWriter::Write(std::string_view p) {
  std::unique_lock lock(mu_);
  if (closed_) return core::Fail("write log: writer closed", core::ErrorKind::Closed);
  std::string today = utcDay(nowFunc_());
  if (today != currentDay_) {
    if (auto s = rotate(lock, today, 0); !s) return s;
  } else if (current_ < 0) {
    // The last rotation failed to open its file: try that file again rather than lose
    // every record until the next day.
    if (auto s = openCurrent(); !s) return s;
  }
  // One step per record: the record goes into the next file even when that one is already
  // full from an earlier run. When another writer made the step first (a rotation can wait
  // without the lock), the size is checked again against the file it opened.
  while (written_ + static_cast<int64_t>(p.size()) > maxSize_ && written_ > 0) {
    std::string day = currentDay_;
    bool madeByOther = false;
    if (auto s = rotate(lock, day, suffix_ + 1, &madeByOther); !s) return s;
    if (!madeByOther) break;
  }
  pending_.append(p);
  written_ += static_cast<int64_t>(p.size());
  if (pending_.size() >= kMaxPending) return drain(lock);
  // One wake-up per batch: a busy or already woken flusher picks this record up anyway.
  if (!flushing_ && !wakeSent_) {
    wakeSent_ = true;
    flusher_.Schedule();
  }
  return core::Ok();
}

core::Status DailyRotatingWriter::Flush() {
  std::unique_lock lock(mu_);
  return drain(lock);
}

core::Status DailyRotatingWriter::Close() {
  core::Status result = core::Ok();
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      result = drain(lock);
      if (current_ >= 0 && ::close(current_) != 0 && result) {
        result = core::Fail(osError("close", currentPath_, errno));
      }
      current_ = -1;
    }
  }
  // Whatever the flusher still finds queued is nothing: drain took it all.
  flusher_.Cancel();
  tasks_.Wait();
  return result;
}

}  // namespace shell::logger
