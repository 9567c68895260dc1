#include "launcher/app.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/load.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "core/rlimit.h"
#include "core/task_group.h"
#include "launcher/fleet.h"
#include "launcher/hangup.h"
#include "launcher/management.h"
#include "launcher/registry.h"
#include "launcher/signals.h"
#include "shell/logger/agent_logger.h"
#include "shell/process/manager.h"
#include "shell/security/load.h"

namespace launcher {
namespace {

constexpr const char* kReloadFile = "run/reload.txt";
constexpr const char* kSecurityDir = "security";

// Whether path names the file at special (which need not exist).
bool isFile(const std::string& path, const char* special) {
  std::error_code ec;
  return std::filesystem::equivalent(path, special, ec) && !ec;
}

// The launcher's own log, or JSON on standard output when its file cannot be made.
shell::logger::AgentLogger launcherLog(const Options& opts, core::LogLevel level) {
  shell::logger::LoggerConfig cfg;
  cfg.BaseDir = opts.logDir;
  cfg.AgentID = "launcher";
  cfg.Level = level;
  auto made = shell::logger::NewAgentLogger(cfg);
  if (made) return std::move(*made);
  shell::logger::AgentLogger fallback{core::Logger::JSON(core::StdoutSink(), level), nullptr};
  fallback.logger.Warn("could not create file logger, falling back to stdout",
                       {{"err", made.error()}});
  return fallback;
}

// Sockets, databases and logs of the whole fleet share one open-file limit.
void raiseOpenFileLimit(const core::Logger& log) {
  auto lim = core::RaiseOpenFileLimit();
  if (!lim) {
    log.Warn("could not raise the open-file limit", {{"err", lim.error()}});
  } else if (lim->now != lim->before) {
    log.Debug("open-file limit raised", {{"from", lim->before}, {"to", lim->now}});
  }
}

}  // namespace

int RunLauncher(const Options& opts) {
  // Every thread started from here on inherits the blocked mask; the watcher reads them.
  BlockLauncherSignals();

  core::LogLevel level = ParseLevel(opts.logLevel);
  auto [log, closeLog] = launcherLog(opts, level);
  auto closeOwnLog = [&closeLog] {
    if (closeLog) closeLog();
  };

  raiseOpenFileLimit(log);

  auto paths = opts.configs.empty() ? DiscoverConfigs() : opts.configs;
  if (paths.empty()) {
    log.Warn("no agent configs found — nothing to start");
    closeOwnLog();
    return 0;
  }

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Channel<int> hangups(1);
  auto watcher = SignalWatcher::Start(cancel, hangups);
  if (!watcher) {
    log.Error("cannot watch signals", {{"err", watcher.error()}});
    closeOwnLog();
    return 1;
  }

  auto policy = shell::security::Load(kSecurityDir);
  if (!policy) {
    log.Error("failed to load security policy", {{"err", policy.error()}});
    (*watcher)->Release();
    closeOwnLog();
    return 1;
  }
  log.Info("security policy loaded", {{"user_groups", policy->UserGroups.size()},
                                      {"agent_groups", policy->AgentGroups.size()},
                                      {"policies", policy->Policies.size()}});
  for (const auto& group : pkg::security::PoliciesWithoutPermissions(*policy)) {
    log.Warn("security policy has no permissions: its agents stay open to everyone",
             {{"agent_group", group}});
  }

  auto fleet = Fleet::Start(log, kOrchestratorPath);

  auto procMgr = NewProcessManager();
  ManagerHook procHook(*procMgr);
  LaunchDeps deps;
  deps.logDir = opts.logDir;
  deps.logLevel = level;
  deps.parentCtx = ctx;
  deps.secPolicy = std::move(*policy);
  deps.launcherLogger = log;
  deps.procMgr = &procHook;
  deps.builders = DefaultBuilders();
  // Started by id later: discovered files are looked for again (an agent added since).
  if (opts.configs.empty()) deps.discover = [] { return DiscoverConfigs(); };
  UseProductionFactories(deps, fleet);
  Registry registry(std::move(deps));

  core::TaskGroup hangupTask;
  hangupTask.Go([&, ctx = ctx] { RunHangupTask(ctx, hangups, registry, log, kReloadFile); });

  // The fleet has read the orchestrator's file (and reported what is wrong with it).
  std::erase_if(paths, [](const std::string& path) { return isFile(path, kOrchestratorPath); });
  registry.BuildAndLaunchAll(paths);

  fleet->DiscoverRooms(ctx);

  core::TaskGroup apiTask;
  StartManagementAPI(ctx, opts.apiPort, opts.apiKey, opts.logDir, *procMgr, registry, log,
                     apiTask);

  registry.Supervise();
  hangupTask.Wait();
  apiTask.Wait();
  registry.Shutdown();
  log.Info("launcher shutting down");
  (*watcher)->Release();
  cancel();
  closeOwnLog();
  return 0;
}

}  // namespace launcher
