/*
 * Answers chat commands for a bot that has no model behind it. NewRobot joins the client, the
 * optional encryption and the record of handled events into a Robot, and Run then stays in the
 * listener until the sync ends or is cancelled. Messages from the listener reach handleEvent,
 * which resolves an alias to a command name, runs the handler stored under it and sends the
 * returned text through sendReply. Commands must be registered before Run, because handlers read
 * the command maps without a lock.
 */
#include "devagents/robot.h"

#include <fmt/format.h>

#include <system_error>

#include "core/format.h"
#include "devagents/health.h"
#include "devagents/data_dir.h"
#include "devagents/presence.h"
#include "pkg/command/spec.h"
#include "shell/crypto/engine.h"
#include "shell/crypto/start.h"
#include "shell/matrix/sync_store.h"

namespace devagents {

using pkg::decision::MessageContext;

namespace {

// Durations as hours, minutes and seconds: 1h2m5s, 2m0s, 45s, 0s.
std::string formatUptime(std::chrono::seconds d) {
  return core::FormatDuration(std::chrono::duration_cast<core::Duration>(d));
}

}  // namespace

// This table only feeds the help text. The handlers are set in registerBuiltins under the same
// names, so a new entry needs a handler there too, or help lists a command that is answered as
// unknown. The aliases here are not read for dispatch; that uses cmdAliases_.
std::vector<Spec> RobotBuiltins() {
  return {
      {"help", {"h"}, "Lista comandos disponibles", "", false},
      {"ping", {}, "Alive check", "", false},
      {"status", {}, "Info del robot: uptime", "", false},
      {"info", {}, "Nombre, version y descripcion", "", false},
      {"version", {"v"}, "Version del robot", "", false},
  };
}

core::Result<std::unique_ptr<Robot>> NewRobot(const config::AgentConfig& cfg, core::Logger logger) {
  auto client = shell::matrix::Client::New(cfg.matrix);
  if (!client) return core::Wrap("matrix client", client.error());
  (*client)->SetLogger(logger);

  std::shared_ptr<shell::crypto::Engine> crypto;
  if (cfg.matrix.encryption.enabled) {
    // Works on the client before the Robot owns it. Moving the unique_ptr later leaves the client
    // object at the same address.
    auto started = shell::crypto::StartEncryption(**client, cfg, logger);
    if (!started) return core::Fail(started.error());
    crypto = std::move(*started);
  } else {
    // With encryption the crypto store keeps the sync position beside the keys.
    const std::string dir = resolveDataBase(cfg);
    logger.Debug("data base path", {{"path", dir}});
    (*client)->SetSyncStore(shell::matrix::OpenSyncStoreIn(dir, cfg.matrix.user_id, logger));
  }
  auto handled = shell::matrix::HandledLog::OpenIn(resolveDataBase(cfg), logger);
  // The constructor is private and open only to this friend, so make_unique cannot be used. The
  // client and logger are moved from here on; later steps must go through robot.
  std::unique_ptr<Robot> robot(new Robot(cfg, std::move(*client), std::move(logger)));
  robot->listener_->SetHandledLog(std::move(handled));
  robot->cryptoStore_ = std::move(crypto);
  return robot;
}

Robot::Robot(config::AgentConfig cfg, std::unique_ptr<shell::matrix::Client> matrix,
             core::Logger logger)
    : cfg_(std::move(cfg)),
      matrix_(std::move(matrix)),
      logger_(std::move(logger)),
      cmdAliases_(pkg::command::BuiltinNames()),
      startTime_(std::chrono::steady_clock::now()),
      prefix_(cfg_.personality.prefix) {
  registerBuiltins();
  // Built in the body, once the client, configuration and commands it relies on are in place. The
  // callback captures this, so the Robot must stay at one address for as long as the listener
  // lives.
  listener_ = std::make_unique<shell::matrix::Listener>(
      *matrix_, cfg_.matrix,
      [this](const core::Context& ctx, const MessageContext& msg, const shell::matrix::Event& raw) {
        handleEvent(ctx, raw, msg);
        return shell::matrix::ConversationTurn();  // commands only: nothing waits for a turn
      },
      logger_);
}

void Robot::registerBuiltins() {
  commands_["help"] = [this](const core::Context&, const MessageContext&) { return helpText(); };
  commands_["ping"] = [](const core::Context&, const MessageContext&) {
    return "pong — " + core::FormatRFC3339(std::chrono::system_clock::now());
  };
  commands_["status"] = [this](const core::Context&, const MessageContext&) {
    return statusText();
  };
  commands_["info"] = [this](const core::Context&, const MessageContext&) { return infoText(); };
  commands_["version"] = [this](const core::Context&, const MessageContext&) {
    return versionText();
  };
}

core::Status Robot::Run(const core::Context& ctx) {
  // The exchange lets one caller through even when two arrive together; the loser fails before
  // touching cancel_ or presence.
  if (started_.exchange(true)) {
    return core::Fail("robot already ran; a stopped robot is rebuilt, not restarted");
  }
  auto [runCtx, cancel] = core::WithCancel(ctx);
  bool stopNow = false;
  {
    // Publishing cancel_ and reading stopRequested_ under one lock leaves no gap for Stop. If Stop
    // locks first, Run sees the flag and cancels itself; if Run locks first, Stop finds cancel_
    // and calls it.
    std::lock_guard lock(cancelMu_);
    cancel_ = cancel;
    stopNow = stopRequested_;
  }
  // A stop asked for before Run took hold of its context still ends this run.
  if (stopNow) cancel();
  logger_.Info("robot starting",
               {{"id", cfg_.agent.id}, {"name", cfg_.agent.name}, {"type", "robot"}});
  announcePresence(*matrix_, "online", logger_);

  core::Status result = listener_->Run(runCtx);

  // Answers still being sent see the cancelled context and end quickly; wait for them so
  // nothing of this robot runs once Done is closed.
  cancel();
  listener_->WaitHandlers();
  // Sent after the handlers have finished, so no reply goes out once the robot shows as offline.
  announcePresence(*matrix_, "offline", logger_);
  // Closed only after WaitHandlers, since a reply in an encrypted room may still need the store.
  // The pointer is kept, so Health can still be called afterwards.
  if (cryptoStore_) (void)cryptoStore_->Close();
  done_.Close();
  return result;
}

void Robot::Stop() {
  // Copied out so the cancel call runs without holding cancelMu_. It is empty when Run has not
  // started, and then only the flag is left behind.
  core::CancelFunc cancel;
  {
    std::lock_guard lock(cancelMu_);
    stopRequested_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

core::Signal Robot::Done() const { return done_; }

RunnerHealth Robot::Health() const { return SyncHealthOf(*matrix_, cryptoStore_.get()); }

// A spec "deploy" with alias "d" stores its handler under "deploy" and maps both "deploy" and "d"
// to that name. An existing name or alias is overwritten, so the last registration wins, even over
// a builtin. The spec is moved last because the lines before it still read its name and aliases.
void Robot::RegisterCommand(Spec spec, CommandHandler handler) {
  commands_[spec.Name] = std::move(handler);
  cmdAliases_[spec.Name] = spec.Name;
  for (const std::string& alias : spec.Aliases) cmdAliases_[alias] = spec.Name;
  logger_.Info("command_registered", {{"command", spec.Name}, {"aliases", spec.Aliases}});
  customSpecs_.push_back(std::move(spec));
}

void Robot::handleEvent(const core::Context& ctx, const shell::matrix::Event&,
                        const MessageContext& msg) {
  // Every message counts as received, as with a full agent (/metrics reads it back).
  logger_.Info("handling event", {{"sender", msg.SenderID},
                                  {"is_dm", msg.IsDirectMsg},
                                  {"is_mention", msg.IsMention},
                                  {"command", msg.Command}});
  if (msg.Command.empty()) {
    logger_.Debug("non-command message, ignoring (robot)",
                  {{"sender", msg.SenderID}, {"room", msg.RoomID}});
    return;
  }
  logger_.Info("command_received", {{"command", msg.Command},
                                    {"sender", msg.SenderID},
                                    {"room", msg.RoomID},
                                    {"args", msg.Args}});
  std::string name = msg.Command;
  // A name without an alias entry stays as typed, so the unknown-command answer can quote it back.
  if (auto it = cmdAliases_.find(name); it != cmdAliases_.end()) name = it->second;

  std::string answer;
  if (auto it = commands_.find(name); it != commands_.end()) {
    logger_.Info("command_executed", {{"command", name}});
    answer = it->second(ctx, msg);
  } else {
    logger_.Info("command_unknown", {{"command", name}});
    if (!cfg_.matrix.filters.command_prefix.empty()) {
      answer = fmt::format("Comando desconocido: `!{}`. Usa `!help` para ver comandos disponibles.",
                           name);
    } else {
      answer =
          fmt::format("Comando desconocido: `{}`. Usa `help` para ver comandos disponibles.", name);
    }
  }
  // A failed answer is not retried: the user can simply ask again.
  (void)sendReply(ctx, msg.RoomID, msg.EventID, msg.ThreadID, answer);
}

core::Status Robot::sendReply(const core::Context& ctx, const std::string& roomID,
                              const std::string& eventID, const std::string& threadID,
                              const std::string& markdown) {
  if (!threadID.empty()) {
    return matrix_->SendThreadMarkdown(ctx, roomID, threadID, eventID, markdown);
  }
  return matrix_->SendReplyMarkdown(ctx, roomID, eventID, markdown);
}

std::string Robot::helpText() const {
  std::string b = "**Comandos disponibles:**\n\n";
  // Taken by value because Usage is filled in per robot: with the prefix "!", "ping" is shown as
  // "!ping". Custom specs keep the usage they were registered with.
  for (Spec spec : RobotBuiltins()) {
    spec.Usage = cfg_.matrix.filters.command_prefix + spec.Name;
    pkg::command::writeSpec(b, spec);
  }
  if (!customSpecs_.empty()) {
    b += "\n**Comandos del robot:**\n\n";
    for (const Spec& spec : customSpecs_) {
      if (!spec.Hidden) pkg::command::writeSpec(b, spec);
    }
  }
  return b;
}

std::string Robot::statusText() const {
  // Counted from construction, not from Run, on a steady clock that wall-clock changes do not
  // affect. Whole seconds are cut off, not rounded: 59.6 seconds reads 59s here, but 1m0s in
  // infoText.
  auto up = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_);
  std::string b = fmt::format("**Estado de {}:**\n\n", cfg_.agent.name);
  b += "- **Tipo:** robot\n";
  b += fmt::format("- **Uptime:** {}\n", formatUptime(up));
  b += fmt::format("- **Comandos custom:** {}\n", customSpecs_.size());
  return b;
}

std::string Robot::infoText() const {
  // Rounded to the nearest second, halves up.
  auto up = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_ +
                                                     std::chrono::milliseconds(500));
  std::string b = "## Identidad\n\n";
  b += fmt::format("- **Nombre:** {}\n", cfg_.agent.name);
  b += fmt::format("- **ID:** `{}`\n", cfg_.agent.id);
  b += "- **Tipo:** robot\n";
  // Without a configured version the line is left out, whereas versionText prints a placeholder.
  if (!cfg_.agent.version.empty()) b += fmt::format("- **Version:** {}\n", cfg_.agent.version);
  b += fmt::format("- **Descripcion:** {}\n", cfg_.agent.description);
  b += "\n## Uptime\n\n";
  b += fmt::format("- **Activo desde:** {}\n", formatUptime(up));
  return b;
}

std::string Robot::versionText() const {
  const std::string& v = cfg_.agent.version;
  return fmt::format("{} {}", cfg_.agent.name, v.empty() ? "sin version" : v);
}

}  // namespace devagents
