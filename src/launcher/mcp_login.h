// The operator's one-time authorization of an agent to an MCP server that asks for a
// person's consent (OAuth authorization code with PKCE), in two forms: `launcher mcp-login
// <agent> <server>` prints the address to open and receives the redirect on a loopback port;
// the dashboard begins a login through the management API, which receives the redirect. The
// tokens are stored in the agent's data directory, where the agent finds them.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "config/agent_config.h"
#include "core/log.h"
#include "launcher/options.h"

namespace shell::mcp {
class OAuthClient;
struct PendingAuthorization;
}  // namespace shell::mcp

namespace launcher {

// Exit status 0 when the tokens are stored; 1 with the reason on err otherwise.
int RunMCPLogin(const Options& opts, std::ostream& out, std::ostream& err);

// Logins begun from the dashboard. At most kMaxPending wait at once (the oldest gives way),
// each for kPendingFor; a redirect is taken once.
class MCPLoginDesk : public api::MCPLogins {
 public:
  static constexpr size_t kMaxPending = 16;
  static constexpr std::chrono::minutes kPendingFor{10};

  // configPaths: the agents' files as the launcher finds them; restart: restarts the agent
  // when it runs, so it connects with the new tokens.
  MCPLoginDesk(std::function<std::vector<std::string>()> configPaths,
               std::function<core::Status(const std::string&)> restart, core::Logger log);
  ~MCPLoginDesk() override;

  std::vector<std::string> Awaiting(const std::string& agentID) override;
  core::Result<std::string> Begin(const core::Context& ctx, const std::string& agentID,
                                  const std::string& server, const std::string& redirectURI) override;
  api::MCPLoginState State(const std::string& agentID, const std::string& server) override;
  core::Result<std::pair<std::string, std::string>> Finish(
      const core::Context& ctx, const std::map<std::string, std::string>& params) override;

 private:
  struct Pending;
  using Key = std::pair<std::string, std::string>;  // agent, server

  std::function<std::vector<std::string>()> configPaths_;
  std::function<core::Status(const std::string&)> restart_;
  core::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // by state
  std::map<Key, api::MCPLoginState> states_;
};

}  // namespace launcher
