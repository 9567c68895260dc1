#pragma once

#include <string>

#include "core/log.h"
#include "shell/matrix/client.h"

namespace devagents {

// Sets the agent's presence ("online" when a runner starts, "offline" when it ends) and logs a
// warning when that fails. The request runs on its own short deadline, not on the runner's
// context: a stop that arrives while "online" is in flight must not abort the request on our
// side while the homeserver still applies it after the "offline" that follows.
void announcePresence(shell::matrix::Client& client, const std::string& state,
                      const core::Logger& logger);

}  // namespace devagents
