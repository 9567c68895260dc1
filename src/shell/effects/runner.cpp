/*
 * Dispatches each action by its Kind to the chat sender, the SSH executor or the device-mesh
 * caller. Execute times and logs the actions, while executeOne does the work and turns an error it
 * gets back into a Result with Err set, built by one of the failed helpers. Both methods are const
 * and keep nothing between actions, so one action's outcome does not change how the next is
 * handled.
 */
#include "shell/effects/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/tools/raw_json.h"

namespace shell::effects {

using nlohmann::json;
using pkg::decision::Action;

namespace {

// Output stays empty on failure, and the result holds its own copy of the action, so it can
// outlive the caller's list.
Result failed(const Action& action, std::string message) {
  return Result{action, "", core::Error(std::move(message))};
}

Result failed(const Action& action, core::Error err) { return Result{action, "", std::move(err)}; }

// The action's input members are JSON texts; the caller wants one JSON object.
core::Result<json> inputObject(const pkg::tools::RawJSONObject& input) {
  auto text = pkg::tools::MarshalRawJSONObject(input);
  if (!text) return core::Wrap("device_mesh input", text.error());
  // With exceptions off, a text that does not parse comes back as a discarded value, which the
  // next line turns into an error.
  json obj = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return core::Fail("device_mesh input: not a JSON object");
  return obj;
}

}  // namespace

Runner::Runner(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh,
               std::shared_ptr<DeviceMeshCaller> deviceMesh, core::Logger logger)
    : matrix_(&matrix),
      ssh_(std::move(ssh)),
      deviceMesh_(std::move(deviceMesh)),
      logger_(std::move(logger)) {}

// With no caller given, device_mesh actions each fail with their own result while the other kinds
// still run.
Runner NewRunner(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh, core::Logger logger) {
  return Runner(matrix, std::move(ssh), nullptr, std::move(logger));
}

Runner NewRunnerWithDeviceMesh(MatrixSender& matrix, std::shared_ptr<SSHExecutor> ssh,
                               std::shared_ptr<DeviceMeshCaller> dm, core::Logger logger) {
  return Runner(matrix, std::move(ssh), std::move(dm), std::move(logger));
}

std::vector<Result> Runner::Execute(const core::Context& ctx, const std::string& roomID,
                                    const std::vector<Action>& actions) const {
  logger_.Debug("effects_batch", {{"room", roomID}, {"count", actions.size()}});
  std::vector<Result> results;
  results.reserve(actions.size());
  for (const Action& action : actions) {
    auto start = std::chrono::steady_clock::now();
    Result r = executeOne(ctx, roomID, action);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    if (r.Err) {
      logger_.Error("action_failed",
                    {{"action", action.Kind}, {"duration_ms", ms}, {"err", *r.Err}});
    } else {
      logger_.Info("action_done", {{"action", action.Kind}, {"duration_ms", ms}});
    }
    // Moved only after the logging above, which still reads r.Err.
    results.push_back(std::move(r));
  }
  return results;
}

Result Runner::executeOne(const core::Context& ctx, const std::string& roomID,
                          const Action& action) const {
  if (action.Kind == pkg::decision::ActionReply) {
    // Kind and payload are separate members, so a reply Kind can arrive without its Reply; each
    // branch tests this before dereferencing.
    if (!action.Reply) return failed(action, "nil reply action");
    const auto& reply = *action.Reply;
    core::Status st;
    // A thread takes precedence: with both ThreadID and InReplyTo set the message goes into the
    // thread, and there InReplyTo is passed along even when empty.
    if (!reply.ThreadID.empty()) {
      st = matrix_->SendThreadMarkdown(ctx, roomID, reply.ThreadID, reply.InReplyTo, reply.Content);
    } else if (!reply.InReplyTo.empty()) {
      st = matrix_->SendReplyMarkdown(ctx, roomID, reply.InReplyTo, reply.Content);
    } else {
      st = matrix_->SendMarkdown(ctx, roomID, reply.Content);
    }
    if (!st) return failed(action, st.error());
    return Result{action, reply.Content, std::nullopt};
  }

  if (action.Kind == pkg::decision::ActionSSH) {
    if (!action.SSH) return failed(action, "nil ssh action");
    // No SSH client is wired into this agent: say so rather than pretend the command ran.
    if (!ssh_) return failed(action, "ssh action received but Runner has no SSH executor");
    auto out = ssh_->Execute(ctx, *action.SSH);
    if (!out) return failed(action, out.error());
    // Err stays empty whatever the exit status: a command that prints "a", writes "b" to standard
    // error and exits with 2 gives "a" and then the line "stderr: b", without the number.
    return Result{action, FormatSSHOutput(*out), std::nullopt};
  }

  if (action.Kind == pkg::decision::ActionDeviceMesh) {
    if (!action.DeviceMesh) return failed(action, "nil device_mesh action");
    if (!deviceMesh_) {
      return failed(action,
                    "device_mesh action received but Runner has no DeviceMeshCaller (build with "
                    "NewRunnerWithDeviceMesh)");
    }
    auto input = inputObject(action.DeviceMesh->Input);
    if (!input) return failed(action, input.error());
    auto value = deviceMesh_->Call(ctx, action.DeviceMesh->Tool, *input);
    if (!value) return failed(action, value.error());
    return Result{action, formatDeviceMeshResult(*value), std::nullopt};
  }

  return failed(action, fmt::format("unhandled action kind: {}", action.Kind));
}

std::string formatDeviceMeshResult(const json& value) {
  // A discarded value is caught here because dump would write a marker text for it.
  if (value.is_null() || value.is_discarded()) return "";
  // dump would put quotes around a string and escape its line breaks, so the text is taken out
  // directly.
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 inside texts is replaced rather than thrown on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace shell::effects
