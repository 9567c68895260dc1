// One connected MCP server: the handshake done and its tools listed at start, then tool calls
// until Close. Create with NewStdioClient, NewSSEClient or NewHTTPClient.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/mcp/asker.h"

namespace shell::mcp {

inline constexpr char kProtocolVersion[] = "2025-11-25";
inline constexpr char kClientName[] = "agents-mcp-client";
inline constexpr char kClientVersion[] = "1.0.0";

// A tool as the server described it.
struct ToolInfo {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // JSON text of the schema object ("{}" when none)
};

// One content item of a call result. Type is the item's kind ("text", "image", "audio",
// "resource", "resource_link", ...); Text is set for "text" items.
struct ContentItem {
  std::string Type;
  std::string Text;
};

struct CallResult {
  std::vector<ContentItem> Content;
  bool IsError = false;
};

// What a client serves its server beyond tool calls: the requests it answers, which its
// initialize declares as capabilities.
class Authorizer;

// Asks person the server's elicitation (params as JSON text) in their room within limit and
// gives the result (JSON text); fails when nobody answered in time, the question could not be
// asked or ctx ended.
using AskFunc = std::function<core::Result<std::string>(
    const core::Context& ctx, const Asker& person, const std::string& params, core::Duration limit)>;

struct ClientOptions {
  // elicitation/create in form mode: "ask" puts the question to the person whose message
  // led to the tool call in flight (through ask, within elicitationTimeout and the call's
  // own time) and otherwise answers as "defaults"; "defaults" accepts with the defaults of
  // the requested schema when every required field has one and declines otherwise;
  // "decline" always declines; "off" declares no elicitation and refuses the request.
  std::string elicitation = "ask";
  AskFunc ask;
  core::Duration elicitationTimeout = std::chrono::minutes(5);
  // sampling/createMessage (params and result as JSON text); declared and served only when
  // set, and only while a tool call of ours is in flight: each call allows samplingPerCall
  // requests, a server asking for more (or outside any call) is refused.
  std::function<core::Result<std::string>(const core::Context& ctx, const std::string& params)> sampling;
  int samplingPerCall = 3;
  // The server's authorization (HTTP transports only); none: only the configured headers.
  std::shared_ptr<Authorizer> auth;
};

class Session;
struct CallsInFlight;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  // "stdio", "sse" or "http".
  const std::string& TransportKind() const { return transport_; }
  const std::vector<ToolInfo>& Tools() const { return tools_; }

  // Calls a tool by its server-side name with the argument object (JSON text). A positive
  // timeout adds a deadline on top of ctx. Failures read "tool call failed: <cause>"; a
  // result the server flags with isError is a result, not an error. The thread's Asker
  // (see AskerScope) is the person the server's questions during the call go to.
  core::Result<CallResult> CallTool(const core::Context& ctx, const std::string& name,
                                    const std::string& argsJSON, core::Duration timeout);

  // Logs "closing MCP client" and ends the connection (a stdio server's process is ended and
  // reaped). Later calls fail; closing again does nothing.
  core::Status Close();

 private:
  friend struct ClientFactory;
  Client(std::string name, std::string transport, std::unique_ptr<Session> session,
         ClientOptions options, core::Logger log);
  // After the server said our session expired: a new handshake, unless another call already
  // made one since generation.
  core::Status renewSession(const core::Context& ctx, uint64_t generation);

  std::string name_;
  std::string transport_;
  std::unique_ptr<Session> session_;
  std::vector<ToolInfo> tools_;
  ClientOptions options_;
  std::shared_ptr<CallsInFlight> calls_;
  core::Logger log_;
  bool closed_ = false;
  std::mutex renewMu_;
  uint64_t generation_ = 0;  // handshakes made after the first
};

// Starts command with args (a child process speaking MCP on its standard input and output).
// Every value is used as given: the configuration loader has already replaced the file's
// $NAME and ${NAME} references, and a second expansion would eat a '$' inside a value. As
// the values may carry secrets, "creating stdio MCP client" logs the command, the number of
// arguments and the env names only. The child's environment is the launcher's plus env.
core::Result<std::shared_ptr<Client>> NewStdioClient(const core::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     core::Logger logger,
                                                     const ClientOptions& options = {});
// The legacy HTTP+SSE transport; url and header values as given (see NewStdioClient). Only
// an endpoint of the url's own origin is accepted from the server. auth, when given,
// authorizes every request (OAuth).
core::Result<std::shared_ptr<Client>> NewSSEClient(const core::Context& ctx, const std::string& name,
                                                   const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   core::Logger logger,
                                                   const ClientOptions& options = {});
// Streamable HTTP; url and header values as given (see NewStdioClient); options.auth,
// when set, authorizes every request (OAuth). A response stream
// that ends before its answer is resumed (GET with Last-Event-ID, after the server's retry
// delay); the server's own GET stream is opened when it offers one; a session the server
// has forgotten (404) is set up again with a new handshake and the call sent once more.
core::Result<std::shared_ptr<Client>> NewHTTPClient(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    core::Logger logger,
                                                    const ClientOptions& options = {});

}  // namespace shell::mcp
