/*
 * Builds a chat agent in a fixed sequence, runs it once and shuts it down in order. New fills a
 * heap-allocated Agent step by step, later steps using what earlier ones left in it, and creates
 * the listener last, so messages reach handleEvent only once the rest is in place. Run announces
 * presence, starts the background tasks and stays in the listener until the run ends; a local
 * guard then cancels, joins the tasks and closes the stores. Stop can come from another thread,
 * even before Run, and the two share their state under cancelMu_.
 */
#include "devagents/agent.h"

#include <fmt/format.h>

#include <utility>

#include "core/format.h"
#include "devagents/health.h"
#include "devagents/commands.h"
#include "devagents/data_dir.h"
#include "devagents/device_mesh.h"
#include "devagents/presence.h"
#include "devagents/stored_turns.h"
#include "pkg/command/prompt.h"
#include "pkg/command/spec.h"
#include "pkg/memory/store.h"
#include "shell/crypto/engine.h"
#include "shell/crypto/start.h"
#include "shell/audit/writer.h"
#include "shell/cron/scheduler.h"
#include "shell/llm/from_config.h"
#include "shell/llm/with_fallback.h"
#include "shell/matrix/sync_store.h"
#include "shell/mcp/manager.h"
#include "shell/memory/sqlite_store.h"
#include "shell/ssh/executor.h"
#include "tools/catalogue.h"
#include "tools/memorytools/room_context.h"
#include "tools/rate_limiter.h"
#include "tools/registry.h"

namespace devagents {

// The returned function owns its copy of dir, so the caller's string need not outlive it. Step 16
// of New applies it, before step 19 copies logDir_ into the command environment.
Option WithLogDir(std::string dir) {
  return [dir = std::move(dir)](Agent& a) { a.logDir_ = dir; };
}

Agent::~Agent() {
  // Message tasks use every member: join them before anything else goes away.
  listener_.reset();
}

// An early return destroys the half-built agent through its unique_ptr, so a failed step needs no
// clean-up of its own. Callbacks below keep the raw pointer a.get(); it stays valid when the
// unique_ptr goes to the caller, because the Agent object itself does not move.
core::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<const config::AgentConfig> cfgPtr,
                                                std::vector<pkg::decision::Rule> rules,
                                                pkg::acl::ACL acl, core::Logger logger,
                                                std::vector<Option> options) {
  if (!cfgPtr) return core::Fail("agent: no configuration");
  const config::AgentConfig& cfg = *cfgPtr;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Agent> a(new Agent());
  // Sharing ownership keeps the reference cfg, and the raw pointer later given to the commands,
  // valid for the agent's whole life.
  a->cfg_ = cfgPtr;
  a->logger_ = logger;

  // 1. Matrix client.
  auto client = shell::matrix::Client::New(cfg.matrix);
  if (!client) return core::Wrap("matrix client", client.error());
  a->matrix_ = std::move(*client);
  a->matrix_->SetLogger(logger);
  a->sender_ = a->matrix_.get();

  // 2. End-to-end encryption.
  if (cfg.matrix.encryption.enabled) {
    // A failure ends construction, so an agent configured for encryption does not come up without
    // its crypto store.
    auto crypto = shell::crypto::StartEncryption(*a->matrix_, cfg, logger);
    if (!crypto) return core::Fail(crypto.error());
    a->cryptoStore_ = std::move(*crypto);
  }

  // 3. SSH executor.
  std::shared_ptr<shell::effects::SSHExecutor> sshExec = shell::ssh::NewExecutor(cfg, logger);

  // 4. Completion function.
  if (cfg.llm.primary.provider.empty()) {
    // llm_ stays empty here, and a configured fallback is not looked at: it counts only beside a
    // primary.
    logger.Info("no LLM configured, running as command-only bot");
  } else {
    core::Logger llmLog = logger.With("component", "llm");
    auto primary = shell::llm::FromConfig(cfg.llm.primary, llmLog);
    if (!primary) return core::Wrap("primary LLM", primary.error());
    a->llm_ = std::move(*primary);
    if (!cfg.llm.fallback.provider.empty()) {
      auto fallback = shell::llm::FromConfig(cfg.llm.fallback, llmLog);
      if (!fallback) {
        llmLog.Warn("fallback LLM config error", {{"err", fallback.error()}});
      } else {
        // The combined function replaces llm_. This has to happen before step 9 and step 22, which
        // hand llm_ on; setting it later would leave the MCP servers and the scheduler with the
        // primary alone.
        a->llm_ = shell::llm::WithFallback(std::move(a->llm_), std::move(*fallback),
                                           cfg.llm.fallback, llmLog);
      }
    }
  }

  // 5. Device mesh.
  a->deviceMesh_ = buildDeviceMeshRegistry(cfg, logger);

  // 6. Action runner.
  a->runner_.emplace(a->deviceMesh_ ? shell::effects::NewRunnerWithDeviceMesh(
                                          *a->sender_, sshExec, DeviceMeshCallerFor(a->deviceMesh_), logger)
                                    : shell::effects::NewRunner(*a->sender_, sshExec, logger));

  // 7. Data directory.
  const std::string dataDir = resolveDataBase(cfg);
  logger.Debug("data base path", {{"path", dataDir}});
  // With encryption the crypto store keeps the sync position beside the keys.
  if (!a->cryptoStore_) a->matrix_->SetSyncStore(shell::matrix::OpenSyncStoreIn(dataDir, cfg.matrix.user_id, logger));

  // 8. Memory store.
  a->windowSize_ = cfg.memory.WindowSize();
  // The window size is set even with memory off, since the agent still keeps its conversation
  // windows. memStore_ and storedTurns_ stay null in that case, so code using them must check
  // first.
  if (cfg.memory.enabled) {
    const std::string db = cfg.memory.DbPath(dataDir);
    auto store = shell::memory::SQLiteStore::New(db, logger);
    if (!store) return core::Wrap("memory store", store.error());
    a->memStore_ = std::shared_ptr<pkg::memory::Store>(std::move(*store));
    a->storedTurns_ = OpenStoredTurns(dataDir, logger);
    logger.Info("memory enabled", {{"window_size", a->windowSize_}, {"db", db}});
  }

  // 9. Knowledge bases, MCP servers and skills.
  a->knowledge_ = shell::knowledge::OpenAgentBases(cfg, dataDir, logger);
  // Needs llm_ from step 4. The callback goes through the agent because askPerson works with the
  // agent's own open questions.
  a->mcp_ = shell::mcp::StartForAgent(
      cfg, dataDir, logger, a->llm_,
      [self = a.get()](const core::Context& ctx, const shell::mcp::Asker& person, const std::string& server,
                       const std::string& params, core::Duration limit) {
        return self->askPerson(ctx, person, server, params, limit);
      });
  a->skills_ = shell::skills::SetUpSkills(cfg, logger);

  // 10. Access list.
  a->acl_ = std::move(acl);
  if (!a->acl_.Empty()) logger.Info("acl enabled (centralized security policy)");

  // 11. Room context.
  a->roomCtx_ = std::make_shared<tools::memorytools::RoomContext>();

  // 12. Tool registry.
  tools::ToolDeps deps;
  // Filled only now because it gathers the results of steps 3, 5, 8, 9 and 11. With memory off,
  // memStore is null.
  deps.matrixSender = a->sender_;
  deps.memStore = a->memStore_;
  deps.roomCtx = a->roomCtx_;
  deps.sshExec = sshExec;
  deps.knowledgeStore = a->knowledge_.Private;
  deps.sharedKnowledgeStore = a->knowledge_.Shared;
  deps.skillLoader = a->skills_.loader;
  deps.skillExecutor = a->skills_.executor;
  deps.mcpManager = a->mcp_;
  deps.deviceMesh = a->deviceMesh_;
  a->toolReg_ = std::make_shared<tools::Registry>(tools::buildToolRegistry(cfg, deps, logger));

  // 13. Rate limiting; the clean-up task is owned by the agent and ends with it.
  a->rateLimiterCleanup_ = tools::InitRateLimiter(*a->toolReg_, cfg.security.tool_rate_limit,
                                                  logger);

  // 14. Personality.
  a->personality_ = pkg::personality::FromConfig(cfg.personality);

  // 15. The agent's own state.
  a->rules_ = std::move(rules);
  // This assignment replaces the whole map, so it must come before the options: an alias
  // registered by an option would otherwise be lost.
  a->cmdAliases_ = pkg::command::BuiltinNames();
  a->startTime_ = std::chrono::system_clock::now();

  // 16. Options.
  for (const Option& opt : options) {
    // An empty std::function would throw when called, so it is passed over. Options run while
    // listener_ is still null, so they cannot use SetInterceptor or SetMembershipNotify.
    if (opt) opt(*a);
  }

  // 17. Audit trail.
  if (cfg.security.audit.enabled) {
    shell::audit::MatrixSender post;
    if (!cfg.security.audit.log_to_room.empty()) {
      // post holds the bare client pointer, which the agent owns. With no room configured, post
      // stays empty and the writer gets no Matrix sender.
      shell::matrix::Client* client = a->matrix_.get();
      post = [client, logger](const core::Context& ctx, const std::string& room,
                              const std::string& markdown) {
        if (auto st = client->SendMarkdown(ctx, room, markdown); !st) {
          logger.Warn("audit_matrix_send_error", {{"room", room}, {"err", st.error()}});
        }
      };
    }
    auto writer = shell::audit::Writer::New(cfg.security.audit, std::move(post), logger);
    if (!writer) {
      // Audit trouble is logged and the agent goes on without a trail; auditWriter_ stays null,
      // which closeResources allows for.
      logger.Error("audit_writer_init_failed", {{"err", writer.error()}});
    } else {
      a->auditWriter_ = std::shared_ptr<shell::audit::Writer>(std::move(*writer));
      logger.Info("audit trail enabled", {{"log_file", cfg.security.audit.log_file},
                                          {"log_to_room", cfg.security.audit.log_to_room},
                                          {"include", cfg.security.audit.include}});
      std::shared_ptr<shell::audit::Writer> w = a->auditWriter_;
      std::string agentID = cfg.agent.id;
      // The callback holds its own reference to the writer and a copy of the id, so it does not
      // depend on the agent's members while the registry keeps it.
      a->toolReg_->SetAuditFunc([w, agentID](const std::string& name, int64_t durationMs,
                                             const std::optional<core::Error>& err) {
        shell::audit::Event ev;
        ev.AgentID = agentID;
        ev.EventType = shell::audit::EventToolExec;
        ev.Detail = tools::ToolExecAuditDetail(name, durationMs, err);
        w->Emit(std::move(ev));
      });
    }
  }

  // 18. Sanitizer.
  if (cfg.security.sanitize.enabled) {
    pkg::sanitize::Options opts;
    opts.Mode = pkg::sanitize::ParseMode(cfg.security.sanitize.mode);
    opts.MinSeverity = pkg::sanitize::ParseSeverity(cfg.security.sanitize.min_severity);
    opts.DisabledPatterns = cfg.security.sanitize.disabled_patterns;
    a->sanitizeOpts_ = std::move(opts);
    // Logs the parsed settings, not the configured text, so the log shows the values actually in
    // force.
    logger.Info("input sanitization enabled",
                {{"mode", std::string(pkg::sanitize::String(a->sanitizeOpts_->Mode))},
                 {"min_severity", std::string(pkg::sanitize::String(a->sanitizeOpts_->MinSeverity))}});
  }

  // 19. Built-in commands.
  a->installBuiltinCommands();

  // 20. Prompt commands.
  std::vector<core::Error> skippedPrompts;
  // The path is relative, so the folder is looked up in the process's working directory. Single
  // files that were skipped come back in skippedPrompts, while a failed load as a whole is
  // reported by the result; neither stops the agent.
  auto prompts = pkg::command::LoadPromptCommands("prompts", &skippedPrompts);
  for (const auto& err : skippedPrompts) {
    logger.Warn("prompt-command file skipped", {{"err", err}});
  }
  if (!prompts) {
    logger.Warn("failed to load prompt-commands", {{"err", prompts.error()}});
  } else {
    std::map<std::string, std::string> cmds;
    std::vector<std::string> names;
    for (const auto& p : *prompts) {
      // When two prompts share a name, the later one replaces the earlier.
      cmds[p.Name] = p.Content;
      names.push_back(p.Name);
    }
    if (!cmds.empty()) {
      logger.Info("prompt-commands loaded", {{"count", cmds.size()}, {"names", names}});
    }
    a->promptCmds_ = std::move(cmds);
  }

  // 21. memory_clear_context, bound to this agent's windows.
  {
    Agent* self = a.get();
    // Registered apart from the other tools because it needs a callback into the agent's windows,
    // which ToolDeps does not carry.
    tools::RegisterMemoryClearContext(*a->toolReg_, cfg, deps,
                                      [self](const std::string& key) { self->ClearWindow(key); });
  }

  // 22. Scheduler.
  a->initScheduler();

  // 23. Listener.
  Agent* self = a.get();
  a->listener_ = std::make_unique<shell::matrix::Listener>(
      *a->matrix_, cfg.matrix,
      [self](const core::Context& ctx, const pkg::decision::MessageContext& msg,
             const shell::matrix::Event& raw) { return self->handleEvent(ctx, msg, raw); },
      logger);
  a->listener_->SetHandledLog(shell::matrix::HandledLog::OpenIn(dataDir, logger));
  a->listener_->SetReplyTaker([self](const pkg::decision::MessageContext& msg) { return self->takeReply(msg); });
  return a;
}

void Agent::installBuiltinCommands() {
  // The handlers read the agent's state when a command arrives, so custom and prompt
  // commands added after this point are seen by help and prompts.
  auto env = std::make_shared<CommandEnv>();
  // Pointers are used for state that may still change, such as customSpecs_ and promptCmds_. The
  // start time, window size and log directory are copied, so they must be final before this runs;
  // a later change to logDir_ would not reach the metrics command.
  env->Config = cfg_.get();
  env->Personality = &personality_;
  env->Tools = toolReg_.get();
  env->CustomSpecs = &customSpecs_;
  env->PromptCmds = &promptCmds_;
  env->StartTime = startTime_;
  env->WindowSize = windowSize_;
  env->ActiveRooms = [this] {
    // A shared lock is enough to count the windows, and it keeps the map from changing during the
    // read.
    std::shared_lock lock(windowsMu_);
    return static_cast<int>(windows_.size());
  };
  env->ClearWindow = [this](const std::string& key) { ClearWindow(key); };
  env->LogDir = logDir_;
  env->Logger = logger_;
  InstallBuiltinCommands(std::move(env), commands_);
}

RunnerHealth Agent::Health() const { return SyncHealthOf(*matrix_, cryptoStore_.get()); }

// Stores the handler under the main name and points that name and its aliases at it: a command
// "deploy" with alias "d" gives one handler and the entries deploy to deploy and d to deploy. An
// existing handler of the same name is replaced. The spec is moved into customSpecs_ last, because
// the lines before still read it.
void Agent::RegisterCommand(Spec spec, CommandHandler handler) {
  commands_[spec.Name] = std::move(handler);
  cmdAliases_[spec.Name] = spec.Name;
  for (const std::string& alias : spec.Aliases) cmdAliases_[alias] = spec.Name;
  logger_.Info("command_registered", {{"command", spec.Name}, {"aliases", spec.Aliases}});
  customSpecs_.push_back(std::move(spec));
}

// Needs a finished agent: listener_ is created in the last step of New.
void Agent::SetInterceptor(shell::matrix::InterceptFunc fn) {
  listener_->SetInterceptor(std::move(fn));
}

void Agent::SetMembershipNotify(shell::matrix::MembershipNotifyFunc fn) {
  listener_->SetMembershipNotify(std::move(fn));
}

// Works once per agent. A second call is turned away before the closing guard exists, so it cannot
// close the stores under a run still in progress.
core::Status Agent::Run(const core::Context& ctx) {
  {
    std::lock_guard lock(cancelMu_);
    if (started_) return core::Fail("agent already ran; a stopped agent is rebuilt, not restarted");
    started_ = true;
  }
  auto [runCtx, cancel] = core::WithCancel(ctx);
  bool stopNow = false;
  {
    // Storing cancel_ and reading stopRequested_ under one lock leaves no gap: a Stop either finds
    // cancel_ and calls it, or has already set the flag that is read here.
    std::lock_guard lock(cancelMu_);
    cancel_ = cancel;
    stopNow = stopRequested_;
  }
  // A stop asked for before Run took hold of its context still ends this run.
  if (stopNow) cancel();
  // Closing steps run however Run is left.
  struct Closer {
    Agent* agent;
    core::CancelFunc cancel;
    ~Closer() {
      // Message tasks still answering see the cancelled context and end quickly; nothing of
      // this agent may run once its stores are closed.
      cancel();
      // Message tasks and background tasks may use the stores, so both groups are joined before
      // closeResources. done_ closes last, so whoever waits on Done finds the closing steps
      // finished.
      agent->listener_->WaitHandlers();
      agent->background_.Wait();
      agent->closeResources();
      agent->done_.Close();
    }
  } closer{this, cancel};

  logger_.Info("agent starting",
               {{"id", cfg_->agent.id}, {"name", cfg_->agent.name}, {"tools", toolReg_->Names()}});
  announcePresence(*matrix_, "online", logger_);

  // Started after the guard is in place, so the tasks are joined however Run ends.
  startBackground(runCtx);

  // The result is taken first and the guard runs afterwards, so the caller gets the status only
  // after everything is closed.
  return listener_->Run(runCtx);
}

// Presence goes out first, while the crypto store is still open. The pointers are null for
// components that are switched off or failed to start, hence the checks; errors while closing are
// dropped.
void Agent::closeResources() {
  announcePresence(*matrix_, "offline", logger_);
  if (auditWriter_) (void)auditWriter_->Close();
  if (mcp_) (void)mcp_->Close();
  knowledge_.Close();
  if (memStore_) (void)memStore_->Close();
  if (cryptoStore_) (void)cryptoStore_->Close();
}

// Copies the function under the lock and calls it outside, so that work triggered by the
// cancellation cannot block on cancelMu_. Before Run, cancel_ is empty and only the flag is left
// for Run to find.
void Agent::Stop() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(cancelMu_);
    stopRequested_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

}  // namespace devagents
