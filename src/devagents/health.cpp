#include "devagents/health.h"

#include "shell/matrix/client.h"

namespace devagents {

RunnerHealth SyncHealthOf(const shell::matrix::Client& client) {
  auto h = client.Health();
  RunnerHealth r;
  r.syncing = h.running;
  r.lastSyncOK = h.lastSuccess;
  r.positionAdvanced = h.positionAdvanced;
  r.syncFailures = h.consecutiveFailures;
  r.lastSyncError = h.lastError;
  return r;
}

}  // namespace devagents
