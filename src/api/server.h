// The HTTP management API: lists agents, starts, stops and restarts them, wipes an agent's
// memory or caches, and streams status changes and an agent's output as Server-Sent Events.
// Every route but /health needs "Authorization: Bearer <key>".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/hub.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace shell::process {
class Manager;
}

namespace api {

// Control of agents that run inside this launcher.
class AgentController {
 public:
  virtual ~AgentController() = default;
  // Starts, or restarts, the agent with its configuration read again (also one whose start
  // failed or whose file came later); the error says why it does not run.
  virtual core::Status StartUnifiedAgent(const std::string& id) = 0;
  // Stops it until it is started again.
  virtual core::Status StopUnifiedAgent(const std::string& id) = 0;
};

// What an operator asks first about an agent: is its sync alive, is it answering.
struct AgentHealth {
  std::string status;  // "ok", "degraded" (sync failing or stale) or "stopped"
  bool syncing = false;
  std::optional<std::chrono::system_clock::time_point> lastSyncOK;
  int syncFailures = 0;  // consecutive
  std::optional<std::chrono::system_clock::time_point> positionAdvanced;
  std::string lastSyncError;
  int64_t messagesLastHour = 0;  // messages and commands handled
  int64_t errorsLastHour = 0;    // error records logged
  std::string lastModelError;    // of today's latest failed model call
  bool encrypted = false;        // the agent runs with end-to-end encryption
  int64_t undecryptable = 0;     // encrypted events it failed to decrypt since its start
  std::string crossSigning;      // its device's trust state ("" when unknown)
};

// Today's totals of one agent (UTC day, from its log), for the Prometheus endpoint.
struct AgentCounters {
  int64_t messages = 0;
  int64_t modelCalls = 0;
  int64_t tokens = 0;
  int64_t toolCalls = 0;
  int64_t errors = 0;
};

class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual AgentHealth Health(const std::string& id) = 0;
  virtual AgentCounters Counters(const std::string& id) = 0;
};

// The operator's login of an agent to an MCP server that needs a person's consent, begun
// from the dashboard: the authorization server sends the browser back to this API.
struct MCPLoginState {
  std::string state;  // "", "waiting", "authorized" or "failed"
  std::string error;  // why it failed
};

class MCPLogins {
 public:
  virtual ~MCPLogins() = default;
  // The agent's servers that wait for a login.
  virtual std::vector<std::string> Awaiting(const std::string& agentID) = 0;
  // Starts a login and gives the address to open; the authorization server redirects to
  // redirectURI. NotFound: the agent has no such server; InvalidArgument: the server is not
  // authorized by a person's login.
  virtual core::Result<std::string> Begin(const core::Context& ctx, const std::string& agentID,
                                          const std::string& server,
                                          const std::string& redirectURI) = 0;
  virtual MCPLoginState State(const std::string& agentID, const std::string& server) = 0;
  // The redirect's query parameters: finishes the login whose state they carry (the tokens
  // are stored and a running agent restarts to use them). Names the agent and server.
  virtual core::Result<std::pair<std::string, std::string>> Finish(
      const core::Context& ctx, const std::map<std::string, std::string>& params) = 0;
};

// An agent of another launcher of the fleet (launchers that share a broker), as the fleet's
// registry lists it.
struct RemoteAgent {
  std::string id;
  std::string launcher;  // the launcher id that runs it
  std::string host;
  std::string state;  // "starting", "running" or "stopped"
  std::string type;   // "agent", "robot", ...
  std::string userID;
  std::string description;
  std::vector<std::string> capabilities;
};

// A control request answered: the HTTP status and the JSON body, as the routes write them.
struct ControlAnswer {
  int status = 0;
  std::string body;
};

// The fleet beyond this launcher, for a launcher that shares a broker with others.
class FleetView {
 public:
  virtual ~FleetView() = default;
  // This launcher's id in the fleet.
  virtual std::string LauncherID() = 0;
  // The agents other launchers run (the last known list while the broker is away).
  virtual std::vector<RemoteAgent> Others() = 0;
  // Has launcher run "start", "stop" or "restart" of its agent id and gives its answer; an
  // error when it could not be asked or did not answer (its Kind: Unavailable, NotFound for
  // a launcher that takes no control, DeadlineExceeded).
  virtual core::Result<ControlAnswer> Forward(const std::string& launcher,
                                              const std::string& action,
                                              const std::string& id) = 0;
};

class Server {
 public:
  static std::unique_ptr<Server> New(shell::process::Manager* mgr, std::string apiKey, int port,
                                     core::Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set by the launcher before Run.
  AgentController* controller = nullptr;
  // Health and counters of agents inside this launcher; absent: /agents/{id}/health and
  // /metrics are not served and listings carry no health.
  HealthSource* health = nullptr;
  // Logins to MCP servers from the dashboard; absent: not offered.
  MCPLogins* mcpLogins = nullptr;
  // The other launchers of the fleet; absent: this launcher's agents only. With it, the
  // listings and the status stream show every agent of the fleet with its launcher, and
  // start, stop and restart of another launcher's agent are forwarded to it.
  FleetView* fleet = nullptr;
  std::string dataDir;
  // The agents' daily log directory (--log-dir). An agent inside this launcher has no
  // run/<id>.log of its own; its output stream then follows today's daily log file.
  std::string logDir;
  // Where to listen: every interface unless the launcher narrows it (AGENTS_API_ADDR).
  std::string bindAddress = "0.0.0.0";
  // Tunables with the production values; tests shorten them.
  std::chrono::milliseconds pollInterval{2000};
  std::chrono::milliseconds pingInterval{15000};

  // Serves until ctx ends, then shuts down gracefully (at most 5 s) and returns. A listen
  // error is returned at once.
  core::Status Run(const core::Context& ctx);
  // The port actually bound once Run listens (useful with port 0); 0 before.
  int BoundPort() const;
  Bus& EventBus();
  // Start, stop or restart of an agent of this launcher, answered exactly as the route
  // answers it (what another launcher forwarded here). An unknown action is a 400.
  ControlAnswer Control(const std::string& action, const std::string& id);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
