// The record of the message events an agent has handled, kept in its data directory. The
// stored sync position never passes an event that is still being handled, so after a crash
// the homeserver delivers such events again; this record lets the listener skip the ones
// whose handling did end before the crash, so that each is answered once. Bounded: the
// file keeps the newest ids only and is rewritten (compacted) when it has grown to twice
// that. Appends are plain writes: they survive the process being killed; a power loss may
// lose the newest lines (the answers' transaction ids still let the homeserver drop a
// repeated answer).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "core/log.h"

namespace shell::matrix {

class HandledLog {
 public:
  static constexpr const char* kFileName = "handled_events.txt";

  // Reads the file (it need not exist) and opens it for appending.
  static core::Result<std::shared_ptr<HandledLog>> Open(const std::string& path,
                                                        size_t capacity = 10000);
  // Remembers ids for this run only.
  static std::shared_ptr<HandledLog> InMemory(size_t capacity = 10000);
  // The record in dir (created when missing); on failure a warning and an in-memory one.
  static std::shared_ptr<HandledLog> OpenIn(const std::string& dir, const core::Logger& log);
  ~HandledLog();
  HandledLog(const HandledLog&) = delete;
  HandledLog& operator=(const HandledLog&) = delete;

  bool Contains(const std::string& eventId) const;
  // Remembers the id; a failed write is returned (the id is still remembered in memory).
  core::Status Record(const std::string& eventId);
  size_t Size() const;

 private:
  HandledLog(std::string path, size_t capacity);
  void rememberLocked(const std::string& id);
  core::Status compactLocked();

  const std::string path_;  // empty: in memory only
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;  // oldest first
  size_t lines_ = 0;               // lines in the file
  int fd_ = -1;
};

}  // namespace shell::matrix
