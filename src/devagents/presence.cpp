/*
 * Makes one presence request bounded to ten seconds; the caller gets no result, so a failed
 * request does not stop it.
 */
#include "devagents/presence.h"

#include <chrono>

#include "core/context.h"

namespace devagents {

void announcePresence(shell::matrix::Client& client, const std::string& state,
                      const core::Logger& logger) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto st = client.SetPresence(ctx, state);
  cancel();
  if (!st) logger.Warn("failed to set presence " + state, {{"err", st.error()}});
}

}  // namespace devagents
