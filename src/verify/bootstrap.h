// What the verify program does for one account: make sure it has cross-signing keys kept
// in secret storage, and sign the agent's device with the self-signing key.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "shell/crypto/cross_signing.h"
#include "verify/session.h"

namespace verify {

struct BootstrapOptions {
  // The device to sign (the agent's).
  std::string deviceId;
  // The recovery key of existing keys; empty when none was given.
  std::string recoveryKey;
  // Name of the variable the recovery key came from (for error texts only).
  std::string recoveryKeyEnv = "RECOVERY_KEY";
  // The account password for user-interactive auth when new keys are uploaded; empty when
  // only a token was given.
  std::string password;
  // The user as the password login names it (identifier of the auth).
  std::string user;
};

struct BootstrapResult {
  bool created = false;      // new cross-signing keys were made and uploaded
  std::string recoveryKey;   // the new recovery key (only when created)
  std::string masterKey;     // public keys, unpadded base64
  std::string selfSigningKey;
  shell::crypto::TrustState deviceTrust = shell::crypto::TrustState::Unverified;
};

core::Result<BootstrapResult> Bootstrap(const core::Context& ctx, Session& session,
                                        const BootstrapOptions& opts);

}  // namespace verify
