/*
 * Translates the Matrix client's health snapshot into the runner's own record, so callers need no
 * client types. Encryption is reported as on exactly when an engine is passed.
 */
#include "devagents/health.h"

#include "shell/crypto/engine.h"
#include "shell/matrix/client.h"

namespace devagents {

RunnerHealth SyncHealthOf(const shell::matrix::Client& client,
                          const shell::crypto::Engine* engine) {
  auto h = client.Health();
  RunnerHealth r;
  r.syncing = h.running;
  r.lastSyncOK = h.lastSuccess;
  r.positionAdvanced = h.positionAdvanced;
  r.syncFailures = h.consecutiveFailures;
  r.lastSyncError = h.lastError;
  r.undecryptable = h.undecryptable;
  r.encrypted = engine != nullptr;
  // Without an engine, crossSigning keeps its default value.
  if (engine != nullptr) r.crossSigning = engine->OwnTrustState();
  return r;
}

}  // namespace devagents
