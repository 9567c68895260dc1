// The audit trail of one agent: an append-only file of JSON lines and, optionally, short
// Markdown lines posted to a room.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/audit/event.h"

namespace shell::audit {

// Posts Markdown to a room; supplied by the agent, which logs its own send failures. The
// context ends when a stopping writer gives up waiting for the post.
using MatrixSender = std::function<void(const core::Context& ctx, const std::string& roomID,
                                        const std::string& markdown)>;

// How many room posts may wait; beyond that new ones are dropped (counted and logged).
inline constexpr size_t kRoomQueueCapacity = 256;
// How long Close waits for the queued room posts before it drops the rest.
inline constexpr core::Duration kRoomFlushLimit = std::chrono::seconds(5);

// Safe for concurrent use: file lines are written whole under one lock and never
// interleave. Room posts never run in the caller's task: a slow homeserver must not delay
// the tool or model step being audited. They wait in a bounded queue that a task of the
// writer's own posts in order.
class Writer {
 public:
  // With cfg.log_file set, creates its directory (0755, with parents) and opens the file for
  // appending (created 0644). Errors: "create audit log dir <dir>: <cause>",
  // "open audit log <path>: <cause>".
  static core::Result<std::unique_ptr<Writer>> New(const config::AuditCfg& cfg,
                                                   MatrixSender sender, core::Logger logger,
                                                   size_t roomQueueCapacity = kRoomQueueCapacity);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never fails or waits: events outside `include` are dropped, a zero time becomes now,
  // write problems are logged ("audit_write_error"), a room post that finds the queue full
  // is dropped with a warning that counts the drops.
  void Emit(Event event);
  // Closes the file and flushes the room queue: waits (at most kRoomFlushLimit) for the
  // queued posts, then drops the rest with a warning. Later events are dropped.
  core::Status Close();

 private:
  struct RoomQueue;
  Writer() = default;
  void flushRoomQueue();

  config::AuditCfg cfg_;
  MatrixSender sender_;
  core::Logger logger_;
  std::set<std::string, std::less<>> include_;  // empty: every type
  std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;  // guarded by mu_
  std::unique_ptr<RoomQueue> room_;  // only with a room and a sender
};

}  // namespace shell::audit
