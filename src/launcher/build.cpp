// The production factories of the registry: robots, full agents and their daily log files.
#include <memory>
#include <utility>

#include "devagents/agent.h"
#include "devagents/mcp_bridge.h"
#include "devagents/robot.h"
#include "launcher/fleet.h"
#include "launcher/fleet_registry.h"
#include "launcher/registry.h"
#include "pkg/security/policy.h"
#include "rules/known_agents.h"
#include "rules/registry.h"
#include "shell/logger/agent_logger.h"

namespace launcher {
namespace {

using Built = core::Result<std::shared_ptr<devagents::Runner>>;

// The failure texts here and in buildAgent are matched word for word by the console's table of
// event lines, so a changed wording loses the terminal line. A failure is both logged and
// returned, wrapped.
Built buildRobot(const BuildRequest& req) {
  const auto& id = req.cfg.agent.id;
  auto robot = devagents::NewRobot(req.cfg, req.agentLogger);
  if (!robot) {
    req.agentLogger.Error(req.reload ? "reload: failed to create robot" : "failed to create robot",
                          {{"id", id}, {"err", robot.error()}});
    return core::Wrap("create robot", robot.error());
  }
  // The test commands come with the first build only; a reloaded test-bot answers them as
  // unknown commands.
  if (!req.reload && id == "test-bot") {
    for (auto& entry : rules::test_bot::Commands()) {
      (*robot)->RegisterCommand(std::move(entry.Spec), std::move(entry.Handler));
    }
  }
  if (!req.reload) req.agentLogger.Info("created robot", {{"id", id}});
  return std::shared_ptr<devagents::Runner>(std::move(*robot));
}

// Builds in a fixed order: bridge, rules, ACL, agent, fleet wiring. A failed creation returns
// before the wiring, so the fleet is not told of an agent that was not built.
Built buildAgent(const std::string& logDir, const pkg::security::SecurityPolicy& policy,
                 const std::shared_ptr<Fleet>& fleet, const BuildRequest& req) {
  // Every build, reloads included, writes the Claude Code bridge into its own copy.
  config::AgentConfig cfg = req.cfg;
  devagents::ApplyMCPBridgeBeforeBuild(cfg, req.agentLogger);
  // A copy, because cfg is moved into the agent below while the error path still needs the id.
  const std::string id = cfg.agent.id;
  std::vector<pkg::decision::Rule> ruleSet;
  // An agent without registered rules is still built: the missing set costs a warning and leaves
  // ruleSet empty.
  if (auto fn = rules::GetRules(id)) {
    ruleSet = (*fn)();
  } else {
    req.rulesLogger.Warn("no rules registered for agent, using empty ruleset (command-only)",
                         {{"id", id}});
  }
  // The policy is the copy captured when the factories were installed, so a reload resolves the
  // ACL against the same policy as the first build.
  pkg::acl::ACL acl = pkg::security::ResolveACL(id, policy);
  req.agentLogger.Debug(req.reload ? "resolved acl for agent (reload)" : "resolved acl for agent",
                        {{"agent", id}, {"acl_empty", acl.Empty()}});
  auto agent = devagents::Agent::New(std::make_shared<const config::AgentConfig>(std::move(cfg)),
                                     std::move(ruleSet), std::move(acl), req.agentLogger,
                                     {devagents::WithLogDir(logDir)});
  if (!agent) {
    req.agentLogger.Error(req.reload ? "reload: failed to create agent" : "failed to create agent",
                          {{"id", id}, {"err", agent.error()}});
    return core::Wrap("create agent", agent.error());
  }
  std::shared_ptr<devagents::Agent> built(std::move(*agent));
  // Wiring comes before the agent is handed out, so its bus and any interceptor are in place by
  // the time the caller gets it. Without a fleet the agent is returned unwired.
  if (fleet) fleet->Wire(built);
  return std::shared_ptr<devagents::Runner>(std::move(built));
}

}  // namespace

// deps needs its logDir, logLevel and secPolicy filled in before this call, since later changes to
// them do not reach the lambdas. A null fleet leaves afterStop, claim and release as they were.
void UseProductionFactories(LaunchDeps& deps, std::shared_ptr<Fleet> fleet) {
  // Captures copies of what it reads: deps itself is moved into the registry.
  deps.build = [logDir = deps.logDir, policy = deps.secPolicy,
                fleet](const BuildRequest& req) -> Built {
    // Robots get neither an ACL nor the fleet wiring here.
    if (req.cfg.agent.IsRobot()) return buildRobot(req);
    return buildAgent(logDir, policy, fleet, req);
  };
  if (fleet) deps.afterStop = [fleet](const std::string& id) { fleet->Unsubscribe(id); };
  if (std::shared_ptr<FleetRegistry> roster = fleet ? fleet->Roster() : nullptr) {
    // One launcher of the fleet runs an id; its entry tells the others what it is.
    deps.claim = [roster](const config::AgentConfig& cfg) {
      return roster->Claim({cfg.agent.id, "", "", "", Registry::RuntimeType(cfg),
                            cfg.matrix.user_id, cfg.agent.description, cfg.agent.tags, {}});
    };
    deps.release = [roster](const std::string& id) { roster->Release(id); };
  }
  // The cleanup travels with the logger in the AgentLog, so its holder decides when to run it.
  deps.newLog = [logDir = deps.logDir,
                 level = deps.logLevel](const std::string& id) -> core::Result<AgentLog> {
    shell::logger::LoggerConfig cfg;
    cfg.BaseDir = logDir;
    cfg.AgentID = id;
    cfg.Level = level;
    auto made = shell::logger::NewAgentLogger(cfg);
    if (!made) return std::unexpected(made.error());
    return AgentLog{std::move(made->logger), std::move(made->cleanup)};
  };
}

}  // namespace launcher
