// The registry of running agents: builds runners from configuration files, runs each on a
// task of its own, reloads them, supervises the fleet and waits for all of it at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "devagents/runner.h"
#include "pkg/security/policy.h"

namespace launcher {

class Fleet;

// The part of the process manager the registry calls: it keeps the cancel function of
// every in-process agent's task so that an operator can stop a single agent, and what the
// last start of an agent that is not running failed with, for the listings.
class ProcManagerHook {
 public:
  virtual ~ProcManagerHook() = default;
  virtual void RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel) = 0;
  virtual void UnregisterUnifiedAgent(const std::string& id) = 0;
  // Cancels the agent's task; an error when it is not running.
  virtual core::Status StopUnifiedAgent(const std::string& id) = 0;
  // The error of the agent's last failed load or build; empty once it started or is gone.
  virtual void SetUnifiedAgentFailure(const std::string& id, const std::string& error) = 0;
};

// What building one runner needs besides the configuration.
struct BuildRequest {
  const config::AgentConfig& cfg;
  core::Logger agentLogger;
  // Where "no rules registered" goes: the launcher logger at start-up, the agent's own
  // logger on a reload.
  core::Logger rulesLogger;
  bool reload = false;
};

// Builds a robot or a full agent, logging its own failures as the launch or the reload
// does; the error says what failed.
using RunnerFactory =
    std::function<core::Result<std::shared_ptr<devagents::Runner>>(const BuildRequest&)>;

// The agent's own logger and the function that closes its files (may be empty).
struct AgentLog {
  core::Logger logger;
  std::function<void()> cleanup;
};
// Creates the logger of one agent under the log directory.
using AgentLogFactory = std::function<core::Result<AgentLog>(const std::string& id)>;

// What every (re)build needs; written before any task that reads it exists.
struct LaunchDeps {
  std::string logDir = "logs";
  core::LogLevel logLevel = core::LogLevel::Info;
  core::Context parentCtx = core::Context::Background();
  pkg::security::SecurityPolicy secPolicy;
  ProcManagerHook* procMgr = nullptr;  // absent: nobody stops single agents

  // Seams with production defaults (see NewLaunchDeps); tests put fakes here.
  RunnerFactory build;
  AgentLogFactory newLog;
  core::Logger launcherLogger;
  core::Logger processLogger;  // default-constructed: the process-wide default logger
  // The configuration files an agent that is not registered is looked for in (a start or
  // reload by id): empty, the files the start-up was given.
  std::function<std::vector<std::string>()> discover;
  // Called once a stopped agent has ended (or its stop wait ran out): leaves the bus.
  std::function<void(const std::string& id)> afterStop;
  // Asked before an agent is built: an error refuses its start (another launcher of the
  // fleet runs it). Empty: every start is allowed.
  std::function<core::Status(const config::AgentConfig&)> claim;
  // The agent a claim was made for does not run here after all (its build failed, it was
  // disabled or is a template now).
  std::function<void(const std::string& id)> release;
  std::chrono::milliseconds stopTimeout{10000};
  std::chrono::milliseconds backoff{5000};
  // How many runners the start-up and a reload of every agent build at once: opening an
  // agent's stores and setting up its encryption mostly waits for the disk and the
  // homeserver, and those waits overlap.
  size_t builders = 1;
};

// The builders of a launcher on this machine: a few per core, at most 8.
size_t DefaultBuilders();

// Fills build and newLog with the real robot/agent construction and the daily log files
// under deps.logDir; full agents are hooked into the fleet (bus, orchestrator) when given.
void UseProductionFactories(LaunchDeps& deps, std::shared_ptr<Fleet> fleet = nullptr);

// One registered agent.
struct RunningAgent {
  std::shared_ptr<devagents::Runner> runner;
  std::shared_ptr<const config::AgentConfig> cfg;
  std::string cfgPath;
  core::Logger logger;
  std::function<void()> logCleanup;  // may be empty
  core::CancelFunc taskCancel;       // cancels the context Run was given
  core::Signal taskEnded;            // closed when the runner task has logged its end
  // Set before a reload or an operator stops the runner: the end it brings is not an error,
  // and the supervisor leaves the agent as it is.
  std::shared_ptr<std::atomic<bool>> stopRequested;
};

class Registry {
 public:
  explicit Registry(LaunchDeps deps);
  // Joins every runner task (they end once the parent context is cancelled).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Start-up: load, build, register and launch the agent of one file; a file that fails
  // is logged and skipped.
  void BuildAndLaunch(const std::string& path);
  // Start-up of every file: each is read and checked in list order on the calling thread,
  // then built on one of deps.builders threads and launched as soon as it is built. Files
  // naming the same id are built one after another in list order, so both start and the
  // later one stays registered. Returns once every file was launched or skipped.
  void BuildAndLaunchAll(const std::vector<std::string>& paths);

  // Stops the agent, reads its file again and starts a fresh runner. An agent that is not
  // registered (its start failed, or its file was added later) is looked for among the
  // configuration files and started. The error says why the agent does not run now: no
  // file names it, the file does not load, the agent is disabled or a template (it leaves
  // the registry), or its build failed. Reloads of one id never overlap; reloads of
  // different ids may.
  core::Status Reload(const std::string& id);
  // Reloads every registered agent and every agent whose last start failed, up to
  // deps.builders of them at once.
  void ReloadAll();
  // The management API's start: Reload.
  core::Status StartUnifiedAgent(const std::string& id);
  // The management API's stop: ends the agent's task and keeps it registered; the
  // supervisor does not bring it back, a start or reload does.
  core::Status StopUnifiedAgent(const std::string& id);
  // What the last start of id failed with, when it does not run because of it.
  std::optional<std::string> FailureOf(const std::string& id) const;

  // Returns once every registered runner has ended, no reload is under way and either the
  // parent context is cancelled or some runner ended without an operator's stop: a runner
  // replaced by a reload counts as its successor, so reloading one agent never looks like
  // the whole fleet stopping, and agents the operator stopped are not a fleet that died.
  void WaitAll();
  // Waits for the fleet; while the parent context lives, reloads the agents that ended on
  // their own after the back-off whenever all runners have ended. Returns once the context
  // is cancelled and the runners have ended.
  void Supervise();
  // After supervision: waits for every runner task (stragglers included) and closes every
  // agent's log.
  void Shutdown();

  size_t Size() const;
  bool Has(const std::string& id) const;
  // Whether id is registered and its runner's task has not ended.
  bool Running(const std::string& id) const;
  std::shared_ptr<devagents::Runner> RunnerOf(const std::string& id) const;
  // Runners that did not stop in time on a reload and have not ended yet.
  size_t Stragglers() const;
  // The "agent" type of a runner: agent.type, or "agent" when empty.
  static std::string RuntimeType(const config::AgentConfig& cfg);

 private:
  // A replaced runner that ignored Stop; its task still runs and is joined at shutdown.
  struct Straggler {
    std::string id;
    std::shared_ptr<devagents::Runner> runner;
    core::Signal done;
  };

  // A file that passed the checks before its build.
  struct Launchable {
    std::string path;
    std::shared_ptr<const config::AgentConfig> cfg;
  };
  std::optional<Launchable> readForLaunch(const std::string& path);
  void buildAndLaunch(const Launchable& file);
  // The file of an agent that is not registered: the one its failed start read, else the
  // last configuration file naming it (or, when none loads with that id, a file in a
  // directory of that name that does not load).
  core::Result<std::string> locate(const std::string& id);
  void noteFailure(const std::string& id, const std::string& path, const core::Error& err);
  // deps.claim for the agent of cfg; a refusal is logged and noted as its failure.
  core::Status claim(const config::AgentConfig& cfg, const std::string& path,
                     const core::Logger& log);
  // deps.release for id unless a runner of id is registered here.
  void releaseUnlessRegistered(const std::string& id);
  void clearFailure(const std::string& id);
  void reloadEach(const std::vector<std::string>& ids);
  void registerAndLaunch(const std::string& id, RunningAgent entry);
  void launch(const std::string& id, RunningAgent& entry);
  void stopAndWait(const std::string& id);
  std::shared_ptr<std::mutex> reloadLock(const std::string& id);
  void pruneStragglersLocked();

  LaunchDeps deps_;
  mutable std::mutex mu_;  // guards agents_, failures_, startPaths_, reloadLocks_,
                           // stragglers_, retiredCleanups_, reloading_
  // Signalled when a runner task ends or a reload finishes; WaitAll waits on it.
  std::condition_variable changed_;
  int reloading_ = 0;
  std::map<std::string, RunningAgent> agents_;
  // Agents whose last load or build failed: the file it read and the error.
  struct Failure {
    std::string path;
    std::string error;
  };
  std::map<std::string, Failure> failures_;
  // The files the start-up was given (where a start by id looks without deps.discover).
  std::vector<std::string> startPaths_;
  std::map<std::string, std::shared_ptr<std::mutex>> reloadLocks_;
  std::vector<Straggler> stragglers_;
  // Log clean-ups of entries replaced by a later file with the same id; run at shutdown.
  std::vector<std::function<void()>> retiredCleanups_;
  // Declared last: destroyed first, joining the runner tasks that use the members above.
  core::TaskGroup tasks_;
};

}  // namespace launcher
