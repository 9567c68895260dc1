/*
 * Decides which agent answers a person's message in a managed room and asks for a better answer
 * when the first is weak. Rooms come from the configuration or from discovery, which counts the
 * registered agents among a room's members. Intercept drops duplicate copies and starts Route in a
 * task; Route picks an agent through the model, sends it the task over the bus, has the answer
 * scored and may try another agent. Participants must be registered before rooms are evaluated,
 * since only registered ones are counted. mu_ guards rooms, participants and scanner, and is
 * released before model, bus or scanner calls.
 */
#include "shell/orchestration/orchestrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "pkg/orchestration/similarity.h"
#include "shell/llm/from_config.h"

namespace shell::orchestration {

namespace orch = pkg::orchestration;
using pkg::decision::MessageContext;

namespace {

// Reads the whole file as bytes. A failed open is reported as NotFound whatever the cause; the
// system's own reason is only in the message text.
core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return core::Fail(fmt::format("open {}: {}", path, ec.message()), core::ErrorKind::NotFound);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Builds the object in steps that can fail, so a caller gets either a complete orchestrator or an
// error. The model and the prompts are set up while cfg and logger are still intact; both are
// moved into the object only at the end.
core::Result<std::unique_ptr<Orchestrator>> Orchestrator::New(config::SpecialConfig cfg,
                                                              std::shared_ptr<bus::AgentBus> bus,
                                                              core::Logger logger,
                                                              std::string promptDir,
                                                              pkg::llm::CompleteFunc model) {
  std::unique_ptr<Orchestrator> o(new Orchestrator());
  if (model) {
    o->llm_ = std::move(model);
  } else {
    // Its model calls log as the orchestrator's (component "orchestrator"), not as an agent's.
    auto llm = shell::llm::FromConfig(cfg.llm.primary, logger);
    if (!llm) return core::Wrap("orchestrator LLM", llm.error());
    o->llm_ = std::move(*llm);
  }
  // Configured rooms keep exactly the participants listed here: their ids also go into
  // staticRooms_, which makes evaluateRoom leave them alone. An entry without a room id is
  // skipped, and a second entry for the same room replaces the first one's list.
  for (const auto& room : cfg.orchestration.rooms) {
    if (room.room_id.empty()) continue;
    o->managedRooms_[room.room_id] = room.participants;
    o->staticRooms_.insert(room.room_id);
  }
  if (auto st = o->loadPrompts(promptDir); !st) return core::Wrap("load prompts", st.error());
  o->cfg_ = std::move(cfg);
  o->bus_ = std::move(bus);
  o->logger_ = std::move(logger);
  return o;
}

// Tasks started by Intercept and NotifyMembership use this object, so it waits for them before any
// member goes. Nothing is cancelled here: a pipeline still running delays destruction until it
// ends or its own context stops it.
Orchestrator::~Orchestrator() { tasks_.Wait(); }

core::Status Orchestrator::loadPrompts(const std::string& dir) {
  // Pairs each file's base name with the member it fills, so "routing" reads routing.md from the
  // directory into routingPrompt_. The first file that cannot be read ends the loading, and New
  // fails with it.
  const std::pair<const char*, std::string*> files[] = {
      {"routing", &routingPrompt_}, {"quality", &qualityPrompt_}, {"refinement", &refinementPrompt_}};
  for (const auto& [name, out] : files) {
    auto text = readFile((std::filesystem::path(dir) / (std::string(name) + ".md")).string());
    if (!text) return core::Wrap(fmt::format("{} prompt", name), text.error());
    *out = std::move(*text);
  }
  return core::Ok();
}

void Orchestrator::SetScanner(std::shared_ptr<RoomScanner> scanner) {
  std::unique_lock lock(mu_);
  scanner_ = std::move(scanner);
}

// Registering an id again replaces its entry. Rooms are not looked at here, so a participant that
// arrives after a scan counts only at the room's next evaluation.
void Orchestrator::RegisterParticipant(orch::ParticipantInfo info) {
  {
    std::unique_lock lock(mu_);
    // An agent without a Matrix id can still be given tasks, but its messages cannot be recognised
    // and discovery does not count it as a member.
    if (!info.MatrixUserID.empty()) knownBotIDs_[info.MatrixUserID] = info.ID;
    participants_[info.ID] = info;
  }
  logger_.Debug("registered participant", {{"bot", info.ID}, {"matrix_uid", info.MatrixUserID}});
}

void Orchestrator::ScanExistingRooms(const core::Context& ctx) {
  std::shared_ptr<RoomScanner> scanner;
  {
    std::shared_lock lock(mu_);
    // The shared pointer is copied so that the scanner stays alive during its calls, which run
    // without mu_.
    scanner = scanner_;
  }
  if (!scanner) {
    logger_.Warn("no scanner set, skipping room discovery");
    return;
  }
  auto rooms = scanner->JoinedRooms(ctx);
  if (!rooms) {
    logger_.Error("failed to list joined rooms for discovery", {{"err", rooms.error()}});
    return;
  }
  for (const auto& room : *rooms) evaluateRoom(ctx, room);
  size_t managed;
  {
    std::shared_lock lock(mu_);
    // Counts the configured rooms as well as the discovered ones.
    managed = managedRooms_.size();
  }
  logger_.Info("room discovery complete", {{"managed_rooms", managed}});
}

// Does the same pass as ScanExistingRooms without the closing summary, and a missing scanner is
// passed over silently. When the room list cannot be read, the managed rooms stay as they were.
void Orchestrator::ReevaluateRooms(const core::Context& ctx) {
  std::shared_ptr<RoomScanner> scanner;
  {
    std::shared_lock lock(mu_);
    scanner = scanner_;
  }
  if (!scanner) return;
  auto rooms = scanner->JoinedRooms(ctx);
  if (!rooms) {
    logger_.Warn("failed to list joined rooms for discovery", {{"err", rooms.error()}});
    return;
  }
  for (const auto& room : *rooms) evaluateRoom(ctx, room);
}

// Brings one room's entry in managedRooms_ in line with its current members. It asks for the
// members without holding mu_, then applies the result under the exclusive lock. If the request
// fails, the room keeps its present state.
void Orchestrator::evaluateRoom(const core::Context& ctx, const std::string& roomID) {
  std::shared_ptr<RoomScanner> scanner;
  {
    std::shared_lock lock(mu_);
    scanner = scanner_;
  }
  if (!scanner) return;
  // Evaluations of one room run concurrently (one per membership change each agent's sync
  // reports); a member list asked for later is at least as new, so a slow answer that comes
  // back after a newer one was applied must not undo it.
  uint64_t ticket;
  {
    std::lock_guard lock(evalMu_);
    // The number is drawn before the request goes out, so it orders evaluations by when they asked
    // and not by when they were answered.
    ticket = ++evalStarted_[roomID];
  }
  auto members = scanner->JoinedMembers(ctx, roomID);
  if (!members) {
    logger_.Warn("evaluateRoom: failed to fetch members", {{"room", roomID}, {"err", members.error()}});
    return;
  }
  std::vector<std::string> present;
  {
    std::shared_lock lock(mu_);
    if (staticRooms_.contains(roomID)) return;
    // In agent-id order, so the list does not depend on the homeserver's member order.
    for (const auto& [id, info] : participants_) {
      if (!info.MatrixUserID.empty() && members->contains(info.MatrixUserID)) present.push_back(id);
    }
  }
  std::unique_lock lock(mu_);
  if (staticRooms_.contains(roomID)) return;
  {
    // Taken while mu_ is held, so checking the ticket and changing the room happen as one step.
    // Example: evaluations 1 and 2 overlap and 2 finishes first, setting applied to 2; when 1
    // arrives, 1 < 2 and its older list is dropped. Any code that needs both locks must take mu_
    // first.
    std::lock_guard evalLock(evalMu_);
    uint64_t& applied = evalApplied_[roomID];
    if (ticket < applied) return;
    applied = ticket;
  }
  auto it = managedRooms_.find(roomID);
  // Two agents are the least that need somebody to choose between them. A discovered room that
  // falls from two to one is no longer managed, and the remaining agent's messages are not
  // intercepted any more.
  if (present.size() >= 2) {
    if (it == managedRooms_.end()) {
      managedRooms_[roomID] = present;
      lock.unlock();
      logger_.Info("auto-managing room", {{"room", roomID}, {"bots", present}});
    } else if (it->second.size() != present.size()) {
      it->second = present;
      lock.unlock();
      logger_.Info("updated room participants", {{"room", roomID}, {"bots", present}});
    }
  } else if (it != managedRooms_.end()) {
    managedRooms_.erase(it);
    lock.unlock();
    logger_.Info("stopped managing room", {{"room", roomID}, {"remaining_bots", present.size()}});
  }
}

// Only changes of registered agents matter, because people do not count towards managing a room.
// The membership value is just logged: the evaluation fetches the member list anew, so it does not
// depend on the order in which the events arrive.
void Orchestrator::NotifyMembership(const core::Context& ctx, const std::string& roomID,
                                    const std::string& userID, const std::string& membership) {
  {
    std::shared_lock lock(mu_);
    if (!knownBotIDs_.contains(userID)) return;
  }
  logger_.Debug("bot membership change, re-evaluating room",
                {{"room", roomID}, {"user", userID}, {"membership", membership}});
  // Run as a task because fetching the members may take time and the caller should not wait for
  // it. ctx is captured by value since the task can outlive this call.
  tasks_.Go([this, ctx, roomID] { evaluateRoom(ctx, roomID); });
}

// Looks at the room alone and changes nothing; sender, commands and duplicates are considered only
// in Intercept.
bool Orchestrator::ShouldIntercept(const std::string& roomID) const {
  std::shared_lock lock(mu_);
  return managedRooms_.contains(roomID);
}

// Returns true when the calling agent must leave the message alone, which includes duplicates and
// other agents' messages, and false when it should handle the message itself. True does not mean
// that routing succeeded: the pipeline runs later in a task, and its failure is only logged.
bool Orchestrator::Intercept(const core::Context& ctx, const MessageContext& msg) {
  {
    std::shared_lock lock(mu_);
    if (!managedRooms_.contains(msg.RoomID)) return false;
    // Bots' messages in managed rooms are answered by nobody.
    if (knownBotIDs_.contains(msg.SenderID)) return true;
  }
  // Optionally a command stays a command: each agent of the room answers it itself.
  if (cfg_.orchestration.commands_as_commands && !msg.Command.empty()) return false;
  // Every agent in the room receives the message, each parsed for itself (an agent's own
  // mention is taken out of its copy), so the event id tells copies apart where the text
  // cannot; a routed event id is remembered for a while, so a listener that syncs late
  // does not start the message again.
  std::string key = msg.RoomID + ":" + msg.SenderID + ":" +
                    (msg.EventID.empty() ? msg.Content : msg.EventID);
  {
    // Two memories work together under this lock: seen_ holds messages in progress, routedEvents_
    // those already started. For event E seen by agents a and b, a's copy starts the pipeline; b's
    // copy is stopped by seen_ while it runs and by routedEvents_ afterwards. Without an event id
    // only seen_ applies, so the same text from the same sender is routed again once the first
    // pipeline has ended.
    std::lock_guard lock(seenMu_);
    // Another agent's listener already took this message.
    if (!seen_.insert(key).second) return true;
    if (!msg.EventID.empty()) {
      if (routedEvents_.contains(msg.EventID)) {
        // This call has just inserted the key and starts no task that would remove it, so it has
        // to take it out itself.
        seen_.erase(key);
        return true;
      }
      // Recorded before routing begins, so a message whose pipeline fails is not started again by
      // a late copy. Set and queue must change together: the queue keeps the order of arrival, and
      // beyond kRememberedEvents the oldest id leaves both.
      routedEvents_.insert(msg.EventID);
      routedOrder_.push_back(msg.EventID);
      if (routedOrder_.size() > kRememberedEvents) {
        routedEvents_.erase(routedOrder_.front());
        routedOrder_.pop_front();
      }
    }
  }
  tasks_.Go([this, ctx, msg, key] {
    if (auto st = Route(ctx, msg); !st) {
      logger_.Error("orchestration failed", {{"room", msg.RoomID}, {"err", st.error()}});
    }
    std::lock_guard lock(seenMu_);
    // Runs after failure as well as success; a key left behind would block later messages without
    // an event id that have the same text.
    seen_.erase(key);
  });
  return true;
}

// Returns the one participant the message names, either by its Matrix id in the text or in the
// list of mentions, and an empty string when none or several are named. With participants a, b and
// c, naming b gives b, while naming a and b gives nothing.
std::string Orchestrator::mentionedParticipant(const MessageContext& msg,
                                               const std::vector<std::string>& participants) const {
  std::shared_lock lock(mu_);
  std::string found;
  for (const auto& id : participants) {
    auto it = participants_.find(id);
    if (it == participants_.end() || it->second.MatrixUserID.empty()) continue;
    const std::string& uid = it->second.MatrixUserID;
    bool named = msg.Content.find(uid) != std::string::npos ||
                 std::find(msg.MentionedUserIDs.begin(), msg.MentionedUserIDs.end(), uid) !=
                     msg.MentionedUserIDs.end();
    if (!named) continue;
    if (!found.empty()) return "";  // two or more: the model decides
    found = id;
  }
  return found;
}

// Uses the participants this orchestrator holds for the room. They are read when the task runs, so
// a room that stopped being managed after Intercept fails here.
core::Status Orchestrator::Route(const core::Context& ctx, const MessageContext& msg) {
  std::vector<std::string> participants;
  {
    std::shared_lock lock(mu_);
    auto it = managedRooms_.find(msg.RoomID);
    if (it == managedRooms_.end()) {
      return core::Fail(fmt::format("room {} is not managed", msg.RoomID));
    }
    participants = it->second;
  }
  return Route(ctx, msg, std::move(participants));
}

// Runs the whole pipeline for one message with the list it is given, without asking whether the
// room is managed. An error comes back for an empty list or a failed direct hand-over; a failure
// inside the iterations is logged, ends the loop and still returns Ok.
core::Status Orchestrator::Route(const core::Context& ctx, const MessageContext& msg,
                                 std::vector<std::string> participants) {
  // Agents that are not running (stopped, failed, not started) are not on the bus: offer the
  // message to the running ones. With none running the list stays as it is, and handing the
  // task over fails at once with the bus's error.
  std::vector<std::string> running;
  // With participants a, b and c and b stopped, the list becomes a and c in the same order. If
  // only c runs, the single-participant path below is taken and the model is not asked.
  for (const auto& id : participants) {
    if (bus_->Subscribed(id)) running.push_back(id);
  }
  if (!running.empty() && running.size() < participants.size()) {
    logger_.Debug("participants not running left out", {{"room", msg.RoomID},
                                                         {"running", running}});
    participants = std::move(running);
  }
  logger_.Info("orchestrating message", {{"room", msg.RoomID},
                                         {"sender", msg.SenderID},
                                         {"participants", participants},
                                         {"content_preview", orch::Truncate(msg.Content, 80)}});
  if (participants.empty()) {
    // A configured room that names nobody: there is no agent to hand the message to.
    return core::Fail(fmt::format("room {} has no participants", msg.RoomID));
  }
  const std::string& question = msg.Content;
  // Works on the reduced list, so a mention of a stopped agent has no effect while others run. An
  // agent named this way answers once, without scoring or refinement.
  if (cfg_.orchestration.route_mentions) {
    if (auto bot = mentionedParticipant(msg, participants); !bot.empty()) {
      logger_.Info("mention routed to bot", {{"bot", bot}});
      auto r = dispatchAndWait(ctx, msg, bot, 0, {});
      if (!r) return std::unexpected(r.error());
      return core::Ok();
    }
  }
  if (participants.size() == 1) {
    logger_.Debug("single participant, dispatching directly", {{"bot", participants[0]}});
    auto r = dispatchAndWait(ctx, msg, participants[0], 0, {});
    if (!r) return std::unexpected(r.error());
    return core::Ok();
  }

  const int maxIter = cfg_.orchestration.MaxIterations();
  std::vector<orch::BotResponse> responses;
  std::string lastBot;
  for (int i = 0; i < maxIter; ++i) {
    std::string target;
    if (i == 0) {
      auto d = routeInitial(ctx, question, participants);
      if (!d) {
        // At this point nobody has answered yet, so a failed model call must not leave the message
        // without an agent. Later iterations already have an answer and simply stop.
        logger_.Error("routing failed, falling back to first participant", {{"err", d.error()}});
        target = participants[0];
      } else {
        target = d->TargetBotID;
        logger_.Info("routed to bot", {{"bot", target},
                                       {"confidence", d->Confidence},
                                       {"reason", d->Reason},
                                       {"iteration", i}});
      }
    } else {
      auto d = routeRefinement(ctx, question, responses, participants, lastBot);
      if (!d) {
        logger_.Warn("refinement routing failed, stopping pipeline", {{"err", d.error()}});
        break;
      }
      target = d->TargetBotID;
      logger_.Info("refinement routed to bot",
                   {{"bot", target}, {"reason", d->Reason}, {"iteration", i}});
    }

    auto answer = dispatchAndWait(ctx, msg, target, i, responses);
    if (!answer) {
      logger_.Error("dispatch failed", {{"bot", target}, {"err", answer.error()}});
      break;
    }
    responses.push_back({answer->first, answer->second});
    logger_.Info("bot responded",
                 {{"bot", target}, {"response_len", answer->second.size()}, {"iteration", i}});

    // Checked before the scoring, which saves a model call when the answers go round in circles.
    // The new answer is already in responses and is part of the comparison.
    if (orch::DetectRepetition(responses, cfg_.orchestration.RepetitionThreshold())) {
      logger_.Warn("repetition detected, stopping pipeline to prevent circular conversation",
                   {{"iteration", i + 1}, {"total_responses", responses.size()}});
      break;
    }
    orch::QualityScore q = evaluate(ctx, question, target, answer->second);
    logger_.Info("quality evaluated", {{"score", q.Score},
                                       {"continue", q.Continue},
                                       {"reason", q.Reason},
                                       {"iteration", i}});
    // Either condition ends the pipeline. With a threshold of 0.7, a score of 0.6 goes on only if
    // Continue is true, and a score of 0.8 stops even then.
    if (q.Score >= cfg_.orchestration.quality_threshold || !q.Continue) {
      logger_.Info("pipeline complete", {{"iterations", i + 1}, {"final_score", q.Score}});
      break;
    }
    // Only the latest agent is excluded next time. With agents a and b, a first answer from a is
    // refined by b, and a third round may go back to a.
    lastBot = target;
  }
  return core::Ok();
}

// Sends one task to an agent and blocks until its result, an error or the delegation timeout.
// Earlier answers travel along in the task. An error the agent reports inside its result becomes a
// failure here, so callers have one failure path; on success the pair holds the agent's id and its
// text.
core::Result<std::pair<std::string, std::string>> Orchestrator::dispatchAndWait(
    const core::Context& ctx, const MessageContext& msg, const std::string& botID, int iteration,
    const std::vector<orch::BotResponse>& previous) {
  orch::TaskEvent ev;
  // Room, agent and iteration repeat from message to message; the counter keeps the ids apart, and
  // SendAndWait is given this id for the reply it waits for.
  ev.TaskID = fmt::format("orch-{}-{}-{}-{}", msg.RoomID, botID, iteration, ++taskSeq_);
  ev.TargetBotID = botID;
  ev.TargetRoomID = msg.RoomID;
  ev.OriginalSender = msg.SenderID;
  ev.OriginalQuestion = msg.Content;
  ev.Iteration = iteration;
  ev.PreviousResponses = previous;
  std::string taskJSON = orch::MarshalTaskEvent(ev);

  bus::AgentMessage out{cfg_.special.id, botID, "task", {{"task_json", std::move(taskJSON)}}};
  auto reply = bus_->SendAndWait(ctx, out, ev.TaskID, cfg_.orchestration.DelegationTimeout());
  if (!reply) return std::unexpected(reply.error());
  auto it = reply->Payload.find("result_json");
  if (it == reply->Payload.end()) return core::Fail("reply missing result_json");
  auto result = orch::UnmarshalTaskResult(it->second);
  if (!result) return core::Wrap("unmarshal result", result.error());
  if (!result->Error.empty()) {
    return core::Fail(fmt::format("bot {} error: {}", botID, result->Error));
  }
  return std::make_pair(botID, std::move(result->Text));
}

// Makes one independent model call with a system prompt and a single user message; nothing from
// earlier calls is carried along, so callers must put all the context into the two texts. Model
// name and limits come from the primary configuration even when New was given its own model
// function.
core::Result<std::string> Orchestrator::ask(const core::Context& ctx, const std::string& system,
                                            const std::string& user) {
  pkg::llm::CompletionRequest req;
  req.Model = cfg_.llm.primary.model;
  req.MaxTokens = cfg_.llm.primary.max_tokens;
  req.Temperature = cfg_.llm.primary.temperature;
  req.SystemPrompt = system;
  req.Messages.push_back(pkg::llm::Message{pkg::llm::RoleUser, user, "", {}});
  auto resp = llm_(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->Content);
}

std::string Orchestrator::participantsList(const std::vector<std::string>& botIDs,
                                           const std::string& exclude) const {
  // The lock covers building the text because participants_ is passed as it is, not copied. It is
  // released on return, before the model is called.
  std::shared_lock lock(mu_);
  return orch::BuildParticipantsList(botIDs, exclude, participants_);
}

// Asks the model for the first agent. A failed call or an unreadable answer is an error that Route
// turns into its own fallback, while a readable answer naming an unknown agent is corrected here
// and counts as success.
core::Result<orch::RoutingDecision> Orchestrator::routeInitial(
    const core::Context& ctx, const std::string& question,
    const std::vector<std::string>& participants) {
  std::string system =
      orch::ReplaceAll(routingPrompt_, "{{PARTICIPANTS}}", participantsList(participants, ""));
  auto content = ask(ctx, system, question);
  if (!content) return core::Wrap("LLM routing call", content.error());
  auto d = orch::ParseRoutingDecision(*content);
  if (!d) {
    logger_.Warn("failed to parse routing response, raw",
                 {{"content", *content}, {"err", d.error()}});
    return core::Wrap("parse routing decision", d.error());
  }
  if (!contains(participants, d->TargetBotID)) {
    logger_.Warn("LLM chose unknown bot, falling back to first", {{"chosen", d->TargetBotID}});
    // Needs a list that is not empty, which Route has checked before. The first entry is the first
    // configured one, or the lowest agent id in a discovered room.
    d->TargetBotID = participants[0];
    d->Confidence = 0.5;
    d->Reason = "fallback: LLM chose unknown bot";
  }
  return d;
}

// Asks the model who should improve the last answer, leaving excludeBot out of the offered list.
// The answer is given both in the system prompt and in the user message.
core::Result<orch::RoutingDecision> Orchestrator::routeRefinement(
    const core::Context& ctx, const std::string& question,
    const std::vector<orch::BotResponse>& responses, const std::vector<std::string>& participants,
    const std::string& excludeBot) {
  const std::string last = responses.empty() ? std::string() : responses.back().Text;
  std::string system = orch::ReplaceAll(refinementPrompt_, "{{PARTICIPANTS}}",
                                        participantsList(participants, excludeBot));
  // The answer goes in after the participants, so the text {{PARTICIPANTS}} inside an answer is
  // not expanded.
  system = orch::ReplaceAll(std::move(system), "{{LAST_RESPONSE}}", last);
  std::string user = fmt::format(
      "Original question: {}\n\nCurrent response that needs improvement:\n{}", question, last);
  auto content = ask(ctx, system, user);
  if (!content) return core::Wrap("LLM refinement call", content.error());
  auto d = orch::ParseRoutingDecision(*content);
  if (!d) {
    logger_.Warn("failed to parse refinement response", {{"content", *content}, {"err", d.error()}});
    return core::Wrap("parse refinement decision", d.error());
  }
  // The model may still name the excluded agent, so its choice is checked again. With a, b and c,
  // a excluded and a chosen, the loop takes b, the first one that is not excluded.
  if (d->TargetBotID == excludeBot || !contains(participants, d->TargetBotID)) {
    for (const auto& p : participants) {
      if (p == excludeBot) continue;
      d->TargetBotID = p;
      d->Reason = "fallback: LLM chose excluded or unknown bot";
      break;
    }
  }
  return d;
}

// Has the model score an answer and returns a score in every case. When the call or the parsing
// fails, it gives 1.0 with Continue false, which ends the pipeline with the answer already
// received instead of sending the question round again.
orch::QualityScore Orchestrator::evaluate(const core::Context& ctx, const std::string& question,
                                          const std::string& botID, const std::string& response) {
  std::string user = fmt::format("Question: {}\n\nResponse from {}:\n{}", question, botID, response);
  auto content = ask(ctx, qualityPrompt_, user);
  if (!content) {
    logger_.Error("quality evaluation LLM call failed", {{"err", content.error()}});
    return {1.0, false,
            fmt::format("evaluation failed: {}, assuming good quality", content.error().Message())};
  }
  auto q = orch::ParseQualityScore(*content);
  if (!q) {
    logger_.Warn("failed to parse quality score", {{"content", *content}, {"err", q.error()}});
    return {1.0, false, fmt::format("parse failed: {}", q.error().Message())};
  }
  return *q;
}

// Returns a copy, so the caller can go through it without the lock; later room changes do not show
// in it.
std::map<std::string, std::vector<std::string>> Orchestrator::ManagedRooms() const {
  std::shared_lock lock(mu_);
  return managedRooms_;
}

}  // namespace shell::orchestration
