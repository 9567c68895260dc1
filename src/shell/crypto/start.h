// The encryption step of an agent's (and a robot's) start: set up the crypto engine on the
// Matrix client when matrix.encryption.enabled.
#pragma once

#include <memory>
#include <string>

#include "config/agent_config.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/crypto/engine.h"
#include "shell/matrix/client.h"

namespace shell::crypto {

// Logs "initializing e2ee", runs InitCrypto on <store_path>/crypto.db with the store key
// from the variable named by pickle_key_env, then the best-effort cross-signing steps, and
// logs "e2ee ready". Returns the engine (the store to close when the agent stops); a failing
// initialisation fails with "e2ee init: ...". Not to be called when encryption is disabled.
core::Result<std::shared_ptr<Engine>> StartEncryption(matrix::Client& client,
                                                      const config::AgentConfig& cfg,
                                                      const core::Logger& logger);

}  // namespace shell::crypto
