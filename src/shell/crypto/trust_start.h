// The cross-signing part of an agent's encryption start: the trust diagnostics InitCrypto
// logs, and the best-effort steps after it (keys from secret storage with the recovery key,
// then the own device signed with the self-signing key).
#pragma once

#include <memory>
#include <string>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/crypto/engine.h"
#include "shell/crypto/trust.h"

namespace shell::crypto {

// The cross-signing steps of the engine's account, with the private keys kept in the
// engine's store file sealed with its store key.
core::Result<std::unique_ptr<CrossSigning>> NewCrossSigning(const Engine& engine, ApiCaller api,
                                                            const std::string& storeFile,
                                                            const std::string& storeKey);

// Diagnostics of the own device's trust to log (never fails; a store that cannot be opened
// reads as holding no private keys).
void LogTrustDiagnostics(const core::Context& ctx, const Engine& engine, ApiCaller api,
                         const std::string& storeFile, const std::string& storeKey,
                         const core::Logger& log);

// Fetches the cross-signing keys when the variable named by recovery_key_env holds a value,
// then signs the own device; each outcome logged to logger, nothing fails the start. Returns
// the own device's trust state name afterwards (empty when it cannot be resolved).
std::string RunCrossSigningSteps(const Engine& engine, ApiCaller api, const config::AgentConfig& cfg, const std::string& storeFile,
                          const std::string& storeKey, const core::Logger& logger);

}  // namespace shell::crypto
