#include "launcher/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "config/load.h"
#include "launcher/crypto_stores.h"
#include "core/format.h"
#include "core/worker_pool.h"

namespace launcher {

Registry::Registry(LaunchDeps deps) : deps_(std::move(deps)) {}

Registry::~Registry() { tasks_.Wait(); }

std::string Registry::RuntimeType(const config::AgentConfig& cfg) {
  return cfg.agent.type.empty() ? "agent" : cfg.agent.type;
}

size_t DefaultBuilders() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(8, cores * 4);
}

namespace {

// A misspelt key is ignored like any unknown one; the warning names the line and the key
// that was probably meant.
void warnUnknownKeys(const core::Logger& log, const std::string& path) {
  auto found = config::CheckFileKeys(path);
  if (!found) return;
  for (const auto& f : *found) {
    if (f.kind != config::KeyFinding::Kind::UnknownKey) continue;
    log.Warn("unknown key in config", {{"path", path}, {"line", f.line}, {"key", f.path},
                                       {"did_you_mean", f.suggestion}});
  }
}

}  // namespace

std::optional<Registry::Launchable> Registry::readForLaunch(const std::string& path) {
  const auto& log = deps_.launcherLogger;
  {
    std::lock_guard lock(mu_);
    startPaths_.push_back(path);
  }
  auto loaded = config::LoadAgentOrSpecial(path);
  if (!loaded) {
    log.Error("failed to load config", {{"path", path}, {"err", loaded.error()}});
    // A file that names its agent but does not validate shows as that agent's failure.
    if (auto meta = config::LoadMeta(path)) noteFailure(meta->agent.id, path, loaded.error());
    return std::nullopt;
  }
  // Special agents (the orchestrator) live beside the agents but are never agents.
  if (std::holds_alternative<config::SpecialConfig>(*loaded)) return std::nullopt;
  warnUnknownKeys(log, path);
  auto cfg = std::make_shared<const config::AgentConfig>(
      std::move(std::get<config::AgentConfig>(*loaded)));
  const std::string& id = cfg->agent.id;
  if (!cfg->agent.enabled) {
    log.Info("agent disabled, skipping", {{"id", id}});
    return std::nullopt;
  }
  if (cfg->agent.template_) {
    log.Info("agent is template, skipping", {{"id", id}});
    return std::nullopt;
  }
  return Launchable{path, std::move(cfg)};
}

void Registry::buildAndLaunch(const Launchable& file) {
  const auto& log = deps_.launcherLogger;
  const std::string& id = file.cfg->agent.id;
  // The device-mesh MCP bridge rewrites the configuration in the build factory, on every build.
  if (!claim(*file.cfg, file.path, log)) return;
  AgentLog agentLog;
  if (auto made = deps_.newLog(id)) {
    agentLog = std::move(*made);
  } else {
    log.Warn("agent file logger failed, using launcher logger",
             {{"agent", id}, {"err", made.error()}});
    agentLog.logger = log.With("agent", id);
  }

  auto runner = deps_.build({*file.cfg, agentLog.logger, log, false});
  if (!runner) {
    if (agentLog.cleanup) agentLog.cleanup();
    noteFailure(id, file.path, runner.error());
    releaseUnlessRegistered(id);
    return;
  }
  registerAndLaunch(id, RunningAgent{std::move(*runner), file.cfg, file.path, agentLog.logger,
                                     std::move(agentLog.cleanup), nullptr});
  clearFailure(id);
}

void Registry::BuildAndLaunch(const std::string& path) {
  if (auto file = readForLaunch(path)) buildAndLaunch(*file);
}

void Registry::BuildAndLaunchAll(const std::vector<std::string>& paths) {
  // Keyed by id: the builds of one id run one at a time, in the order submitted.
  core::WorkerPool builders(deps_.builders);
  CryptoStoreClaims stores;
  for (const auto& path : paths) {
    auto file = readForLaunch(path);
    if (!file) continue;
    if (auto clash = stores.Claim(*file->cfg, file->path)) {
      deps_.launcherLogger.Error("failed to load config", {{"path", path}, {"err", *clash}});
      continue;
    }
    std::string id = file->cfg->agent.id;
    builders.Submit(id, [this, file = std::move(*file)] { buildAndLaunch(file); });
  }
  builders.Wait();
}

void Registry::registerAndLaunch(const std::string& id, RunningAgent entry) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(id);
  if (it != agents_.end()) {
    // A second file with the same id: the earlier runner keeps running unregistered and is
    // joined at shutdown; its log is closed then.
    if (it->second.logCleanup) retiredCleanups_.push_back(std::move(it->second.logCleanup));
    it->second = std::move(entry);
  } else {
    it = agents_.emplace(id, std::move(entry)).first;
  }
  launch(id, it->second);
}

// Runs with mu_ held: the entry's task context must be in place before anyone can look it up.
void Registry::launch(const std::string& id, RunningAgent& entry) {
  auto [taskCtx, cancel] = core::WithCancel(deps_.parentCtx);
  entry.taskCancel = cancel;
  entry.taskEnded = core::Signal();
  entry.stopRequested = std::make_shared<std::atomic<bool>>(false);
  std::string type = RuntimeType(*entry.cfg);
  tasks_.Go([this, id, type, taskCtx, cancel, runner = entry.runner, logger = entry.logger,
             ended = entry.taskEnded, asked = entry.stopRequested] {
    if (deps_.procMgr) deps_.procMgr->RegisterUnifiedAgent(id, cancel);
    logger.Info("runner started", {{"type", type}});
    auto st = runner->Run(taskCtx);
    if (!st) {
      // A stop we asked for (reload, shutdown, the API's stop) is how a runner ends
      // normally, not a failure.
      if (taskCtx.IsDone() || asked->load()) {
        logger.Info("runner stopped (context cancelled)", {{"type", type}});
      } else {
        logger.Error("runner stopped with error", {{"err", st.error()}, {"type", type}});
      }
    }
    if (deps_.procMgr) deps_.procMgr->UnregisterUnifiedAgent(id);
    cancel();
    {
      // A straggler that has ended leaves the list; the task's own reference goes right after.
      std::lock_guard lock(mu_);
      pruneStragglersLocked();
    }
    ended.Close();
    {
      std::lock_guard lock(mu_);
    }
    changed_.notify_all();
  });
}

std::shared_ptr<std::mutex> Registry::reloadLock(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& m = reloadLocks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

core::Status Registry::Reload(const std::string& id) {
  auto serial = reloadLock(id);
  std::lock_guard reloading(*serial);
  {
    std::lock_guard lock(mu_);
    ++reloading_;
  }
  struct Done {
    Registry* r;
    ~Done() {
      {
        std::lock_guard lock(r->mu_);
        --r->reloading_;
      }
      r->changed_.notify_all();
    }
  } done{this};

  std::string cfgPath;
  core::Logger oldLogger;
  std::function<void()> oldCleanup;
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) {
      registered = true;
      cfgPath = it->second.cfgPath;
      oldLogger = it->second.logger;
      oldCleanup = it->second.logCleanup;
    }
  }
  if (registered) {
    oldLogger.Info("agent_reload_start", {{"id", id}});
    stopAndWait(id);
    if (oldCleanup) oldCleanup();
  } else {
    // Not built yet: its start failed, or its file came after the start-up.
    auto found = locate(id);
    if (!found) {
      deps_.processLogger.Warn("reload: agent not found", {{"id", id}});
      return std::unexpected(found.error());
    }
    cfgPath = std::move(*found);
  }

  auto loaded = config::Load(cfgPath);
  if (!loaded) {
    // A registered entry stays, stopped, so a later reload tries the file again.
    deps_.processLogger.Error("reload: failed to load config",
                              {{"path", cfgPath}, {"err", loaded.error()}});
    noteFailure(id, cfgPath, loaded.error());
    return std::unexpected(loaded.error());
  }
  auto cfg = std::make_shared<const config::AgentConfig>(std::move(*loaded));
  if (!cfg->agent.enabled || cfg->agent.template_) {
    bool disabled = !cfg->agent.enabled;
    deps_.processLogger.Info(disabled ? "reload: agent is disabled, not restarting"
                                      : "reload: agent is a template, not starting",
                             {{"id", id}});
    {
      std::lock_guard lock(mu_);
      agents_.erase(id);
    }
    clearFailure(id);
    if (deps_.release) deps_.release(id);
    return core::Fail(fmt::format("agent {} is {}", core::Quote(id),
                                  disabled ? "disabled" : "a template"));
  }

  if (auto claimed = claim(*cfg, cfgPath, deps_.processLogger); !claimed) return claimed;
  AgentLog agentLog;
  if (auto made = deps_.newLog(id)) {
    agentLog = std::move(*made);
  } else {
    agentLog.logger = deps_.processLogger.With("agent", id);
  }
  auto runner = deps_.build({*cfg, agentLog.logger, agentLog.logger, true});
  if (!runner) {
    if (agentLog.cleanup) agentLog.cleanup();
    noteFailure(id, cfgPath, runner.error());
    releaseUnlessRegistered(id);
    return std::unexpected(runner.error());
  }
  std::string type = RuntimeType(*cfg);
  {
    std::lock_guard lock(mu_);
    // The entry keeps its path even when the file now names another id.
    RunningAgent& entry = agents_[id];
    entry = RunningAgent{std::move(*runner), cfg, cfgPath, agentLog.logger,
                         std::move(agentLog.cleanup), nullptr};
    launch(id, entry);
  }
  clearFailure(id);
  agentLog.logger.Info("runner_reloaded", {{"id", id}, {"type", type}});
  return core::Ok();
}

core::Result<std::string> Registry::locate(const std::string& id) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(id); it != failures_.end()) return it->second.path;
    paths = startPaths_;
  }
  if (deps_.discover) paths = deps_.discover();
  namespace fs = std::filesystem;
  std::string named, broken;
  for (const auto& path : paths) {
    if (auto meta = config::LoadMeta(path)) {
      if (meta->agent.id == id) named = path;  // the later file wins, as at start-up
      continue;
    }
    // agents/<id>/config.yaml that does not load: its error is the answer.
    fs::path dir = fs::path(path).parent_path();
    if (dir.filename() == id && dir.parent_path().filename() != "_specials") broken = path;
  }
  if (!named.empty()) return named;
  if (!broken.empty()) return broken;
  return core::Fail(fmt::format("agent {} not found", core::Quote(id)), core::ErrorKind::NotFound);
}

void Registry::noteFailure(const std::string& id, const std::string& path,
                           const core::Error& err) {
  {
    std::lock_guard lock(mu_);
    failures_[id] = Failure{path, err.Message()};
  }
  if (deps_.procMgr) deps_.procMgr->SetUnifiedAgentFailure(id, err.Message());
}

void Registry::clearFailure(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (failures_.erase(id) == 0) return;
  }
  if (deps_.procMgr) deps_.procMgr->SetUnifiedAgentFailure(id, "");
}

core::Status Registry::claim(const config::AgentConfig& cfg, const std::string& path,
                             const core::Logger& log) {
  if (!deps_.claim) return core::Ok();
  auto claimed = deps_.claim(cfg);
  if (!claimed) {
    log.Error("agent refused", {{"id", cfg.agent.id}, {"err", claimed.error()}});
    noteFailure(cfg.agent.id, path, claimed.error());
  }
  return claimed;
}

void Registry::releaseUnlessRegistered(const std::string& id) {
  if (deps_.release && !Has(id)) deps_.release(id);
}

std::optional<std::string> Registry::FailureOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(id);
  if (it == failures_.end()) return std::nullopt;
  return it->second.error;
}

void Registry::stopAndWait(const std::string& id) {
  std::shared_ptr<devagents::Runner> runner;
  core::CancelFunc taskCancel;
  core::Signal taskEnded;
  core::Logger logger;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return;
    if (it->second.stopRequested) it->second.stopRequested->store(true);
    runner = it->second.runner;
    taskCancel = it->second.taskCancel;
    taskEnded = it->second.taskEnded;
    logger = it->second.logger;
  }
  runner->Stop();
  core::Signal done = runner->Done();
  if (done.WaitFor(deps_.stopTimeout)) {
    // The task logs how the runner ended right after Run returns; the caller closes that
    // log next, so let the task finish first.
    (void)taskEnded.WaitFor(deps_.stopTimeout);
  } else {
    logger.Warn("runner did not stop within 10s, forcing", {{"id", id}});
    // Stop may have come before Run took hold of its context; ending the task's own context
    // reaches it either way. Its task stays owned by tasks_, and the runner's memory is
    // released when the last of the task and this list lets go of it. The entry goes on the
    // list before the task is cancelled: the task prunes the list once Run has returned, and
    // an entry added after that prune would keep the ended runner alive.
    {
      std::lock_guard lock(mu_);
      pruneStragglersLocked();
      stragglers_.push_back({id, std::move(runner), std::move(done)});
    }
    if (taskCancel) taskCancel();
  }
  if (deps_.afterStop) deps_.afterStop(id);
}

void Registry::pruneStragglersLocked() {
  std::erase_if(stragglers_, [](const Straggler& s) { return s.done.Closed(); });
}

void Registry::ReloadAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : agents_) ids.push_back(id);
    for (const auto& [id, failure] : failures_) {
      if (!agents_.contains(id)) ids.push_back(id);
    }
  }
  reloadEach(ids);
}

void Registry::reloadEach(const std::vector<std::string>& ids) {
  // Each reload touches only its own agent; a slow stop or build holds up no other.
  core::WorkerPool reloaders(deps_.builders);
  for (const auto& id : ids) reloaders.Submit(id, [this, id] { (void)Reload(id); });
  reloaders.Wait();
}

core::Status Registry::StartUnifiedAgent(const std::string& id) { return Reload(id); }

core::Status Registry::StopUnifiedAgent(const std::string& id) {
  std::shared_ptr<std::atomic<bool>> asked;
  core::CancelFunc cancel;
  bool ended = true;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) {
      asked = it->second.stopRequested;
      cancel = it->second.taskCancel;
      ended = it->second.taskEnded.Closed();
    }
  }
  // Marked before the task can end, so that its end is never taken for a failure.
  if (asked) asked->store(true);
  core::Status st;
  if (deps_.procMgr) {
    st = deps_.procMgr->StopUnifiedAgent(id);
  } else if (ended) {
    st = core::Fail(fmt::format("agent {} is not running", core::Quote(id)));
  } else {
    cancel();
  }
  if (!st && asked && !ended) asked->store(false);
  return st;
}

void Registry::WaitAll() {
  // Cancellation ends the wait even when every runner had already been stopped by hand.
  auto wake = deps_.parentCtx.OnCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    if (reloading_ > 0) return false;
    bool endedByItself = false;
    for (const auto& [id, entry] : agents_) {
      if (!entry.taskEnded.Closed()) return false;
      if (!entry.stopRequested->load()) endedByItself = true;
    }
    return endedByItself || deps_.parentCtx.IsDone();
  });
}

void Registry::Supervise() {
  const auto& ctx = deps_.parentCtx;
  for (;;) {
    WaitAll();
    if (ctx.IsDone()) return;
    deps_.launcherLogger.Warn(
        "all agents stopped while launcher active — restarting after backoff",
        {{"backoff", core::FormatDuration(deps_.backoff)}});
    if (!ctx.Sleep(deps_.backoff)) return;
    // What was stopped on purpose (an operator's stop, a reload that failed) stays as it is.
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, entry] : agents_) {
        if (entry.taskEnded.Closed() && !entry.stopRequested->load()) ids.push_back(id);
      }
    }
    reloadEach(ids);
  }
}

void Registry::Shutdown() {
  // Runners replaced by a reload, stragglers and the losers of duplicate ids are not in the
  // map; their tasks are waited for here so that nothing outlives the registry's logs.
  tasks_.Wait();
  std::lock_guard lock(mu_);
  pruneStragglersLocked();
  for (auto& [id, entry] : agents_) {
    if (entry.logCleanup) entry.logCleanup();
  }
  for (auto& cleanup : retiredCleanups_) cleanup();
  retiredCleanups_.clear();
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return agents_.size();
}

bool Registry::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return agents_.contains(id);
}

bool Registry::Running(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(id);
  return it != agents_.end() && !it->second.taskEnded.Closed();
}

std::shared_ptr<devagents::Runner> Registry::RunnerOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : it->second.runner;
}

size_t Registry::Stragglers() const {
  std::lock_guard lock(mu_);
  return std::count_if(stragglers_.begin(), stragglers_.end(),
                       [](const Straggler& s) { return !s.done.Closed(); });
}

}  // namespace launcher
