// The health snapshot of a runner, read from its Matrix client.
#pragma once

#include "devagents/runner.h"

namespace shell::matrix {
class Client;
}

namespace shell::crypto {
class Engine;
}

namespace devagents {

// The client's sync health, with the engine's trust state when encryption is on (engine may
// be null).
RunnerHealth SyncHealthOf(const shell::matrix::Client& client,
                          const shell::crypto::Engine* engine);

}  // namespace devagents
