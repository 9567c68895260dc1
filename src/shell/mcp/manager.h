// The MCP servers of one agent (tools.mcp.servers): connected once when the agent is built,
// closed when it stops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/llm/completion.h"
#include "shell/mcp/client.h"

namespace shell::mcp {

// The agent's own model, for the servers whose entry allows sampling.
struct SamplingModel {
  pkg::llm::CompleteFunc complete;  // empty: no sampling for any server
  std::string name;                 // reported to the server as the model used
};

// Puts a server's elicitation to a person in chat (see AskFunc), for the servers whose entry
// says "ask"; server is the entry's name.
using AskPersonFunc = std::function<core::Result<std::string>(
    const core::Context& ctx, const Asker& person, const std::string& server, const std::string& params,
    core::Duration limit)>;

class Manager {
 public:
  // Connects every server in list order. The first failure closes the clients connected so
  // far and fails with "failed to initialize MCP server <quoted name>: <cause>".
  // With a data directory, HTTP servers are authorized by OAuth (tokens kept there, per
  // server, for agentID). ask serves the servers whose questions go to a person.
  static core::Result<std::unique_ptr<Manager>> New(const core::Context& ctx,
                                                    const std::vector<config::MCPServerCfg>& servers,
                                                    core::Logger logger, SamplingModel model = {},
                                                    const std::string& agentID = "",
                                                    const std::string& dataDir = "",
                                                    AskPersonFunc ask = {});
  ~Manager();

  std::shared_ptr<Client> GetClient(const std::string& name) const;
  const std::map<std::string, std::shared_ptr<Client>>& AllClients() const { return clients_; }
  // Closes every client; failures are joined into "errors closing MCP clients: ...".
  core::Status Close();

 private:
  explicit Manager(core::Logger logger) : logger_(std::move(logger)) {}
  core::Status addServer(const core::Context& ctx, const config::MCPServerCfg& cfg);
  ClientOptions optionsFor(const config::MCPServerCfg& cfg) const;

  std::string agentID_;
  std::string dataDir_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  core::Logger logger_;
  SamplingModel model_;
  AskPersonFunc ask_;
  bool closed_ = false;
};

// Same as Manager::New, under the name the agent's assembly uses.
inline core::Result<std::unique_ptr<Manager>> NewManager(
    const core::Context& ctx, const std::vector<config::MCPServerCfg>& servers,
    core::Logger logger) {
  return Manager::New(ctx, servers, std::move(logger));
}

}  // namespace shell::mcp

namespace shell::mcp {

// The agent's MCP step: when tools.mcp.enabled and servers are configured, a manager started
// with a background context; a failure is logged ("mcp_manager_init_failed", error) and
// gives none, as does a disabled section. Success logs "mcp manager initialized". complete
// is the agent's model, for servers allowed to sample (empty for a command-only agent); ask
// puts the servers' questions to the people in the agent's rooms. OAuth tokens of HTTP
// servers are kept in dataDir.
std::shared_ptr<Manager> StartForAgent(const config::AgentConfig& cfg, const std::string& dataDir,
                                       const core::Logger& logger,
                                       pkg::llm::CompleteFunc complete = {}, AskPersonFunc ask = {});

}  // namespace shell::mcp
