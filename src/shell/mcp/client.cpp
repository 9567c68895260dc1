#include "shell/mcp/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "shell/mcp/http_transports.h"
#include "shell/mcp/session.h"
#include "shell/mcp/stdio_transport.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

// The handshake and the tool listing get this long when the caller's context has no
// deadline: a server that never answers must not hold the agent's start for ever.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Pages of tools/list followed at most.
constexpr int kMaxToolPages = 100;

std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

core::Status initialize(Session& s, const core::Context& ctx) {
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto res = s.Request(ctx, "initialize", params.dump());
  if (!res) return core::Fail(res.error());
  json result = json::parse(*res, nullptr, false);
  if (!result.is_object() || !result.contains("protocolVersion")) {
    return core::Fail("initialize: the answer has no protocolVersion");
  }
  s.transport().SetProtocolVersion(text(result, "protocolVersion"));
  return s.Notify(ctx, "notifications/initialized", "");
}

core::Result<std::vector<ToolInfo>> listTools(Session& s, const core::Context& ctx) {
  std::vector<ToolInfo> out;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto res = s.Request(ctx, "tools/list", params.dump());
    if (!res) return core::Fail(res.error());
    json result = json::parse(*res, nullptr, false);
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
      return core::Fail("tools/list: the answer has no tools list");
    }
    for (const auto& t : result["tools"]) {
      if (!t.is_object() || text(t, "name").empty()) continue;
      ToolInfo info{text(t, "name"), text(t, "description"), "{}"};
      if (t.contains("inputSchema") && t["inputSchema"].is_object()) {
        info.InputSchema = t["inputSchema"].dump();
      }
      out.push_back(std::move(info));
    }
    cursor = text(result, "nextCursor");
    if (cursor.empty()) break;
  }
  return out;
}

core::HttpHeaders toHeaders(const std::map<std::string, std::string>& headers) {
  core::HttpHeaders out;
  for (const auto& [k, v] : headers) out.emplace_back(k, v);
  return out;
}

}  // namespace

struct ClientFactory {
  // Handshake and listing; any failure closes the transport (ending a child).
  static core::Result<std::shared_ptr<Client>> connect(const core::Context& parent,
                                                       const std::string& name,
                                                       std::unique_ptr<Transport> transport,
                                                       const std::string& createErr,
                                                       core::Logger logger) {
    const std::string kind = transport->Kind();
    auto session = std::make_unique<Session>(std::move(transport), logger.With("mcp_server", name));
    auto [ctx, cancel] = parent.Deadline() ? core::WithCancel(parent)
                                           : core::WithTimeout(parent, kStartTimeout);
    struct Cancel {
      core::CancelFunc f;
      ~Cancel() { f(); }
    } guard{cancel};
    if (auto st = session->Start(ctx); !st) {
      (void)session->Close();
      return core::Wrap(createErr, st.error());
    }
    if (auto st = initialize(*session, ctx); !st) {
      (void)session->Close();
      return core::Wrap("failed to initialize MCP client", st.error());
    }
    auto tools = listTools(*session, ctx);
    if (!tools) {
      (void)session->Close();
      return core::Wrap("failed to list tools", tools.error());
    }
    std::shared_ptr<Client> c(new Client(name, kind, std::move(session), logger));
    c->tools_ = std::move(*tools);
    logger.Info("discovered MCP tools", {{"name", name}, {"count", c->tools_.size()}});
    return c;
  }
};

Client::Client(std::string name, std::string transport, std::unique_ptr<Session> session,
               core::Logger log)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      session_(std::move(session)),
      log_(std::move(log)) {}

Client::~Client() { (void)Close(); }

core::Result<CallResult> Client::CallTool(const core::Context& parent, const std::string& name,
                                          const std::string& argsJSON, core::Duration timeout) {
  auto [ctx, cancel] = timeout > core::Duration::zero() ? core::WithTimeout(parent, timeout)
                                                        : core::WithCancel(parent);
  json args = argsJSON.empty() ? json::object() : json::parse(argsJSON, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    cancel();
    return core::Fail("tool call failed: arguments are not a JSON object");
  }
  json params = {{"name", name}, {"arguments", args}};
  auto res = session_->Request(ctx, "tools/call", params.dump(-1, ' ', false, json::error_handler_t::replace));
  cancel();
  if (!res) return core::Wrap("tool call failed", res.error());
  json result = json::parse(*res, nullptr, false);
  if (!result.is_object()) return core::Fail("tool call failed: the result is not an object");
  CallResult out;
  if (result.contains("isError") && result["isError"].is_boolean()) {
    out.IsError = result["isError"].get<bool>();
  }
  if (result.contains("content") && result["content"].is_array()) {
    for (const auto& item : result["content"]) {
      if (!item.is_object()) continue;
      out.Content.push_back({text(item, "type"), text(item, "text")});
    }
  }
  return out;
}

core::Status Client::Close() {
  if (closed_) return core::Ok();
  closed_ = true;
  log_.Info("closing MCP client", {{"name", name_}, {"transport", transport_}});
  return session_->Close();
}

core::Result<std::shared_ptr<Client>> NewStdioClient(const core::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     core::Logger logger) {
  // The arguments and env values may hold secrets (the configuration file's ${NAME}
  // references are already replaced): only their number and the env names are logged.
  std::vector<std::string> envNames;
  for (const auto& [k, v] : env) envNames.push_back(k);
  logger.Info("creating stdio MCP client",
              {{"name", name}, {"command", command}, {"args_count", args.size()}, {"env", envNames}});
  StdioOptions o;
  o.command = command;
  o.args = args;
  for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
  return ClientFactory::connect(ctx, name, NewStdioTransport(std::move(o), logger),
                                "failed to create stdio client", logger);
}

core::Result<std::shared_ptr<Client>> NewSSEClient(const core::Context& ctx, const std::string& name,
                                                   const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   core::Logger logger) {
  logger.Info("creating SSE MCP client", {{"name", name}, {"url", core::RedactURL(url)}});
  HTTPOptions o{url, toHeaders(headers)};
  return ClientFactory::connect(ctx, name, NewSSETransport(std::move(o), logger),
                                "failed to create SSE client", logger);
}

core::Result<std::shared_ptr<Client>> NewHTTPClient(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    core::Logger logger) {
  logger.Info("creating HTTP MCP client", {{"name", name}, {"url", core::RedactURL(url)}});
  HTTPOptions o{url, toHeaders(headers)};
  return ClientFactory::connect(ctx, name, NewStreamableHTTPTransport(std::move(o), logger),
                                "failed to create HTTP client", logger);
}

}  // namespace shell::mcp
