// The orchestrator: takes every human message of a managed room (a room where two or more
// of this launcher's agents sit, or one configured as managed), asks its own model which
// agent should answer, hands the question to that agent over the bus, has the model score
// the answer and, while the score is too low, asks another agent to improve it. The agents
// post their answers themselves; the orchestrator never writes to Matrix.
//
// Threading: Intercept and NotifyMembership are called on the agents' sync threads and
// return at once; each routed message and each membership re-evaluation runs in a task
// owned by the orchestrator and joined when it is destroyed. mu_ guards the rooms and
// participants, seenMu_ the messages being routed; neither is held during a model call, a
// bus wait or a Matrix query, and never both at once.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/special_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"
#include "pkg/decision/message_context.h"
#include "pkg/llm/completion.h"
#include "pkg/orchestration/records.h"
#include "shell/bus/bus.h"

namespace shell::orchestration {

// Where the orchestrator discovers rooms: one agent's Matrix account.
class RoomScanner {
 public:
  virtual ~RoomScanner() = default;
  virtual core::Result<std::vector<std::string>> JoinedRooms(const core::Context& ctx) = 0;
  // The user ids of the room's joined members.
  virtual core::Result<std::set<std::string>> JoinedMembers(const core::Context& ctx,
                                                            const std::string& roomID) = 0;
};

// Relative to the working directory; "specials" without the underscore of the
// configuration directory.
inline constexpr const char* kPromptDir = "agents/specials/orchestrator/prompts";

class Orchestrator {
 public:
  // Builds the model from llm.primary (unless `model` is given, as benchmarks do) and reads
  // routing.md, quality.md and refinement.md from promptDir.
  static core::Result<std::unique_ptr<Orchestrator>> New(config::SpecialConfig cfg,
                                                         std::shared_ptr<bus::AgentBus> bus,
                                                         core::Logger logger,
                                                         std::string promptDir = kPromptDir,
                                                         pkg::llm::CompleteFunc model = nullptr);
  // Joins the routing and re-evaluation tasks still running.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  void SetScanner(std::shared_ptr<RoomScanner> scanner);
  void RegisterParticipant(pkg::orchestration::ParticipantInfo info);
  // Evaluates every room the scanner's account has joined; waits for all of them.
  void ScanExistingRooms(const core::Context& ctx);
  // The same without a word when there is no scanner yet: participants that became known
  // later (agents of other launchers) can make a room managed.
  void ReevaluateRooms(const core::Context& ctx);
  // The listeners' membership hook: a registered bot's change re-evaluates the room.
  void NotifyMembership(const core::Context& ctx, const std::string& roomID,
                        const std::string& userID, const std::string& membership);
  bool ShouldIntercept(const std::string& roomID) const;
  // The listeners' interception hook; true: the agent must not handle the message.
  bool Intercept(const core::Context& ctx, const pkg::decision::MessageContext& msg);
  // The routing pipeline of one message.
  core::Status Route(const core::Context& ctx, const pkg::decision::MessageContext& msg);
  // The same among the given agents: a message another launcher handed on with the room's
  // agents as that launcher knew them.
  core::Status Route(const core::Context& ctx, const pkg::decision::MessageContext& msg,
                     std::vector<std::string> participants);

  // The managed rooms and their participants (for tests and status).
  std::map<std::string, std::vector<std::string>> ManagedRooms() const;
  const std::string& ID() const { return cfg_.special.id; }
  bool CommandsAsCommands() const { return cfg_.orchestration.commands_as_commands; }
  // Tasks still routing or re-evaluating.
  size_t Running() const { return tasks_.Running(); }

 private:
  Orchestrator() = default;

  void evaluateRoom(const core::Context& ctx, const std::string& roomID);
  core::Status loadPrompts(const std::string& dir);
  // With route_mentions: the one participant the message mentions (by Matrix user id in the
  // text or in m.mentions), or empty when it mentions none or several.
  std::string mentionedParticipant(const pkg::decision::MessageContext& msg,
                                   const std::vector<std::string>& participants) const;
  core::Result<std::pair<std::string, std::string>> dispatchAndWait(
      const core::Context& ctx, const pkg::decision::MessageContext& msg,
      const std::string& botID, int iteration,
      const std::vector<pkg::orchestration::BotResponse>& previous);
  core::Result<pkg::orchestration::RoutingDecision> routeInitial(
      const core::Context& ctx, const std::string& question,
      const std::vector<std::string>& participants);
  core::Result<pkg::orchestration::RoutingDecision> routeRefinement(
      const core::Context& ctx, const std::string& question,
      const std::vector<pkg::orchestration::BotResponse>& responses,
      const std::vector<std::string>& participants, const std::string& excludeBot);
  pkg::orchestration::QualityScore evaluate(const core::Context& ctx, const std::string& question,
                                            const std::string& botID,
                                            const std::string& response);
  core::Result<std::string> ask(const core::Context& ctx, const std::string& system,
                                const std::string& user);
  std::string participantsList(const std::vector<std::string>& botIDs,
                               const std::string& exclude) const;

  config::SpecialConfig cfg_;
  pkg::llm::CompleteFunc llm_;
  std::shared_ptr<bus::AgentBus> bus_;
  core::Logger logger_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> managedRooms_;
  std::set<std::string> staticRooms_;
  // Per room: evaluations started, and the newest one whose member list was applied.
  std::mutex evalMu_;
  std::map<std::string, uint64_t> evalStarted_;
  std::map<std::string, uint64_t> evalApplied_;
  std::map<std::string, pkg::orchestration::ParticipantInfo> participants_;
  std::map<std::string, std::string> knownBotIDs_;  // Matrix user id -> agent id
  std::shared_ptr<RoomScanner> scanner_;

  std::string routingPrompt_, qualityPrompt_, refinementPrompt_;

  std::mutex seenMu_;  // guards the three below
  std::set<std::string> seen_;  // messages being routed
  static constexpr size_t kRememberedEvents = 4096;
  std::set<std::string> routedEvents_;  // event ids routed lately, the last kRememberedEvents
  std::deque<std::string> routedOrder_;
  // Numbers every task handed out: two messages of one room routed to one agent at the same
  // time must not share a task id, or one pipeline would take the other's answer.
  std::atomic<uint64_t> taskSeq_{0};

  core::TaskGroup tasks_;  // declared last: joined before the members above go away
};

}  // namespace shell::orchestration
