/*
 * Builds the matrix_send tool, which checks the two arguments, then the room against the allowed
 * list, then that a client exists, and only then sends. The client is held as a plain pointer,
 * while the list is copied into the callable, so later changes to cfg do not reach a tool already
 * built.
 */
#include "tools/matrix/matrix_send.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.h"

namespace tools::matrix {

Tool NewMatrixSend(shell::matrix::MatrixSender* sender, const config::MatrixSendToolCfg& cfg) {
  Def def{"matrix_send",
          "Send a text message to a Matrix room.",
          {{"room_id", "string", "The Matrix room ID to send to", true},
           {"message", "string", "The text message to send", true}}};
  auto exec = [sender, allowed = cfg.allowed_rooms](const core::Context& ctx,
                                                    const Args& args) -> Result {
    const std::string room = GetString(args, "room_id");
    const std::string message = GetString(args, "message");
    if (room.empty() || message.empty()) {
      return Result::Fail("matrix_send: room_id and message are required");
    }
    // Tested before the client, so a forbidden room yields PermissionDenied even when sender is
    // null.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), room) == allowed.end()) {
      return Result::Fail(core::Error(
          fmt::format("matrix_send: room {} not in allowed rooms list", core::Quote(room)),
          core::ErrorKind::PermissionDenied));
    }
    if (sender == nullptr) return Result::Fail("matrix_send: no Matrix client available");
    // Send failures keep their cause, with the tool's name in front.
    if (auto st = sender->SendMarkdown(ctx, room, message); !st) {
      return Result::Fail(core::Error::Wrap("matrix_send", st.error()));
    }
    return Result::Ok(fmt::format("message sent to {}", room));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace tools::matrix
