// The account side of encryption trust: fetching the cross-signing private keys from
// secret storage with the recovery key, signing the agent's own device with the
// self-signing key, and the trust state of that device as others will see it.
//
// The steps talk to the homeserver through a JSON call and keep the fetched keys in a
// SeedStore; the seams below let each step be replaced in tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/crypto/cross_signing.h"
#include "shell/crypto/seed_store.h"

namespace shell::crypto {

// One authenticated client-server request with an optional JSON body; a non-2xx answer is
// an error (404 with kind NotFound).
using JsonCall = std::function<core::Result<nlohmann::json>(
    const core::Context& ctx, const std::string& method, const std::string& path,
    const nlohmann::json* body)>;

// The own device as the local engine knows it (public keys only).
struct DeviceIdentity {
  std::string userId;
  std::string deviceId;
  std::string ed25519;
  std::string curve25519;
};

// The account's published cross-signing keys (null members when absent).
struct CrossSigningPublicKeys {
  nlohmann::json master;
  nlohmann::json selfSigning;
  nlohmann::json userSigning;
};

// Checks a recovery key against a secret-storage key description.
class SsssKeyVerifier {
 public:
  virtual ~SsssKeyVerifier() = default;
  // The 32-byte storage key; fails when the text is not a recovery key or its MAC differs.
  virtual core::Result<std::string> VerifyRecoveryKey(const std::string& keyId,
                                                      const std::string& recoveryKey) = 0;
};

class SsssKeyFetcher {
 public:
  virtual ~SsssKeyFetcher() = default;
  virtual core::Result<std::pair<std::string, std::shared_ptr<SsssKeyVerifier>>>
  GetDefaultKeyData(const core::Context& ctx) = 0;
  // Decrypts the three cross-signing secrets with the storage key into the seed store.
  virtual core::Status FetchCrossSigningKeysFromSSSS(const core::Context& ctx,
                                                     const std::string& key) = 0;
};

// What the diagnostics ask about.
class DiagMachine {
 public:
  virtual ~DiagMachine() = default;
  // Fails when no cross-signing private key is held.
  virtual core::Result<CrossSigningSeeds> ExportCrossSigningKeys() = 0;
  // nullopt when the account has no cross-signing keys on the server.
  virtual core::Result<std::optional<CrossSigningPublicKeys>> GetOwnCrossSigningPublicKeys(
      const core::Context& ctx) = 0;
  virtual core::Result<bool> IsDeviceTrusted(const core::Context& ctx,
                                             const DeviceIdentity& device) = 0;
  virtual std::optional<DeviceIdentity> OwnIdentity() = 0;
  virtual core::Result<TrustState> ResolveTrustContext(const core::Context& ctx,
                                                       const DeviceIdentity& device) = 0;
};

// Secret storage of one account over its account data.
class AccountSsss final : public SsssKeyFetcher {
 public:
  AccountSsss(JsonCall api, std::string userId, std::shared_ptr<SeedStore> seeds);
  core::Result<std::pair<std::string, std::shared_ptr<SsssKeyVerifier>>> GetDefaultKeyData(
      const core::Context& ctx) override;
  core::Status FetchCrossSigningKeysFromSSSS(const core::Context& ctx,
                                             const std::string& key) override;
  // The three decrypted seeds (for the verify program, which keeps no store).
  core::Result<CrossSigningSeeds> DecryptSeeds(const core::Context& ctx, const std::string& key);

 private:
  JsonCall api_;
  std::string userId_;
  std::shared_ptr<SeedStore> seeds_;
  std::string keyId_;  // of the last GetDefaultKeyData
};

// The cross-signing steps of one agent's client. Thread-compatible: used during start-up.
class CrossSigning final : public DiagMachine {
 public:
  // identity: the local engine's view of the own device; may return nullopt.
  CrossSigning(JsonCall api, std::string userId, std::string deviceId,
               std::shared_ptr<SeedStore> seeds,
               std::function<std::optional<DeviceIdentity>()> identity);

  // Reads the default secret-storage key, checks the recovery key against it and stores
  // the decrypted cross-signing seeds. fetcher replaces the account-data one in tests.
  core::Status FetchCrossSigningKeys(const core::Context& ctx, const std::string& recoveryKey,
                                     SsssKeyFetcher* fetcher = nullptr);
  // Signs the own device's published keys with the self-signing key and uploads the
  // signature.
  core::Status SignOwnDevice(const core::Context& ctx);

  core::Result<CrossSigningSeeds> ExportCrossSigningKeys() override;
  core::Result<std::optional<CrossSigningPublicKeys>> GetOwnCrossSigningPublicKeys(
      const core::Context& ctx) override;
  core::Result<bool> IsDeviceTrusted(const core::Context& ctx,
                                     const DeviceIdentity& device) override;
  std::optional<DeviceIdentity> OwnIdentity() override;
  core::Result<TrustState> ResolveTrustContext(const core::Context& ctx,
                                               const DeviceIdentity& device) override;

  const std::string& UserID() const { return userId_; }
  const std::string& DeviceID() const { return deviceId_; }

 private:
  JsonCall api_;
  std::string userId_;
  std::string deviceId_;
  std::shared_ptr<SeedStore> seeds_;
  std::function<std::optional<DeviceIdentity>()> identity_;
};

// Both fail with "crypto not initialized" when cs is null (encryption was never set up).
core::Status FetchCrossSigningKeys(const core::Context& ctx, CrossSigning* cs,
                                   const std::string& recoveryKey);
core::Status SignOwnDevice(const core::Context& ctx, CrossSigning* cs);

// The start-up diagnostics of the own device's trust, to `log` (the process-wide logger
// in production). Never fails.
void LogDiagnostics(const core::Context& ctx, DiagMachine& machine, const core::Logger& log);

// --- keys/query and signature upload, shared with the verify program
// {"device_keys": {user: [device?]}} for one user; the answer's parts for that user.
struct OwnKeys {
  nlohmann::json devices = nlohmann::json::object();  // {device id: device keys}
  CrossSigningPublicKeys crossSigning;
};
core::Result<OwnKeys> QueryUserKeys(const core::Context& ctx, const JsonCall& api,
                                    const std::string& userId);
// Signs the device's keys with the self-signing seed and posts keys/signatures/upload;
// a failure the server reports for the device is an error.
core::Status UploadDeviceSignature(const core::Context& ctx, const JsonCall& api,
                                   const std::string& userId, nlohmann::json deviceKeys,
                                   const SigningKey& selfSigning);
// "abcdefgh..." for texts longer than 8 characters.
std::string ShortKey(const std::string& key);

}  // namespace shell::crypto
