/*
 * Runs OAuth logins of an agent to one of its MCP servers, in one blocking call for the command
 * line or in separate steps for the dashboard. Both forms first resolve the agent and server names
 * to an OAuth client. For the dashboard, Begin files the login under its authorization's state
 * value, and Finish uses the state in the redirect to find it again, completes it and has the
 * agent restarted. The waiting logins and the last known outcome per agent and server are shared
 * between calls and guarded by one mutex.
 */
#include "launcher/mcp_login.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "config/load.h"
#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "devagents/data_dir.h"
#include "shell/mcp/oauth.h"

namespace launcher {

namespace {

// How long the command-line login waits for the operator's browser.
constexpr auto kLoginTimeout = std::chrono::minutes(10);

// An agent's MCP server that an operator's login authorizes, with what it needs.
struct LoginTarget {
  std::string agentID;
  std::string serverName;
  std::string dataDir;
  int redirectPort = 0;
  std::shared_ptr<shell::mcp::OAuthClient> client;
};

// Fails with NotFound for an unknown agent or server, and with InvalidArgument for a server that
// OAuth does not apply to. On success the client is non-null.
core::Result<LoginTarget> findLoginTarget(const std::vector<std::string>& paths, const std::string& agentID,
                                          const std::string& serverName) {
  std::optional<config::AgentConfig> agent;
  for (const auto& path : paths) {
    auto meta = config::LoadMeta(path);
    // A file whose metadata does not load is passed over, so a broken file of another agent does
    // not block this login. Only the first file with the matching id is loaded in full, and its
    // error ends the search.
    if (!meta || meta->agent.id != agentID) continue;
    auto cfg = config::Load(path);
    if (!cfg) return core::Fail(cfg.error());
    agent = std::move(*cfg);
    break;
  }
  if (!agent) {
    return core::Fail("no agent file with agent.id " + core::Quote(agentID), core::ErrorKind::NotFound);
  }
  const config::MCPServerCfg* server = nullptr;
  for (const auto& s : agent->tools.mcp.servers) {
    if (s.name == serverName) server = &s;
  }
  if (!server) {
    return core::Fail("agent " + core::Quote(agentID) + " has no MCP server named " + core::Quote(serverName),
                      core::ErrorKind::NotFound);
  }
  if (server->url.empty()) {
    return core::Fail("MCP server " + core::Quote(serverName) + " has no url: only HTTP servers are authorized",
                      core::ErrorKind::InvalidArgument);
  }
  LoginTarget t{agentID, serverName, devagents::resolveDataBase(*agent), server->auth.redirect_port, nullptr};
  t.client = shell::mcp::NewOAuthClientFor(agentID, t.dataDir, *server, core::Logger::Discard());
  if (!t.client) {
    return core::Fail("MCP server " + core::Quote(serverName) +
                          " is not authorized by OAuth (auth.grant none, or its own Authorization header)",
                      core::ErrorKind::InvalidArgument);
  }
  return t;
}

}  // namespace

int RunMCPLogin(const Options& opts, std::ostream& out, std::ostream& err) {
  // Needs both entries of opts.mcpLogin, agent then server, as ParseCommandLine fills them; at()
  // throws if one is absent.
  auto target = findLoginTarget(opts.configs.empty() ? DiscoverConfigs() : opts.configs, opts.mcpLogin.at(0),
                                opts.mcpLogin.at(1));
  if (!target) {
    err << "launcher mcp-login: " << target.error().Message() << "\n";
    return 1;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLoginTimeout);
  auto st = shell::mcp::RunLogin(ctx, *target->client, target->redirectPort, out);
  // Called before the result is looked at, so the success and failure paths both release the
  // timeout context.
  cancel();
  if (!st) {
    err << "launcher mcp-login: " << st.error().Message() << "\n";
    return 1;
  }
  out << "Authorized: the tokens of " << core::Quote(target->serverName) << " are stored in "
      << shell::mcp::OAuthRecordPath(target->dataDir, target->serverName) << "\n";
  return 0;
}

// ---- logins from the dashboard ----

struct MCPLoginDesk::Pending {
  Key key;
  std::shared_ptr<shell::mcp::OAuthClient> client;
  shell::mcp::PendingAuthorization auth;
  // Steady clock, so a change of the system time neither shortens nor extends the wait.
  std::chrono::steady_clock::time_point until;
};

MCPLoginDesk::MCPLoginDesk(std::function<std::vector<std::string>()> configPaths,
                           std::function<core::Status(const std::string&)> restart, core::Logger log)
    : configPaths_(std::move(configPaths)), restart_(std::move(restart)), log_(std::move(log)) {}

MCPLoginDesk::~MCPLoginDesk() = default;

std::vector<std::string> MCPLoginDesk::Awaiting(const std::string& agentID) {
  return shell::mcp::ServersAwaitingLogin(agentID);
}

core::Result<std::string> MCPLoginDesk::Begin(const core::Context& ctx, const std::string& agentID,
                                              const std::string& server, const std::string& redirectURI) {
  // The lookup and the client's call run before mu_ is taken, so a slow one does not hold up State
  // or Finish for other logins.
  auto target = findLoginTarget(configPaths_(), agentID, server);
  if (!target) return core::Fail(target.error());
  auto auth = target->client->BeginLogin(ctx, redirectURI);
  if (!auth) return core::Fail(auth.error());
  auto p = std::make_shared<Pending>(Pending{{agentID, server}, target->client, *auth,
                                             std::chrono::steady_clock::now() + kPendingFor});
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // One login per server (a new one replaces the last), expired ones gone, the oldest
  // giving way when too many wait.
  std::erase_if(pending_, [&](const auto& e) { return e.second->key == p->key || e.second->until <= now; });
  // Makes room before the insert: with 16 waiting, one is dropped and the new login brings the
  // count back to 16. Every entry gets the same waiting time, so the smallest until belongs to the
  // oldest.
  while (pending_.size() >= kMaxPending) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second->until < b.second->until;
    });
    // Must come before the erase, since the key is read through the iterator that the erase
    // invalidates.
    states_[oldest->second->key] = {"failed", "replaced by newer logins before it completed"};
    pending_.erase(oldest);
  }
  pending_[auth->state] = p;
  states_[p->key] = {"waiting", ""};
  return auth->url;
}

api::MCPLoginState MCPLoginDesk::State(const std::string& agentID, const std::string& server) {
  std::lock_guard lock(mu_);
  const Key key{agentID, server};
  auto it = states_.find(key);
  if (it == states_.end()) return {};
  // No timer ends a login. A waiting one is compared with pending_ when somebody asks, and the
  // failure is stored, so later calls return it without searching again.
  if (it->second.state == "waiting") {
    bool live = std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) {
      return e.second->key == key && e.second->until > std::chrono::steady_clock::now();
    });
    if (!live) it->second = {"failed", "no redirect arrived in time"};
  }
  return it->second;
}

core::Result<std::pair<std::string, std::string>> MCPLoginDesk::Finish(
    const core::Context& ctx, const std::map<std::string, std::string>& params) {
  // Shares ownership of the entry, which keeps its client and authorization alive after the erase
  // below.
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto stateIt = params.find("state");
    // A redirect without a state parameter is handled like one with an unknown state.
    auto it = stateIt == params.end() ? pending_.end() : pending_.find(stateIt->second);
    if (it == pending_.end() || it->second->until <= std::chrono::steady_clock::now()) {
      return core::Fail("no login waits for this redirect (it expired or was used): begin it again",
                        core::ErrorKind::NotFound);
    }
    p = it->second;
    pending_.erase(it);  // a redirect is taken once
  }
  // Runs without mu_, so the desk stays usable during the exchange. A repeated redirect meanwhile
  // finds no entry and gets NotFound.
  auto st = p->client->FinishLogin(ctx, p->auth, params);
  {
    std::lock_guard lock(mu_);
    states_[p->key] = st ? api::MCPLoginState{"authorized", ""}
                         : api::MCPLoginState{"failed", st.error().Message()};
  }
  if (!st) return core::Fail(st.error());
  const auto& [agentID, server] = p->key;
  log_.Info("mcp server authorized by an operator", {{"agent", agentID}, {"server", server}});
  // A failed restart is only logged: the authorization itself succeeded, so the caller still gets
  // the agent and server.
  if (auto restarted = restart_(agentID); !restarted) {
    log_.Warn("agent not restarted after the mcp login", {{"agent", agentID}, {"err", restarted.error()}});
  }
  return p->key;
}

}  // namespace launcher
