// The health snapshot of a runner, read from its Matrix client.
#pragma once

#include "devagents/runner.h"

namespace shell::matrix {
class Client;
}

namespace devagents {

RunnerHealth SyncHealthOf(const shell::matrix::Client& client);

}  // namespace devagents
