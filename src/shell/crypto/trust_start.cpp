/*
 * Builds a CrossSigning from the engine's identity and a seed store on disk, then drives it either
 * for diagnostics alone or through fetching, signing and reading the trust state. Both paths open
 * the store through NewCrossSigning but part ways when that fails: diagnostics go on with an
 * in-memory store, while the start-up steps log warnings and return an empty name. Fetching comes
 * before signing because it puts the seeds in the store that signing draws on.
 */
#include "shell/crypto/trust_start.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace shell::crypto {
namespace {

DeviceIdentity identityOf(const Engine& engine) {
  IdentityKeys ids = engine.Identity();
  return DeviceIdentity{engine.UserID(), engine.DeviceID(), ids.ed25519, ids.curve25519};
}

}  // namespace

core::Result<std::unique_ptr<CrossSigning>> NewCrossSigning(const Engine& engine, ApiCaller api,
                                                            const std::string& storeFile,
                                                            const std::string& storeKey) {
  auto seeds = SqliteSeedStore::Open(storeFile, storeKey);
  if (!seeds) return core::Fail(seeds.error());
  DeviceIdentity me = identityOf(engine);
  // The lambda holds its own copy of the identity, so it reports the keys as they were at this
  // call; an empty ed25519 key becomes nullopt.
  return std::make_unique<CrossSigning>(
      std::move(api), engine.UserID(), engine.DeviceID(),
      std::shared_ptr<SeedStore>(std::move(*seeds)),
      [me]() { return me.ed25519.empty() ? std::nullopt : std::optional<DeviceIdentity>(me); });
}

void LogTrustDiagnostics(const core::Context& ctx, const Engine& engine, ApiCaller api,
                         const std::string& storeFile, const std::string& storeKey,
                         const core::Logger& log) {
  // api is copied here, not moved, because the fallback below still needs it.
  auto cs = NewCrossSigning(engine, api, storeFile, storeKey);
  if (cs) {
    LogDiagnostics(ctx, **cs, log);
    return;
  }
  // Without the key table the diagnostics still tell what the server knows.
  DeviceIdentity me = identityOf(engine);
  CrossSigning fallback(std::move(api), engine.UserID(), engine.DeviceID(),
                        std::make_shared<MemorySeedStore>(),
                        [me]() { return std::optional<DeviceIdentity>(me); });
  LogDiagnostics(ctx, fallback, log);
}

std::string RunCrossSigningSteps(const Engine& engine, ApiCaller api, const config::AgentConfig& cfg,
                          const std::string& storeFile, const std::string& storeKey,
                          const core::Logger& logger) {
  core::Context ctx = core::Context::Background();
  auto made = NewCrossSigning(engine, std::move(api), storeFile, storeKey);
  // Null exactly when the store failed to open; the made checks below then report the opening
  // error itself.
  CrossSigning* cs = made ? made->get() : nullptr;
  const std::string& var = cfg.matrix.encryption.recovery_key_env;
  const char* recovery = var.empty() ? nullptr : std::getenv(var.c_str());
  if (recovery != nullptr && *recovery != '\0') {
    core::Status st = made ? FetchCrossSigningKeys(ctx, cs, recovery) : core::Fail(made.error());
    if (!st) {
      logger.Warn("failed to fetch cross-signing keys from SSSS (non-fatal)",
                  {{"err", st.error().Message()}});
    } else {
      logger.Info("cross-signing private keys fetched from SSSS");
    }
  }
  // Runs even when the fetch was skipped or failed, since the store file may already hold seeds
  // from an earlier start.
  core::Status st = made ? SignOwnDevice(ctx, cs) : core::Fail(made.error());
  if (!st) {
    logger.Warn("failed to sign own device (non-fatal)", {{"err", st.error().Message()}});
  } else {
    logger.Info("own device signed with cross-signing key");
  }
  if (cs == nullptr) return "";
  auto me = cs->OwnIdentity();
  if (!me) return "";
  // Resolved after the signing step, so a signature uploaded just now can count.
  auto state = cs->ResolveTrustContext(ctx, *me);
  return state ? TrustStateName(*state) : "";
}

}  // namespace shell::crypto
