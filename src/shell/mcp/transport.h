// How JSON-RPC messages travel between the MCP client and one server: a child's standard
// input and output, legacy HTTP+SSE, or Streamable HTTP. A transport only moves whole
// messages; matching requests and responses is the session's work.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace shell::mcp {

class Transport {
 public:
  // Called on the transport's own reading thread (or, for Streamable HTTP, on the thread
  // that sent the request or on its stream's thread) with each message received, one JSON
  // text per call.
  using MessageFunc = std::function<void(const std::string& message)>;
  // Called once when the connection is gone for good (child ended, stream broke, a line
  // over the limit), with the reason.
  using ClosedFunc = std::function<void(const core::Error& reason)>;

  virtual ~Transport() = default;

  // Connects and starts delivering; ctx bounds the connection set-up only.
  virtual core::Status Start(const core::Context& ctx, MessageFunc onMessage,
                             ClosedFunc onClosed) = 0;
  // Sends one message (a JSON text without line feeds).
  virtual core::Status Send(const core::Context& ctx, const std::string& message) = 0;
  // Ends the connection and everything it started (threads, child processes). After Close no
  // callback runs any more. Safe to call more than once.
  virtual core::Status Close() = 0;
  // "stdio", "sse" or "http".
  virtual std::string Kind() const = 0;
  // Streamable HTTP is told the negotiated protocol version to send with later requests.
  virtual void SetProtocolVersion(const std::string&) {}
  // The handshake is done (again, after a session expired): Streamable HTTP opens the
  // stream on which the server sends what belongs to no request of ours.
  virtual void Initialized() {}
};

}  // namespace shell::mcp
