#include "shell/crypto/start.h"

#include <cstdlib>
#include <filesystem>

#include "core/context.h"
#include "shell/crypto/init.h"
#include "shell/crypto/store.h"
#include "shell/crypto/trust_start.h"

namespace shell::crypto {

namespace {

std::string envValue(const std::string& name) {
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

core::Result<std::shared_ptr<Engine>> StartEncryption(matrix::Client& client,
                                                      const config::AgentConfig& cfg,
                                                      const core::Logger& logger) {
  const auto& enc = cfg.matrix.encryption;
  const std::string store = enc.StoreFile();
  logger.Info("initializing e2ee", {{"store", store}});
  // Set-up has no deadline: it runs once, before the sync starts.
  core::Context ctx = core::Context::Background();
  auto engine = InitCrypto(ctx, client, store, envValue(enc.pickle_key_env), cfg.agent.id);
  if (!engine) return core::Wrap("e2ee init", engine.error());
  // Cross-signing keys from secret storage with the recovery key, then this device signed:
  // best effort, never stopping the start.
  const std::string token = envValue(cfg.matrix.access_token_env);
  if (auto key = DeriveStoreKey(envValue(enc.pickle_key_env), token)) {
    (*engine)->SetOwnTrustState(RunCrossSigningSteps(
        **engine, HomeserverCaller(client.Homeserver(), token), cfg, store, *key, logger));
  }
  logger.Info("e2ee ready");
  return engine;
}

}  // namespace shell::crypto
