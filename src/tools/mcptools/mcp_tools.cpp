/*
 * Turns the tools offered by MCP servers into registry tools. RegisterMCPTools pairs each client
 * with its settings by name, FromMCPServer builds one Tool per accepted server tool with
 * ConvertSchema supplying the parameters, and each call later passes its result through
 * ExtractTextFromResult.
 */
#include "tools/mcptools/mcp_tools.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tools::mcptools {

namespace {

using json = nlohmann::json;

}  // namespace

std::vector<Param> ConvertSchema(const std::string& schemaJSON) {
  std::vector<Param> out;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends in an empty list below.
  json schema = json::parse(schemaJSON, nullptr, false);
  // is_object must come first, because value() throws on anything else.
  if (!schema.is_object() || schema.value("type", json()) != "object") return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  std::vector<std::string> required;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    for (const auto& n : *r)
      if (n.is_string()) required.push_back(n.get<std::string>());
  }
  // nlohmann::json keeps object keys sorted, so parameters come out in alphabetical order, not in
  // the schema's.
  for (const auto& [name, prop] : props->items()) {
    Param p;
    p.Name = name;
    // Stays "string" when the type is missing or is a list such as ["string","null"].
    p.Type = "string";
    if (prop.is_object()) {
      if (auto t = prop.find("type"); t != prop.end() && t->is_string()) p.Type = t->get<std::string>();
      if (auto d = prop.find("description"); d != prop.end() && d->is_string()) {
        p.Description = d->get<std::string>();
      }
    }
    p.Required = std::find(required.begin(), required.end(), name) != required.end();
    out.push_back(std::move(p));
  }
  return out;
}

std::string ExtractTextFromResult(const shell::mcp::CallResult* result) {
  if (result == nullptr) return "";
  std::string out;
  for (const auto& item : result->Content) {
    if (item.Type == "text") {
      out += item.Text;
    } else {
      out += "[non-text content: " + item.Type + "]\n";
    }
  }
  // A text item "a" followed by an image item in an error result gives "[ERROR] a[non-text
  // content: image]" and a line feed.
  if (result->IsError) out = "[ERROR] " + out;
  return out;
}

std::vector<Tool> FromMCPServer(std::shared_ptr<shell::mcp::Client> client, const std::string& prefix,
                                const std::vector<std::string>& filter, core::Duration timeout,
                                const core::Logger& logger) {
  std::vector<Tool> out;
  if (!client) return out;
  if (timeout <= core::Duration::zero()) timeout = kDefaultCallTimeout;
  for (const auto& info : client->Tools()) {
    // The filter is compared with the server's own name, before the prefix is added.
    if (!filter.empty() && std::find(filter.begin(), filter.end(), info.Name) == filter.end()) {
      continue;
    }
    Tool t;
    t.Def.Name = prefix + info.Name;
    t.Def.Description = info.Description;
    t.Def.Parameters = ConvertSchema(info.InputSchema);
    // Everything is captured by value, so the callable outlives this loop and keeps the client
    // alive. With prefix "srv_", the tool "srv_find" calls the server's "find".
    t.Exec = [client, remote = info.Name, name = t.Def.Name, timeout, logger](
                 const core::Context& ctx, const Args& args) -> Result {
      // Arguments that are not an object are sent as an empty one.
      auto res = client->CallTool(ctx, remote, args.is_object() ? args.dump() : "{}", timeout);
      if (!res) {
        logger.Error("MCP tool call failed", {{"tool", name}, {"error", res.error()}});
        return Result::Fail(res.error());
      }
      std::string text = ExtractTextFromResult(&*res);
      if (res->IsError) return Result::Fail(std::move(text));
      return Result::Ok(std::move(text));
    };
    out.push_back(std::move(t));
  }
  logger.Info("converted MCP tools", {{"server", client->Name()}, {"count", out.size()}});
  return out;
}

void RegisterMCPTools(Registry& reg, const shell::mcp::Manager* manager,
                      const std::vector<config::MCPServerCfg>& servers, const core::Logger& logger) {
  if (manager == nullptr) return;
  for (const auto& [name, client] : manager->AllClients()) {
    // The first entry with the client's name supplies prefix, filter and timeout.
    auto cfg = std::find_if(servers.begin(), servers.end(),
                            [&](const config::MCPServerCfg& s) { return s.name == name; });
    if (cfg == servers.end()) {
      logger.Warn("no config found for MCP server", {{"server", name}});
      continue;
    }
    auto converted = FromMCPServer(client, cfg->prefix, cfg->tools, cfg->timeout, logger);
    const size_t n = converted.size();
    for (auto& t : converted) reg.Register(std::move(t));
    logger.Info("registered MCP tools", {{"server", name}, {"count", n}});
  }
}

}  // namespace tools::mcptools
