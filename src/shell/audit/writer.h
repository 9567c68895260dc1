// The audit trail of one agent: an append-only file of JSON lines and, optionally, short
// Markdown lines posted to a room.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/agent_config.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/audit/event.h"

namespace shell::audit {

// Posts Markdown to a room; supplied by the agent, which logs its own send failures.
using MatrixSender = std::function<void(const std::string& roomID, const std::string& markdown)>;

// Safe for concurrent use: file lines are written whole under one lock and never
// interleave; room posts run in the caller's task, outside the lock.
class Writer {
 public:
  // With cfg.log_file set, creates its directory (0755, with parents) and opens the file for
  // appending (created 0644). Errors: "create audit log dir <dir>: <cause>",
  // "open audit log <path>: <cause>".
  static core::Result<std::unique_ptr<Writer>> New(const config::AuditCfg& cfg,
                                                   MatrixSender sender, core::Logger logger);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never fails: events outside `include` are dropped, a zero time becomes now, write
  // problems are logged ("audit_write_error").
  void Emit(Event event);
  // Closes the file; later events still go to the room.
  core::Status Close();

 private:
  Writer() = default;

  config::AuditCfg cfg_;
  MatrixSender sender_;
  core::Logger logger_;
  std::set<std::string, std::less<>> include_;  // empty: every type
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace shell::audit
