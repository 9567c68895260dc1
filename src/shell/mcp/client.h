// One connected MCP server: the handshake done and its tools listed at start, then tool calls
// until Close. Create with NewStdioClient, NewSSEClient or NewHTTPClient.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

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

class Session;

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
  // result the server flags with isError is a result, not an error.
  core::Result<CallResult> CallTool(const core::Context& ctx, const std::string& name,
                                    const std::string& argsJSON, core::Duration timeout);

  // Logs "closing MCP client" and ends the connection (a stdio server's process is ended and
  // reaped). Later calls fail; closing again does nothing.
  core::Status Close();

 private:
  friend struct ClientFactory;
  Client(std::string name, std::string transport, std::unique_ptr<Session> session,
         core::Logger log);

  std::string name_;
  std::string transport_;
  std::unique_ptr<Session> session_;
  std::vector<ToolInfo> tools_;
  core::Logger log_;
  bool closed_ = false;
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
                                                     core::Logger logger);
// The legacy HTTP+SSE transport; url and header values as given (see NewStdioClient). Only
// an endpoint of the url's own origin is accepted from the server.
core::Result<std::shared_ptr<Client>> NewSSEClient(const core::Context& ctx, const std::string& name,
                                                   const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   core::Logger logger);
// Streamable HTTP; url and header values as given (see NewStdioClient).
core::Result<std::shared_ptr<Client>> NewHTTPClient(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    core::Logger logger);

}  // namespace shell::mcp
