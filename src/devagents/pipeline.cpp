// How one accepted message becomes a command answer, rule actions or a model answer.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "devagents/agent.h"
#include "devagents/stored_turns.h"
#include "pkg/decision/evaluate.h"
#include "shell/audit/writer.h"
#include "shell/effects/progress_reporter.h"
#include "tools/memorytools/room_context.h"

namespace devagents {

using pkg::decision::Action;
using pkg::decision::MessageContext;

namespace {

constexpr char kCommandDenied[] = "No tienes permisos para ejecutar este comando.";
constexpr char kAskDenied[] = "No tienes permisos para interactuar con este agente.";
constexpr char kRejected[] = "Tu mensaje fue rechazado por el filtro de seguridad.";
constexpr char kNoLLM[] = "Este bot no tiene LLM configurado.";
constexpr char kModelError[] = "Sorry, I encountered an error.";

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

Action replyAction(std::string content, const MessageContext& msg) {
  Action a;
  a.Kind = std::string(pkg::decision::ActionReply);
  a.Reply = pkg::decision::ReplyAction{std::move(content), msg.ThreadID, msg.EventID, ""};
  return a;
}

// Sends the typing notice "off" when the handling of a message ends, whichever way it ends.
class TypingGuard {
 public:
  TypingGuard(shell::matrix::MatrixSender* sender, const core::Context& ctx, std::string room)
      : sender_(sender), room_(std::move(room)) {
    if (sender_) (void)sender_->SendTyping(ctx, room_, true);
  }
  ~TypingGuard() {
    if (!sender_) return;
    // Its own short deadline: the message's context may already be cancelled (shutdown),
    // and a notice left "on" would stay on in the room.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)sender_->SendTyping(ctx, room_, false);
    cancel();
  }
  TypingGuard(const TypingGuard&) = delete;
  TypingGuard& operator=(const TypingGuard&) = delete;

 private:
  shell::matrix::MatrixSender* sender_;
  std::string room_;
};

}  // namespace

shell::matrix::ConversationTurn Agent::handleEvent(const core::Context& ctx,
                                                   const MessageContext& incoming,
                                                   const shell::matrix::Event& raw) {
  MessageContext msg = incoming;  // the pipeline changes only its own copy
  const std::string roomID = raw.roomId;

  // At info: it is how !metrics and /metrics count the messages received.
  logger_.Info("handling event", {{"sender", msg.SenderID},
                                  {"is_dm", msg.IsDirectMsg},
                                  {"is_mention", msg.IsMention},
                                  {"command", msg.Command}});
  emitAudit("message_received", msg.SenderID, roomID,
            fmt::format("is_dm={} is_mention={}", msg.IsDirectMsg, msg.IsMention));
  setRoomContext(roomID);

  // Shared with a model turn handed back: "off" goes when the message is done with.
  std::shared_ptr<TypingGuard> typing;
  if (cfg_->personality.behavior.typing_indicator) {
    typing = std::make_shared<TypingGuard>(sender_, ctx, roomID);
  }

  if (!msg.Command.empty()) {
    logger_.Info("command_received", {{"command", msg.Command},
                                      {"sender", msg.SenderID},
                                      {"room", roomID},
                                      {"args", msg.Args}});
    std::string canonical = msg.Command;
    if (auto it = cmdAliases_.find(msg.Command); it != cmdAliases_.end()) canonical = it->second;

    if (auto h = commands_.find(canonical); h != commands_.end()) {
      if (acl_.CanDo(msg.SenderID, "command:" + canonical)) {
        logger_.Info("command_executed", {{"command", canonical}});
        emitAudit("command_exec", msg.SenderID, roomID, "command=" + canonical);
        std::string answer = h->second(ctx, msg);
        (void)sendReply(ctx, roomID, msg.EventID, msg.ThreadID, answer);
      } else {
        logger_.Info("command_denied", {{"command", canonical}, {"sender", msg.SenderID}});
        (void)sendReply(ctx, roomID, msg.EventID, msg.ThreadID, kCommandDenied);
      }
      return {};
    }
    if (auto p = promptCmds_.find(canonical); p != promptCmds_.end()) {
      logger_.Info("prompt_command_expanded", {{"command", canonical}});
      msg.Content = p->second;
      if (!msg.Args.empty()) msg.Content += "\n\n" + joinWords(msg.Args);
      msg.Command.clear();
      msg.Args.clear();
    }
    if (!msg.Command.empty()) {
      logger_.Info("command_unknown", {{"command", msg.Command}});
      std::string text =
          cfg_->matrix.filters.command_prefix.empty()
              ? fmt::format("Comando desconocido: `{}`. Usa `help` para ver comandos disponibles.",
                            msg.Command)
              : fmt::format(
                    "Comando desconocido: `!{}`. Usa `!help` para ver comandos disponibles.",
                    msg.Command);
      (void)sendReply(ctx, roomID, msg.EventID, msg.ThreadID, text);
      return {};
    }
  }

  if (!acl_.CanDo(msg.SenderID, "ask")) {
    logger_.Info("ask_denied", {{"sender", msg.SenderID}});
    // Only a message addressed to the agent is told so. Answering every line of a shared
    // room would flood it, and two agents that may not ask each other would answer each
    // other's denials forever.
    if (msg.IsDirectMsg || msg.IsMention) {
      (void)sendReply(ctx, roomID, msg.EventID, msg.ThreadID, kAskDenied);
    }
    return {};
  }

  std::vector<Action> actions = pkg::decision::Evaluate(msg, rules_);
  logger_.Debug("rules evaluated", {{"matched_actions", actions.size()}});

  if (actions.empty() && (msg.IsMention || msg.IsDirectMsg)) {
    if (!llm_) {
      logger_.Debug("no LLM configured, ignoring non-command message");
      return {};
    }
    logger_.Debug("no rules matched, falling back to LLM");
    Action llm;
    llm.Kind = std::string(pkg::decision::ActionLLM);
    llm.LLM = pkg::decision::LLMAction{roomID, {}};
    actions.push_back(std::move(llm));
  }

  if (actions.empty()) {
    logger_.Debug("no actions, ignoring message",
                  {{"is_dm", msg.IsDirectMsg}, {"is_mention", msg.IsMention}});
    return {};
  }
  // A model answer waits for the conversation's earlier model turns (the window keeps their
  // order); everything else is answered now, even while a model call of the room runs.
  bool needsModel = llm_ && std::any_of(actions.begin(), actions.end(), [](const Action& a) {
                      return a.Kind == pkg::decision::ActionLLM;
                    });
  if (!needsModel) {
    executeActions(ctx, roomID, actions, std::move(msg));
    return {};
  }
  return [this, roomID, actions = std::move(actions), msg = std::move(msg),
          typing = std::move(typing)](const core::Context& turnCtx) {
    setRoomContext(roomID);  // the tools of this turn act in its room
    executeActions(turnCtx, roomID, actions, msg);
  };
}

void Agent::executeActions(const core::Context& ctx, const std::string& roomID,
                           const std::vector<Action>& actions, MessageContext msg) {
  if (cfg_->matrix.threads.auto_thread && msg.ThreadID.empty() && !msg.EventID.empty()) {
    msg.ThreadID = msg.EventID;
  }

  auto [text, rejected] = sanitizeInput(msg.Content, roomID, msg.SenderID);
  if (rejected) {
    runner_->Execute(ctx, roomID, {replyAction(kRejected, msg)});
    return;
  }
  msg.Content = std::move(text);

  std::vector<Action> toRun;
  toRun.reserve(actions.size());
  int modelActions = 0;
  for (const Action& action : actions) {
    if (action.Kind != pkg::decision::ActionLLM) {
      toRun.push_back(action);
      continue;
    }
    if (!llm_) {
      logger_.Warn("LLM action requested but no LLM configured");
      toRun.push_back(replyAction(kNoLLM, msg));
      continue;
    }
    // The conversation is the thread when there is one, else the room.
    const std::string key = msg.ThreadID.empty() ? roomID : msg.ThreadID;
    ensureWindowLoaded(ctx, key);
    appendUserTurn(ctx, key, msg.Content, StoredTurnID(msg.EventID, modelActions++));

    std::shared_ptr<shell::effects::ProgressReporter> progress;
    const auto& primary = cfg_->llm.primary;
    if (primary.provider == "claude-code" && primary.claude_code.streaming &&
        primary.claude_code.show_tool_progress) {
      progress = shell::effects::NewProgressReporter(
          *sender_, roomID, logger_, {.minInterval = std::chrono::seconds(1), .now = {}});
    }

    // The person whose message this is may be asked by the MCP servers the turn calls.
    shell::mcp::AskerScope asker({roomID, msg.ThreadID, msg.EventID, msg.SenderID});
    auto answer = runLLM(ctx, msg, key, progress);
    if (!answer) {
      logger_.Error("llm error", {{"err", answer.error()}});
      if (progress) progress->Finalize("❌ Error al procesar la solicitud.");
      toRun.push_back(replyAction(kModelError, msg));
      continue;
    }
    if (progress && !progress->EventID().empty()) progress->Finalize("✅ *Completado*");
    if (answer->empty()) continue;  // the model gave no answer (logged): nothing to send
    toRun.push_back(replyAction(*answer, msg));
    appendToWindow(key, pkg::llm::Message{pkg::llm::RoleAssistant, *answer, "", {}});
    persistMessage(ctx, key, pkg::llm::RoleAssistant, *answer);
  }

  runner_->Execute(ctx, roomID, toRun);
}

std::pair<std::string, bool> Agent::sanitizeInput(const std::string& content,
                                                  const std::string& roomID,
                                                  const std::string& senderID) {
  if (!sanitizeOpts_) return {content, false};
  pkg::sanitize::Result r = pkg::sanitize::Sanitize(content, *sanitizeOpts_);
  for (const auto& w : r.Warnings) {
    logger_.Warn("prompt_injection_detected",
                 {{"pattern", w.PatternName},
                  {"severity", std::string(pkg::sanitize::String(w.Severity))},
                  {"matched", w.Matched},
                  {"sender", senderID},
                  {"room", roomID}});
  }
  return {std::move(r.Output), r.Rejected};
}

core::Status Agent::sendReply(const core::Context& ctx, const std::string& roomID,
                              const std::string& eventID, const std::string& threadID,
                              const std::string& markdown) {
  if (!threadID.empty()) {
    return sender_->SendThreadMarkdown(ctx, roomID, threadID, eventID, markdown);
  }
  return sender_->SendReplyMarkdown(ctx, roomID, eventID, markdown);
}

void Agent::emitAudit(const std::string& eventType, const std::string& senderID,
                      const std::string& roomID, const std::string& detail) {
  if (!auditWriter_) return;
  shell::audit::Event ev;
  ev.AgentID = cfg_->agent.id;
  ev.EventType = eventType;
  ev.SenderID = senderID;
  ev.RoomID = roomID;
  ev.Detail = detail;
  auditWriter_->Emit(std::move(ev));
}

void Agent::setRoomContext(const std::string& roomID) {
  if (roomCtx_) roomCtx_->Set(roomID);
}

}  // namespace devagents
