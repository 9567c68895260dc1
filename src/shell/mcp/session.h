// JSON-RPC 2.0 over one transport: numbered requests matched with their responses, while the
// notifications and requests a server sends at any moment are routed apart: notifications
// are logged, "ping" is answered at once, other server requests go to the request handler,
// each on a task of its own (without a handler they get "method not found").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  // Server requests handled at once; more are refused.
  static constexpr size_t kMaxHandledRequests = 8;

  // Answers one request of the server (method, params as JSON text, "" for none) with its
  // result as JSON text. Errors become JSON-RPC errors by kind: NotFound "Method not found"
  // (-32601), InvalidArgument -32602, anything else -32603 with the error's text. ctx ends
  // when the server cancels the request or the session closes.
  using RequestHandler = std::function<core::Result<std::string>(
      const core::Context& ctx, const std::string& method, const std::string& params)>;

  Session(std::unique_ptr<Transport> transport, core::Logger log);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets the handler of server requests; before Start.
  void SetRequestHandler(RequestHandler handler) { handler_ = std::move(handler); }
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
  void answerServerRequest(const std::string& id, const std::string& method, const std::string& params);
  void handleServerRequest(const std::string& id, const std::string& method, const std::string& params,
                           const core::Context& ctx);
  void queueReply(const std::string& id, const std::string& method, const std::string& reply);
  void cancelServerRequest(const std::string& id);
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
  RequestHandler handler_;
  // Server requests being handled: their ids and the cancel functions of their contexts.
  std::map<std::string, core::CancelFunc> handling_;
  core::Context lifeCtx_ = core::Context::Background();
  core::CancelFunc cancelLife_;
  core::TaskGroup handlers_;
};

}  // namespace shell::mcp
