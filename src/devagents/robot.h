// The command-only robot: a Matrix bot that answers chat commands and nothing else (no
// model, tools, memory, rules, access list or bus). It still logs in, keeps its sync
// position in its data directory and accepts commands registered by the launcher.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "devagents/runner.h"
#include "pkg/decision/message_context.h"
#include "shell/matrix/client.h"
#include "shell/matrix/listener.h"

namespace shell::crypto {
class Engine;
}  // namespace shell::crypto

namespace devagents {

class Robot final : public Runner {
 public:
  core::Status Run(const core::Context& ctx) override;
  void Stop() override;
  core::Signal Done() const override;
  void RegisterCommand(Spec spec, CommandHandler handler) override;
  RunnerHealth Health() const override;

  // The listener's handler: answers a command, ignores everything else.
  void handleEvent(const core::Context& ctx, const shell::matrix::Event& raw,
                   const pkg::decision::MessageContext& msg);
  // A thread reply when threadID is set, else a reply to eventID.
  core::Status sendReply(const core::Context& ctx, const std::string& roomID,
                         const std::string& eventID, const std::string& threadID,
                         const std::string& markdown);

  shell::matrix::Client& RawMatrixClient() { return *matrix_; }

 private:
  friend core::Result<std::unique_ptr<Robot>> NewRobot(const config::AgentConfig& cfg,
                                                       core::Logger logger);
  Robot(config::AgentConfig cfg, std::unique_ptr<shell::matrix::Client> matrix,
        core::Logger logger);

  void registerBuiltins();
  std::string helpText() const;
  std::string statusText() const;
  std::string infoText() const;
  std::string versionText() const;

  config::AgentConfig cfg_;
  std::unique_ptr<shell::matrix::Client> matrix_;
  core::Logger logger_;
  // The encryption store (absent without encryption); closed when Run ends.
  std::shared_ptr<shell::crypto::Engine> cryptoStore_;
  std::mutex cancelMu_;  // guards cancel_: Stop comes from another task
  core::CancelFunc cancel_;
  bool stopRequested_ = false;  // guarded by cancelMu_; a Stop that came before Run
  std::atomic<bool> started_{false};
  core::Signal done_;
  // Written before Run, only read afterwards.
  std::map<std::string, CommandHandler> commands_;
  std::map<std::string, std::string> cmdAliases_;
  std::vector<Spec> customSpecs_;
  std::chrono::steady_clock::time_point startTime_;
  std::string prefix_;  // personality.prefix; kept for parity with the agent
  // Declared last: destroyed first, joining the handler tasks that use this robot.
  std::unique_ptr<shell::matrix::Listener> listener_;
};

// Fails only when the Matrix client cannot be created ("matrix client: ...") or encryption
// cannot be initialised ("e2ee init: ..."). Makes no request.
core::Result<std::unique_ptr<Robot>> NewRobot(const config::AgentConfig& cfg, core::Logger logger);

// The robot's own commands, in help order.
std::vector<Spec> RobotBuiltins();

}  // namespace devagents
