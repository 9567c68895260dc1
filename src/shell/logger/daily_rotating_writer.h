// The per-agent log file writer: one file per UTC day, continuation files past a size
// limit, optional gzip of a finished day.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/chores.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"

namespace shell::logger {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// Files live in <baseDir>/<agentID>/: YYYY-MM-DD.jsonl, then YYYY-MM-DD.N.jsonl once a file
// would pass the size limit. Dates are UTC. Files are opened for appending, so a restarted
// process continues the day's file. Write and Close are serialised by one lock.
//
// A write system call costs more than rendering a record, so Write queues the record and
// the writer's flusher (a chore on the process's shared background threads) writes
// everything queued with one call, at once (there is no timer: a record reaches the file
// within a thread wake-up). Rotations, Flush and Close write what is queued before they
// return.
class DailyRotatingWriter final : public core::LogSink {
 public:
  DailyRotatingWriter(const DailyRotatingWriter&) = delete;
  DailyRotatingWriter& operator=(const DailyRotatingWriter&) = delete;
  // Closes the file and waits for the flusher and for compressions still running.
  ~DailyRotatingWriter() override;

  // Queues p whole for the current file, rotating first when the UTC day changed or when
  // p would push a non-empty file past the size limit. A failed rotation writes nothing.
  core::Status Write(std::string_view p) override;
  // Writes everything queued so far.
  core::Status Flush();
  // Writes what is queued, closes the current file and waits for the flusher and for
  // compressions still running. Later writes fail.
  core::Status Close();

  const std::string& Dir() const { return dir_; }

 private:
  friend core::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(
      std::string baseDir, std::string agentID, int64_t maxSizeMB, bool compress,
      NowFunc nowFunc);
  DailyRotatingWriter(std::string baseDir, std::string agentID, int64_t maxSize, bool compress,
                      NowFunc nowFunc);

  // All of these run with mu_ held (lock).
  // Switches to the file of day and suffix. madeByOther (optional) is set when another
  // writer made that switch while this one waited for the flusher.
  core::Status rotate(std::unique_lock<std::mutex>& lock, const std::string& day, int suffix,
                      bool* madeByOther = nullptr);
  core::Status openCurrent();
  core::Status drain(std::unique_lock<std::mutex>& lock);
  std::string pathFor(const std::string& day, int suffix) const;
  // The flusher: writes what is queued until nothing is.
  void flushQueued();

  std::string baseDir_;
  std::string agentID_;
  int64_t maxSize_;
  bool compress_;
  NowFunc nowFunc_;
  std::string dir_;
  std::mutex mu_;
  int current_ = -1;  // file descriptor of the open file, -1 when none
  int64_t written_ = 0;  // bytes of the current file, queued ones included
  std::string currentDay_;
  int suffix_ = 0;

  std::string currentPath_;
  bool closed_ = false;
  std::string pending_;  // queued records of the current file
  std::string batch_;    // what the flusher is writing (its own while flushing_)
  bool flushing_ = false;
  bool wakeSent_ = false;  // the flusher was scheduled and has not taken pending_ yet
  std::condition_variable idle_;  // flushing_ cleared
  core::TaskGroup tasks_;  // compressions of finished days; joined by Close
  core::Chore flusher_{[this] { flushQueued(); }};  // last member: cancelled first
};

// Creates <baseDir>/<agentID> (with parents, mode 0755) and opens today's first file.
// nowFunc defaults to the system clock.
core::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(
    std::string baseDir, std::string agentID, int64_t maxSizeMB, bool compress,
    NowFunc nowFunc = nullptr);

// Gzips src into src + ".gz" and removes src; on any failure src is kept and the partial
// .gz removed. Returns whether it succeeded.
bool compressFile(const std::string& src);

// "YYYY-MM-DD" of t's UTC calendar date.
std::string utcDay(std::chrono::system_clock::time_point t);

}  // namespace shell::logger
