// JSON-RPC 2.0 over one transport: numbered requests matched with their responses, while the
// notifications and requests a server sends at any moment are routed apart (notifications
// are logged, "ping" is answered, other server requests get "method not found").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"
#include "shell/mcp/transport.h"

namespace shell::mcp {

class Session {
 public:
  // Answers to server requests that may wait to be sent; more are refused.
  static constexpr size_t kMaxQueuedReplies = 64;

  Session(std::unique_ptr<Transport> transport, core::Logger log);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  core::Status Start(const core::Context& ctx);
  // Sends a request (params: a JSON object as text, "" for none) and waits for its response
  // until ctx ends or the connection is lost. Returns the result as JSON text; a JSON-RPC
  // error answer is an error "jsonrpc error <code>: <message>".
  core::Result<std::string> Request(const core::Context& ctx, const std::string& method,
                                    const std::string& params);
  core::Status Notify(const core::Context& ctx, const std::string& method,
                      const std::string& params);
  Transport& transport() { return *transport_; }
  // Ends the connection; requests still waiting fail.
  core::Status Close();

 private:
  struct Pending;
  void onMessage(const std::string& text);
  void onClosed(const core::Error& reason);
  void answerServerRequest(const std::string& id, const std::string& method);
  void sendReplies();

  std::unique_ptr<Transport> transport_;
  core::Logger log_;
  std::mutex mu_;
  int64_t nextID_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::optional<core::Error> closedReason_;
  // Answers to server requests waiting to be sent, and the task that sends them.
  core::Channel<std::string> replyQueue_{kMaxQueuedReplies};
  std::atomic<uint64_t> refused_{0};
  core::TaskGroup replies_;
};

}  // namespace shell::mcp
