// matrix_send: lets the model post a Markdown message to a Matrix room.
#pragma once

#include "config/agent_config.h"
#include "shell/matrix/sender.h"
#include "tools/tool.h"

namespace tools::matrix {

// sender is the agent's Matrix client and must outlive the tool; when it is null every call
// fails. cfg.allowed_rooms empty allows every room, else only exact matches.
Tool NewMatrixSend(shell::matrix::MatrixSender* sender, const config::MatrixSendToolCfg& cfg);

}  // namespace tools::matrix
