// The agent's side of orchestration: tasks arrive on the agent's bus queue, are answered
// with the agent's own model and tools, posted into the room and returned to the
// orchestrator. Tasks of one agent run one at a time, in arrival order.
#include <fmt/format.h>

#include <chrono>

#include "devagents/agent.h"
#include "pkg/orchestration/records.h"

namespace devagents {

namespace orch = pkg::orchestration;

namespace {

constexpr char kOrchestratedRejected[] = "El mensaje fue rechazado por el filtro de seguridad.";
constexpr char kOrchestratedModelError[] = "Sorry, I encountered an error.";
constexpr char kOrchestratedAskDenied[] = "No tienes permisos para interactuar con este agente.";

// What the model sees: the question alone, or the earlier answers followed by it.
std::string taskPrompt(const orch::TaskEvent& ev) {
  if (ev.PreviousResponses.empty()) return ev.OriginalQuestion;
  std::string out;
  for (const auto& r : ev.PreviousResponses) {
    out += fmt::format("[Previous response from {}]: {}\n\n", r.BotID, r.Text);
  }
  out += "Original question: " + ev.OriginalQuestion +
         "\n\nPlease provide an improved or complementary answer.";
  return out;
}

}  // namespace

void Agent::listenBus(const core::Context& ctx, std::shared_ptr<shell::bus::Queue> queue) {
  while (auto msg = queue->Recv(ctx)) {
    if (msg->Kind != "task") continue;
    handleTaskEvent(ctx, *msg);
  }
  // However the agent stops (the launcher, the management API, a failed sync), it leaves the
  // bus as soon as it stops taking tasks: the orchestrator's next task fails at once instead
  // of waiting out its time-out on a queue nobody reads, and tasks already queued here wake
  // their waiters.
  if (agentBus_) agentBus_->Unsubscribe(cfg_->agent.id, queue);
}

void Agent::handleTaskEvent(const core::Context& ctx, const shell::bus::AgentMessage& msg) {
  auto it = msg.Payload.find("task_json");
  if (it == msg.Payload.end()) {
    logger_.Error("task message missing task_json payload");
    return;
  }
  auto task = orch::UnmarshalTaskEvent(it->second);
  if (!task) {
    logger_.Error("failed to unmarshal task event", {{"err", task.error()}});
    return;
  }
  const std::string& room = task->TargetRoomID;
  logger_.Info("handling orchestrated task", {{"task_id", task->TaskID},
                                              {"room", room},
                                              {"sender", task->OriginalSender},
                                              {"iteration", task->Iteration}});
  orch::TaskResult result{task->TaskID, cfg_->agent.id, "", ""};
  auto answerTask = [&] {
    shell::bus::AgentMessage out{cfg_->agent.id, msg.From, "task_result",
                                 {{"result_json", orch::MarshalTaskResult(result)}}};
    if (auto st = agentBus_->Reply(task->TaskID, out); !st) {
      logger_.Error("failed to send task result via bus", {{"err", st.error()}});
    }
  };

  // The person behind the task needs the same permission as for asking the agent directly:
  // the room's orchestrator routes every message, so this is the only place it is checked.
  if (!acl_.CanDo(task->OriginalSender, "ask")) {
    logger_.Info("ask_denied", {{"sender", task->OriginalSender}, {"task_id", task->TaskID}});
    if (auto st = sender_->SendMarkdown(ctx, room, kOrchestratedAskDenied); !st) {
      logger_.Error("failed to send orchestrated reply to Matrix", {{"err", st.error()}});
    }
    result.Error = fmt::format("{} may not ask {}", task->OriginalSender, cfg_->agent.id);
    answerTask();
    return;
  }
  setRoomContext(room);

  struct Typing {
    shell::matrix::MatrixSender* sender = nullptr;
    std::string room;
    ~Typing() {
      if (!sender) return;
      // Its own deadline: the run context may already be cancelled.
      auto [c, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
      (void)sender->SendTyping(c, room, false);
      cancel();
    }
  } typing;
  if (cfg_->personality.behavior.typing_indicator) {
    typing.sender = sender_;
    typing.room = room;
    (void)sender_->SendTyping(ctx, room, true);
  }

  auto [prompt, rejected] = sanitizeInput(taskPrompt(*task), room, task->OriginalSender);
  if (rejected) {
    logger_.Warn("orchestrated task rejected by sanitizer",
                 {{"task_id", task->TaskID}, {"sender", task->OriginalSender}});
    (void)sender_->SendMarkdown(ctx, room, kOrchestratedRejected);
    return;
  }

  // The room's window, not a thread's; the prompt itself is not stored.
  ensureWindowLoaded(ctx, room);
  appendToWindow(room, pkg::llm::Message{pkg::llm::RoleUser, prompt, "", {}});

  pkg::decision::MessageContext turn;
  turn.SenderID = task->OriginalSender;
  turn.RoomID = room;
  turn.Content = prompt;
  turn.IsMention = true;

  std::string reply;
  core::Result<std::string> answer =
      llm_ ? runLLM(ctx, turn, room, nullptr)
           : core::Result<std::string>(core::Fail("no LLM configured"));
  if (answer && answer->empty()) {
    // The model gave no answer (the loop logged it): nothing is posted or stored, as for a
    // message handled directly, and the orchestrator learns why there is no text.
    result.Error = "the model gave no answer";
    answerTask();
    return;
  }
  if (answer) {
    reply = *answer;
    appendToWindow(room, pkg::llm::Message{pkg::llm::RoleAssistant, reply, "", {}});
    persistMessage(ctx, room, pkg::llm::RoleAssistant, reply);
    result.Text = reply;
  } else {
    logger_.Error("LLM error during orchestrated task", {{"err", answer.error()}});
    reply = kOrchestratedModelError;
    result.Error = answer.error().Message();
  }

  if (auto st = sender_->SendMarkdown(ctx, room, reply); !st) {
    logger_.Error("failed to send orchestrated reply to Matrix", {{"err", st.error()}});
  }
  answerTask();
}

}  // namespace devagents
