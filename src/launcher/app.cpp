#include "launcher/app.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/load.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "core/rlimit.h"
#include "core/task_group.h"
#include "launcher/console.h"
#include "launcher/fleet.h"
#include "launcher/fleet_registry.h"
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

// The explicitly named agent files that cannot be opened: a start that names a file means it.
std::vector<std::string> unreadableConfigs(const Options& opts) {
  std::vector<std::string> faults;
  for (const auto& path : opts.configs) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      faults.push_back(fmt::format("config file {}: {}", path,
                                   ec ? ec.message() : std::string("no such file")));
    } else if (::access(path.c_str(), R_OK) != 0) {
      faults.push_back(fmt::format("config file {}: {}", path, std::strerror(errno)));
    }
  }
  return faults;
}

// The management API's key, when its port is set: --api-key, else AGENTS_API_KEY.
std::string apiKey(const Options& opts) {
  if (!opts.apiKey.empty()) return opts.apiKey;
  const char* env = std::getenv("AGENTS_API_KEY");
  return env ? env : "";
}

// Whether the API's address and port can be bound now; the start fails before any agent is
// built rather than running on without its API.
core::Status apiPortFree(int port) {
  std::string addr = "0.0.0.0";
  if (const char* a = std::getenv("AGENTS_API_ADDR"); a && *a) addr = a;
  bool v6 = addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(fmt::format("api port {}: socket: {}", port, std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr) == 1) {
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      errno = EINVAL;
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1) {
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      // A host name: the server resolves it; nothing to try here.
      ::close(fd);
      return core::Ok();
    }
  }
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return core::Fail(fmt::format("api port {} on {}: {}", port, addr, std::strerror(err)));
  }
  return core::Ok();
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

  // Fatal start errors go to standard error, one line each, and end with status 1.
  Console console(ConsoleModeFromEnv(), core::StderrSink());
  if (auto faults = unreadableConfigs(opts); !faults.empty()) {
    for (const auto& f : faults) console.Say(f);
    return 1;
  }

  core::LogLevel level = ParseLevel(opts.logLevel);
  auto [fileLog, closeLog] = launcherLog(opts, level);
  core::Logger log = console.Wrap(fileLog);
  auto closeOwnLog = [&closeLog] {
    if (closeLog) closeLog();
  };
  auto fatal = [&](const std::string& text) {
    console.Say(text);
    closeOwnLog();
    return 1;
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
    return fatal("cannot watch signals: " + watcher.error().Message());
  }

  auto policy = shell::security::Load(kSecurityDir);
  if (!policy) {
    log.Error("failed to load security policy", {{"err", policy.error()}});
    (*watcher)->Release();
    return fatal("security policy not loaded, nothing started: " + policy.error().Message());
  }
  if (opts.apiPort > 0 && !apiKey(opts).empty()) {
    if (auto free = apiPortFree(opts.apiPort); !free) {
      log.Error("api port unavailable", {{"err", free.error()}});
      (*watcher)->Release();
      return fatal("management API cannot listen, nothing started: " + free.error().Message());
    }
  }
  log.Info("security policy loaded", {{"user_groups", policy->UserGroups.size()},
                                      {"agent_groups", policy->AgentGroups.size()},
                                      {"policies", policy->Policies.size()}});
  for (const auto& group : pkg::security::PoliciesWithoutPermissions(*policy)) {
    log.Warn("security policy has no permissions: its agents stay open to everyone",
             {{"agent_group", group}});
  }

  auto started = Fleet::Start(log, kOrchestratorPath, {opts.busUrl, opts.fleet});
  if (!started) {
    log.Error("agent bus not started", {{"err", started.error()}});
    (*watcher)->Release();
    return fatal("agent bus not started, nothing started: " + started.error().Message());
  }
  auto fleet = std::move(*started);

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
  // Every agent's own log tells the console too.
  deps.newLog = [newLog = std::move(deps.newLog), console](const std::string& id) {
    auto made = newLog(id);
    if (made) made->logger = console.Wrap(made->logger, id);
    return made;
  };
  Registry registry(std::move(deps));
  std::shared_ptr<FleetRegistry> roster = fleet->Roster();
  if (roster) {
    roster->SetStateSource([&registry](const std::string& id) -> std::string {
      if (!registry.Has(id)) return "";  // still being built
      return registry.Running(id) ? "running" : "stopped";
    });
  }

  core::TaskGroup hangupTask;
  hangupTask.Go([&, ctx = ctx] { RunHangupTask(ctx, hangups, registry, log, kReloadFile); });

  // The fleet has read the orchestrator's file (and reported what is wrong with it).
  std::erase_if(paths, [](const std::string& path) { return isFile(path, kOrchestratorPath); });
  registry.BuildAndLaunchAll(paths);

  fleet->DiscoverRooms(ctx);

  core::TaskGroup apiTask;
  StartManagementAPI(
      ctx, opts.apiPort, opts.apiKey, opts.logDir,
      [configs = opts.configs] { return configs.empty() ? DiscoverConfigs() : configs; }, *procMgr, registry,
      log, apiTask, fleet);

  registry.Supervise();
  hangupTask.Wait();
  apiTask.Wait();
  registry.Shutdown();
  // The other launchers see this one's agents go now, not when their entries lapse.
  if (roster) roster->Leave();
  log.Info("launcher shutting down");
  (*watcher)->Release();
  cancel();
  closeOwnLog();
  return 0;
}

}  // namespace launcher
