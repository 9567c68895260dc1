// Carries out the actions the message pipeline settled on: chat replies, SSH commands and
// device-mesh calls, one after the other, with one result per action.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/decision/action.h"
#include "shell/effects/device_mesh_caller.h"
#include "shell/effects/ssh_executor.h"
#include "shell/matrix/sender.h"

namespace shell::effects {

using shell::matrix::MatrixSender;

struct Result {
  pkg::decision::Action Action;  // the action that was run
  std::string Output;
  std::optional<core::Error> Err;  // empty on success
};

class Runner {
 public:
  // Runs the actions in order and never stops early: a failed action is logged
  // ("action_failed") and the next one runs. One result per action, in the same order.
  std::vector<Result> Execute(const core::Context& ctx, const std::string& roomID,
                              const std::vector<pkg::decision::Action>& actions) const;

 private:
  friend Runner NewRunner(MatrixSender&, std::shared_ptr<SSHExecutor>, core::Logger);
  friend Runner NewRunnerWithDeviceMesh(MatrixSender&, std::shared_ptr<SSHExecutor>,
                                        std::shared_ptr<DeviceMeshCaller>, core::Logger);
  Runner(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh,
         std::shared_ptr<DeviceMeshCaller> deviceMesh, core::Logger logger);

  Result executeOne(const core::Context& ctx, const std::string& roomID,
                    const pkg::decision::Action& action) const;

  MatrixSender* matrix_;              // not owned; outlives the runner (the agent's client)
  std::shared_ptr<SSHExecutor> ssh_;  // may be empty: ssh actions then fail
  std::shared_ptr<DeviceMeshCaller> deviceMesh_;  // may be empty
  core::Logger logger_;
};

// matrix must outlive the runner. ssh may be empty (no executor was built).
Runner NewRunner(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh, core::Logger logger);
Runner NewRunnerWithDeviceMesh(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh,
                               std::shared_ptr<DeviceMeshCaller> dm, core::Logger logger);

// A device-mesh value as chat text: null gives "", a string is used unchanged, anything
// else is written as compact JSON.
std::string formatDeviceMeshResult(const nlohmann::json& value);

}  // namespace shell::effects
