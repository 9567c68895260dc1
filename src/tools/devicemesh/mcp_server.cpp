/*
 * Answers JSON-RPC requests read one per line and turns them into registry lookups and calls.
 * ServeMCP handles one message at a time: it parses the line, picks out the method, fills in a
 * result or an error and writes the reply before reading on, so a slow tool call holds up the
 * requests behind it. The loop keeps no state between messages, so tools/list and tools/call work
 * without a prior initialize.
 */
#include "tools/devicemesh/mcp_server.h"

#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "tools/devicemesh/device_mesh_tools.h"

namespace tools::devicemesh {

namespace {

using json = nlohmann::json;

constexpr char kLatestProtocol[] = "2025-11-25";
constexpr const char* kKnownProtocols[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A spec whose schema is not an object is listed with {"type": "object"}, so inputSchema is always
// an object.
json toolList(const pkg::devicemesh::ToolRegistry& reg) {
  json tools = json::array();
  for (const auto& spec : reg.List()) {
    std::string desc = spec.Description + " [device_mesh: " + spec.Capability + "]";
    if (spec.RequiresApproval) desc += " (approval required)";
    tools.push_back({{"name", spec.Name},
                     {"description", desc},
                     {"inputSchema", spec.InputSchema.is_object() ? spec.InputSchema
                                                                  : json{{"type", "object"}}}});
  }
  return {{"tools", tools}};
}

}  // namespace

void ServeMCP(std::istream& in, std::ostream& out,
              std::shared_ptr<pkg::devicemesh::ToolRegistry> registry, const MCPServerOptions& opts) {
  // Without indentation a dump stays on one line, as the framing needs, and the replace handler
  // turns invalid UTF-8 in tool output into U+FFFD instead of throwing. The flush matters because
  // the client waits for this reply.
  auto send = [&out](const json& m) {
    out << m.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out.flush();
  };
  auto debug = [&opts](const std::string& line) {
    if (opts.debugLog) *opts.debugLog << line << std::endl;
  };
  for (std::string line; std::getline(in, line);) {
    json msg = json::parse(line, nullptr, false);
    // The parse reports bad text as a discarded value, not an exception. Only that case is
    // answered, with a null id since none could be read; valid JSON without a method text is
    // dropped silently.
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
      if (msg.is_discarded()) {
        send({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
      }
      continue;
    }
    const std::string method = msg["method"];
    // A message without an id is a notification, which JSON-RPC forbids answering, whatever its
    // method.
    if (!msg.contains("id")) {
      debug("notification " + method);
      continue;
    }
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    const json params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : json::object();
    debug("request " + method);
    if (method == "initialize") {
      std::string version = kLatestProtocol;
      if (params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
        // A known version is echoed and any other gets the latest: "2025-03-26" stays,
        // "2020-01-01" becomes "2025-11-25".
        for (const char* v : kKnownProtocols) {
          if (params["protocolVersion"] == v) version = v;
        }
      }
      reply["result"] = {{"protocolVersion", version},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", opts.serverName}, {"version", opts.version}}}};
    } else if (method == "ping") {
      reply["result"] = json::object();
    } else if (method == "tools/list") {
      reply["result"] = toolList(*registry);
    } else if (method == "tools/call") {
      const std::string name =
          params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
      // A tool this server does not have is a bad parameter of the request, not a failed
      // call: the client gets a JSON-RPC error instead of a result.
      if (!registry->Get(name)) {
        debug("tools/call " + name + " unknown");
        reply["error"] = {{"code", -32602}, {"message", "Unknown tool: " + name}};
        send(reply);
        continue;
      }
      json args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"]
                                                                                 : json::object();
      auto r = registry->Call(core::Context::Background(), name, args);
      debug("tools/call " + name + (r ? " ok" : " error"));
      reply["result"] = {
          {"content", json::array({{{"type", "text"}, {"text", r ? FormatToolResult(*r) : r.error().Message()}}})},
          {"isError", !r.has_value()}};
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    send(reply);
  }
}

}  // namespace tools::devicemesh
