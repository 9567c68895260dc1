// The end-to-end encryption engine of one agent: its Olm account and device keys, Olm
// sessions with other devices, Megolm sessions of rooms, and what it knows of other users'
// devices, all kept in the crypto store. It is the Matrix client's crypto hook (decrypts
// m.room.encrypted events, encrypts what is sent to encrypted rooms, takes the to-device
// messages and key counts of every sync) and its sync-position store.
//
// Bad input (malformed events, wrong MACs, unknown sessions, replayed indexes, garbled
// to-device messages, badly signed keys) is logged with the event id and dropped; no key
// material is ever logged. One lock serialises everything the engine does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/crypto/olm_objects.h"
#include "shell/crypto/store.h"
#include "shell/matrix/crypto.h"
#include "shell/matrix/sync_store.h"

namespace shell::crypto {

// One authenticated client-server request with an optional JSON body; a non-2xx answer is
// an error naming the Matrix error code (kind NotFound for 404).
using ApiCaller = std::function<core::Result<nlohmann::json>(
    const core::Context& ctx, const std::string& method, const std::string& path,
    const nlohmann::json* body)>;

struct EngineOptions {
  std::string userId;
  std::string deviceId;
  core::Logger logger;
  // Milliseconds since the epoch; replaceable so tests can move time.
  std::function<int64_t()> now;
};

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

class Engine final : public matrix::CryptoEngine, public matrix::SyncStore {
 public:
  // Opens the store; makes no request. Init loads or creates the account.
  static core::Result<std::shared_ptr<Engine>> Open(const std::string& storeFile,
                                                    std::string storeKey, EngineOptions opts,
                                                    ApiCaller api);
  ~Engine() override;

  // Labels the account in the store with the agent's id.
  core::Status SetAccountID(const std::string& agentId);
  // Loads the account (or creates one), checks it against the keys the homeserver holds for
  // this device and publishes the device and one-time keys. Fails with a text containing
  // "not marked as shared" when the store belongs to another device or the homeserver holds
  // other keys for this device than an account the store says it published. A refused key
  // upload is logged and retried on later syncs; it does not fail Init.
  core::Status Init(const core::Context& ctx);
  core::Status Close();

  // --- identity, for cross-signing and diagnostics
  const std::string& UserID() const { return opts_.userId; }
  const std::string& DeviceID() const { return opts_.deviceId; }
  IdentityKeys Identity() const;
  // The device's signed device keys as uploaded.
  nlohmann::json DeviceKeys() const;
  // The ed25519 signature (unpadded base64) of the object's canonical JSON without
  // "signatures" and "unsigned", made with the device key.
  core::Result<std::string> SignJSON(const nlohmann::json& object) const;
  // Whether the keys were accepted by the homeserver.
  bool KeysPublished() const;
  // The own device's trust as resolved after the start's cross-signing steps (a trust state
  // name such as "cross-signed-tofu"; empty when it could not be resolved). For health
  // reports; it is not re-read while the agent runs.
  void SetOwnTrustState(std::string state);
  std::string OwnTrustState() const;

  // --- what is known of other users (keys/query), fetched when outdated or when refresh
  // {device id: device keys} with only devices whose self-signature is valid.
  core::Result<nlohmann::json> UserDevices(const core::Context& ctx, const std::string& userId,
                                           bool refresh = false);
  // {"master": ..., "self_signing": ..., "user_signing": ...} as the homeserver returned
  // them (members absent when it has none).
  core::Result<nlohmann::json> CrossSigningKeys(const core::Context& ctx,
                                                const std::string& userId, bool refresh = false);

  // --- the client's crypto hook
  void ProcessSync(const core::Context& ctx, const matrix::SyncCryptoData& data) override;
  void ObserveStateEvent(const core::Context& ctx, const matrix::Event& ev) override;
  core::Result<matrix::Event> Decrypt(const core::Context& ctx,
                                      const matrix::Event& encrypted) override;
  core::Result<bool> IsRoomEncrypted(const core::Context& ctx, const std::string& roomId) override;
  core::Status Encrypt(const core::Context& ctx, const std::string& roomId,
                       std::string& eventType, nlohmann::json& content) override;

  // --- the client's sync-position store
  core::Result<std::string> LoadPosition() override;
  core::Status SavePosition(const std::string& nextBatch) override;

  // For tests and benchmarks: a to-device event handled as if a sync had delivered it.
  core::Status HandleToDevice(const core::Context& ctx, const matrix::Event& ev);

 private:
  mutable std::mutex trustMu_;  // apart from mu_: health reads never wait for a sync
  std::string ownTrustState_;
  Engine(std::unique_ptr<CryptoStore> store, EngineOptions opts, ApiCaller api);

  // Everything below expects mu_ held.
  int64_t now() const;
  core::Status saveAccount();
  core::Result<nlohmann::json> signedDeviceKeys() const;
  core::Status uploadDeviceKeys(const core::Context& ctx);
  core::Status topUpOneTimeKeys(const core::Context& ctx, int64_t serverCount);
  core::Status uploadFallbackKey(const core::Context& ctx);
  core::Status queryKeys(const core::Context& ctx, const std::vector<std::string>& users);
  core::Result<nlohmann::json> devicesOf(const core::Context& ctx, const std::string& userId,
                                         bool refresh);
  core::Result<nlohmann::json> crossSigningOf(const core::Context& ctx, const std::string& userId,
                                              bool refresh);
  // On success txn holds the transaction with the session's new state (and the account
  // without the one-time key a new session used); the caller adds what the message carried
  // and commits it.
  core::Result<nlohmann::json> decryptOlm(const core::Context& ctx, const matrix::Event& ev,
                                          std::optional<core::Transaction>& txn);
  core::Status handleRoomKey(const core::Context& ctx, const matrix::Event& ev,
                             const nlohmann::json& payload, const std::string& senderKey);
  core::Status handleForwardedRoomKey(const core::Context& ctx, const matrix::Event& ev,
                                      const nlohmann::json& payload, const std::string& senderKey);
  bool isOwnVerifiedDevice(const core::Context& ctx, const std::string& curveKey);
  void unwedge(const core::Context& ctx, const std::string& userId, const std::string& curveKey);
  // New Olm sessions (by the device's identity key) with those of the devices given as
  // (user, device id, device keys) that have none in the store, from claimed one-time keys;
  // not stored yet. Devices left without a session are logged.
  core::Result<std::vector<std::pair<std::string, OlmSessionObj>>> claimOlmSessions(
      const core::Context& ctx,
      const std::vector<std::tuple<std::string, std::string, nlohmann::json>>& devices);
  core::Result<nlohmann::json> olmEncrypt(const std::string& userId, const nlohmann::json& device,
                                          const std::string& type, const nlohmann::json& content);
  core::Status sendToDevice(const core::Context& ctx, const std::string& type,
                            const nlohmann::json& messages);
  core::Result<std::optional<nlohmann::json>> roomEncryption(const core::Context& ctx,
                                                             const std::string& roomId);
  std::string nextTxnID();

  const EngineOptions opts_;
  const ApiCaller api_;
  mutable std::mutex mu_;
  std::unique_ptr<CryptoStore> store_;
  std::optional<OlmAccountObj> account_;
  IdentityKeys identity_;
  bool published_ = false;
  int64_t lastFallbackUploadMs_ = 0;
  bool fallbackUnconfirmed_ = false;
  uint64_t txnCounter_ = 0;
  std::string txnPrefix_;
  // When each device (by identity key) was last sent a fresh session after a message that
  // could not be decrypted.
  std::map<std::string, int64_t> unwedgedAt_;
  // Rooms found unencrypted by asking the homeserver (a state event makes them encrypted).
  std::set<std::string> plainRooms_;
};

}  // namespace shell::crypto
