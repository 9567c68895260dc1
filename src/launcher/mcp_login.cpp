#include "launcher/mcp_login.h"

#include <ostream>

#include "config/load.h"
#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "devagents/data_dir.h"
#include "shell/mcp/oauth.h"

namespace launcher {

namespace {

// How long the login waits for the operator's browser.
constexpr auto kLoginTimeout = std::chrono::minutes(10);

}  // namespace

int RunMCPLogin(const Options& opts, std::ostream& out, std::ostream& err) {
  const std::string& agentID = opts.mcpLogin.at(0);
  const std::string& serverName = opts.mcpLogin.at(1);
  auto paths = opts.configs.empty() ? DiscoverConfigs() : opts.configs;
  std::optional<config::AgentConfig> agent;
  for (const auto& path : paths) {
    auto meta = config::LoadMeta(path);
    if (!meta || meta->agent.id != agentID) continue;
    auto cfg = config::Load(path);
    if (!cfg) {
      err << "launcher mcp-login: " << cfg.error().Message() << "\n";
      return 1;
    }
    agent = std::move(*cfg);
    break;
  }
  if (!agent) {
    err << "launcher mcp-login: no agent file with agent.id " << core::Quote(agentID) << "\n";
    return 1;
  }
  const config::MCPServerCfg* server = nullptr;
  for (const auto& s : agent->tools.mcp.servers) {
    if (s.name == serverName) server = &s;
  }
  if (!server) {
    err << "launcher mcp-login: agent " << core::Quote(agentID) << " has no MCP server named "
        << core::Quote(serverName) << "\n";
    return 1;
  }
  if (server->url.empty()) {
    err << "launcher mcp-login: MCP server " << core::Quote(serverName)
        << " has no url: only HTTP servers are authorized\n";
    return 1;
  }
  const std::string dataDir = devagents::resolveDataBase(*agent);
  auto client = shell::mcp::NewOAuthClientFor(agentID, dataDir, *server, core::Logger::Discard());
  if (!client) {
    err << "launcher mcp-login: MCP server " << core::Quote(serverName)
        << " is not authorized by OAuth (auth.grant none, or its own Authorization header)\n";
    return 1;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLoginTimeout);
  auto st = shell::mcp::RunLogin(ctx, *client, server->auth.redirect_port, out);
  cancel();
  if (!st) {
    err << "launcher mcp-login: " << st.error().Message() << "\n";
    return 1;
  }
  out << "Authorized: the tokens of " << core::Quote(serverName) << " are stored in "
      << shell::mcp::OAuthRecordPath(dataDir, serverName) << "\n";
  return 0;
}

}  // namespace launcher
