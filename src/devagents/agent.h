// A full chat agent: one Matrix identity with its listener, completion function, tools,
// memory, commands and policies, built from one AgentConfig. The message pipeline lives in
// pipeline.cpp, the conversation windows and the model loop in conversation.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "devagents/open_questions.h"
#include "devagents/runner.h"
#include "pkg/acl/acl.h"
#include "pkg/decision/action.h"
#include "pkg/decision/message_context.h"
#include "pkg/decision/rule.h"
#include "pkg/llm/completion.h"
#include "pkg/memory/window.h"
#include "pkg/personality/personality.h"
#include "pkg/sanitize/sanitize.h"
#include "core/task_group.h"
#include "shell/bus/bus.h"
#include "shell/effects/runner.h"
#include "shell/knowledge/agent_bases.h"
#include "shell/skills/agent_skills.h"
#include "shell/matrix/client.h"
#include "shell/matrix/listener.h"
#include "shell/mcp/asker.h"

namespace shell::effects {
class ProgressReporter;
}
namespace shell::mcp {
class Manager;
}  // namespace shell::mcp
namespace pkg::devicemesh {
class ToolRegistry;
}  // namespace pkg::devicemesh
namespace shell::audit {
class Writer;
}
namespace shell::cron {
class Scheduler;
}
namespace pkg::memory {
class Store;
}
namespace tools {
class Registry;
class CleanupTask;
namespace memorytools {
class RoomContext;
}
}  // namespace tools

namespace shell::crypto {
class Engine;
}  // namespace shell::crypto

namespace devagents {

class Agent;
// Applied to a new agent at the end of its construction.
using Option = std::function<void(Agent&)>;

// The launcher's log directory, read by the metrics command.
Option WithLogDir(std::string dir);

class Agent final : public Runner {
 public:
  // Builds the agent; fails only for the Matrix client, the encryption set-up, the primary
  // model and the memory store. Every other component that fails is logged and left out.
  static core::Result<std::unique_ptr<Agent>> New(
      std::shared_ptr<const config::AgentConfig> cfg, std::vector<pkg::decision::Rule> rules,
      pkg::acl::ACL acl, core::Logger logger, std::vector<Option> options = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runner
  core::Status Run(const core::Context& ctx) override;
  void Stop() override;
  core::Signal Done() const override { return done_; }
  void RegisterCommand(Spec spec, CommandHandler handler) override;
  RunnerHealth Health() const override;

  // Both forwarded to the listener; call before Run.
  void SetInterceptor(shell::matrix::InterceptFunc fn);
  void SetMembershipNotify(shell::matrix::MembershipNotifyFunc fn);
  // The agent bus: Run subscribes under the agent id and answers orchestrated tasks.
  void SetBus(std::shared_ptr<shell::bus::AgentBus> bus);

  // The Matrix client underneath, for the orchestrator's room scan.
  shell::matrix::Client& RawMatrixClient() { return *matrix_; }

  // Empties the conversation window of key and deletes its stored turns.
  void ClearWindow(const std::string& key);

  const config::AgentConfig& Config() const { return *cfg_; }
  const std::string& ID() const { return cfg_->agent.id; }

 private:
  friend struct AgentTestPeer;  // tests drive the pipeline directly

  Agent() = default;

  // --- pipeline.cpp
  // Commands, denials and rule answers are dealt with at once; a message that needs the
  // model hands that part back as the conversation's turn (run after its earlier turns).
  shell::matrix::ConversationTurn handleEvent(const core::Context& ctx,
                                              const pkg::decision::MessageContext& msg,
                                              const shell::matrix::Event& raw);
  void executeActions(const core::Context& ctx, const std::string& roomID,
                      const std::vector<pkg::decision::Action>& actions,
                      pkg::decision::MessageContext msg);
  // (text, rejected)
  std::pair<std::string, bool> sanitizeInput(const std::string& content,
                                             const std::string& roomID,
                                             const std::string& senderID);
  core::Status sendReply(const core::Context& ctx, const std::string& roomID,
                         const std::string& eventID, const std::string& threadID,
                         const std::string& markdown);
  void emitAudit(const std::string& eventType, const std::string& senderID,
                 const std::string& roomID, const std::string& detail);
  void setRoomContext(const std::string& roomID);

  // --- conversation.cpp
  void ensureWindowLoaded(const core::Context& ctx, const std::string& key);
  void appendToWindow(const std::string& key, const pkg::llm::Message& message);
  std::vector<pkg::llm::Message> getWindowMessages(const std::string& key) const;
  // True when the turn was stored.
  bool persistMessage(const core::Context& ctx, const std::string& key,
                      const std::string& role, const std::string& content);
  // Appends the question to the window and stores it, unless the record of stored turns
  // says an earlier run already stored it under turnID (the same message, delivered again).
  void appendUserTurn(const core::Context& ctx, const std::string& key,
                      const std::string& content, const std::string& turnID);
  core::Result<std::string> runLLM(const core::Context& ctx,
                                   const pkg::decision::MessageContext& msg,
                                   const std::string& key,
                                   const std::shared_ptr<shell::effects::ProgressReporter>& progress);
  std::string systemPrompt();
  // Store side of the windows; each is a warning, never a failure, when the store fails.
  void loadHistory(const core::Context& ctx, const std::string& key, pkg::memory::Window& window);
  void deleteHistory(const std::string& key);

  // --- person_questions.cpp: an MCP server's question put to the person in the room.
  // The result of the elicitation (JSON text), or an error when it could not be asked or
  // nobody answered within limit.
  core::Result<std::string> askPerson(const core::Context& ctx, const shell::mcp::Asker& person,
                                      const std::string& server, const std::string& params,
                                      core::Duration limit);
  // The listener's first look at a message: true when it answered an open question.
  bool takeReply(const pkg::decision::MessageContext& msg);

  // --- orchestrated.cpp: tasks handed over by the orchestrator through the bus.
  void listenBus(const core::Context& ctx, std::shared_ptr<shell::bus::Queue> queue);
  void handleTaskEvent(const core::Context& ctx, const shell::bus::AgentMessage& msg);

  // --- background.cpp: the bus task and the scheduler, started by Run.
  void initScheduler();
  void startBackground(const core::Context& ctx);

  // --- agent.cpp
  void installBuiltinCommands();
  void closeResources();

  std::shared_ptr<const config::AgentConfig> cfg_;
  pkg::personality::Personality personality_;
  std::vector<pkg::decision::Rule> rules_;
  pkg::llm::CompleteFunc llm_;  // empty: command-only agent
  std::unique_ptr<shell::matrix::Client> matrix_;
  shell::matrix::MatrixSender* sender_ = nullptr;  // matrix_ as the narrow sender
  std::optional<shell::effects::Runner> runner_;
  std::shared_ptr<tools::Registry> toolReg_;
  core::Logger logger_;
  // Before the MCP clients and the listener, which use it until they are gone.
  OpenQuestions questions_;
  // The encryption store (absent without encryption); closed when Run ends.
  std::shared_ptr<shell::crypto::Engine> cryptoStore_;
  // MCP, knowledge, skills, bus and scheduler take their places here when they exist in
  // this build (MCP manager, knowledge stores, skills loader, bus, scheduler); until then
  // the agent runs without them.
  std::mutex cancelMu_;
  core::CancelFunc cancel_;  // empty before Run
  bool stopRequested_ = false;  // a Stop that came before Run
  bool started_ = false;
  core::Signal done_;
  pkg::acl::ACL acl_;
  std::map<std::string, CommandHandler> commands_;
  std::map<std::string, std::string> cmdAliases_;
  std::vector<Spec> customSpecs_;
  std::chrono::system_clock::time_point startTime_;
  std::map<std::string, pkg::memory::Window> windows_;
  mutable std::shared_mutex windowsMu_;
  std::shared_ptr<pkg::memory::Store> memStore_;
  std::shared_ptr<shell::matrix::HandledLog> storedTurns_;  // with memory only
  shell::knowledge::AgentBases knowledge_;
  shell::skills::AgentSkills skills_;
  int windowSize_ = 20;
  std::shared_ptr<tools::memorytools::RoomContext> roomCtx_;
  std::map<std::string, std::string> promptCmds_;  // empty when none could be loaded
  std::optional<pkg::sanitize::Options> sanitizeOpts_;
  std::shared_ptr<shell::audit::Writer> auditWriter_;
  std::shared_ptr<shell::mcp::Manager> mcp_;
  std::shared_ptr<pkg::devicemesh::ToolRegistry> deviceMesh_;
  std::string logDir_;
  std::unique_ptr<tools::CleanupTask> rateLimiterCleanup_;
  std::shared_ptr<shell::bus::AgentBus> agentBus_;          // absent: no orchestrated tasks
  std::unique_ptr<shell::cron::Scheduler> scheduler_;  // present when schedules exist
  core::TaskGroup background_;  // the bus task and the scheduler; joined before closing
  // Last: destroyed first, it joins the message tasks that use everything above.
  std::unique_ptr<shell::matrix::Listener> listener_;

  friend Option WithLogDir(std::string dir);
};

}  // namespace devagents
