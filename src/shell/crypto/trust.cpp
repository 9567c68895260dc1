/*
 * Loads an account's cross-signing keys from secret storage, signs the own device with them and
 * judges how far a device can be trusted. Server access goes through the JsonCall handed in, and
 * private seeds are kept in the shared SeedStore. FetchCrossSigningKeys checks the recovery key,
 * decrypts the seeds through AccountSsss and saves them. SignOwnDevice needs the self-signing seed
 * from that store, so the fetch has to come first unless the seeds are already there. Trust
 * questions query the published keys afresh and combine them with the stored master seed.
 * LogDiagnostics reports the outcome without changing anything itself.
 */
#include "shell/crypto/trust.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/http.h"
#include "shell/crypto/canonical_json.h"
#include "shell/crypto/encoding.h"
#include "shell/crypto/recovery_key.h"
#include "shell/crypto/ssss.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

constexpr const char* kClientAPI = "/_matrix/client/v3";

// Both parts are URL-encoded because a user id contains characters such as "@" and ":", and
// neither value may add path segments of its own.
std::string accountDataPath(const std::string& userId, const std::string& type) {
  return fmt::format("{}/user/{}/account_data/{}", kClientAPI, core::URLEncode(userId),
                     core::URLEncode(type));
}

// Ties a recovery key to one key description fetched from the account. It keeps its own copies of
// the id and the description, so it stays usable after the AccountSsss that made it is gone.
class DescriptionVerifier final : public SsssKeyVerifier {
 public:
  DescriptionVerifier(std::string keyId, json description)
      : keyId_(std::move(keyId)), description_(std::move(description)) {}

  core::Result<std::string> VerifyRecoveryKey(const std::string& keyId,
                                              const std::string& recoveryKey) override {
    // The description can vouch only for the key it was written for, so another id is refused
    // before the recovery key is even decoded.
    if (keyId != keyId_) {
      return core::Fail("secret storage key " + keyId + " is not the default key",
                        core::ErrorKind::InvalidArgument);
    }
    auto key = DecodeRecoveryKey(recoveryKey);
    if (!key) return core::Fail(key.error());
    // A well-formed recovery key may still belong to another storage key; the MAC in the
    // description settles that. The decoded key is wiped on failure, and on success the caller
    // receives it and has to wipe it.
    if (auto st = CheckKeyDescription(*key, description_); !st) {
      OPENSSL_cleanse(key->data(), key->size());
      return core::Fail(st.error());
    }
    return key;
  }

 private:
  std::string keyId_;
  json description_;
};

// Pairs the account-data type of a secret with the seed field it fills, so that one loop in
// DecryptSeeds can handle them all. A new secret needs an entry here and a field in
// CrossSigningSeeds.
struct SecretSlot {
  const char* name;
  std::string CrossSigningSeeds::*member;
};
constexpr SecretSlot kSecrets[] = {
    {kMasterSecret, &CrossSigningSeeds::master},
    {kSelfSigningSecret, &CrossSigningSeeds::selfSigning},
    {kUserSigningSecret, &CrossSigningSeeds::userSigning},
};

// Reads doc[part][userId] and gives JSON null when either level is missing or the part is not an
// object. With part "master_keys" and {"master_keys": {"@a:x": K}} the result is K for "@a:x" and
// null for "@b:x". The value found is not checked, so callers test its type.
json memberOr(const json& doc, const char* part, const std::string& userId) {
  auto p = doc.find(part);
  if (p == doc.end() || !p->is_object()) return nullptr;
  auto u = p->find(userId);
  return u == p->end() ? json() : *u;
}

}  // namespace

std::string ShortKey(const std::string& key) {
  // For log lines: "ABCDEFGHIJ" becomes "ABCDEFGH...", while a text of eight characters or fewer
  // is returned whole.
  return key.size() > 8 ? key.substr(0, 8) + "..." : key;
}

// ---- secret storage

AccountSsss::AccountSsss(JsonCall api, std::string userId, std::shared_ptr<SeedStore> seeds)
    : api_(std::move(api)), userId_(std::move(userId)), seeds_(std::move(seeds)) {}

core::Result<std::pair<std::string, std::shared_ptr<SsssKeyVerifier>>>
AccountSsss::GetDefaultKeyData(const core::Context& ctx) {
  // The lookup takes two requests: the default-key entry names a key id, and that id gives the
  // type under which the description is stored. A missing entry is reported as NotFound with a
  // message for the step, and other errors pass through unchanged.
  auto def = api_(ctx, "GET", accountDataPath(userId_, kDefaultKeyType), nullptr);
  if (!def) {
    if (def.error().Is(core::ErrorKind::NotFound)) {
      return core::Fail("the account has no default secret storage key", core::ErrorKind::NotFound);
    }
    return core::Fail(def.error());
  }
  auto key = def->find("key");
  if (key == def->end() || !key->is_string() || key->get<std::string>().empty()) {
    return core::Fail("m.secret_storage.default_key names no key", core::ErrorKind::InvalidArgument);
  }
  std::string keyId = *key;
  auto desc = api_(ctx, "GET", accountDataPath(userId_, KeyDescriptionType(keyId)), nullptr);
  if (!desc) {
    if (desc.error().Is(core::ErrorKind::NotFound)) {
      return core::Fail("secret storage key " + keyId + " has no description",
                        core::ErrorKind::NotFound);
    }
    return core::Fail(desc.error());
  }
  // Remembered for DecryptSeeds, and set only once the description has arrived, so a failed lookup
  // does not leave an id without a description behind.
  keyId_ = keyId;
  return std::make_pair(keyId, std::shared_ptr<SsssKeyVerifier>(
                                   std::make_shared<DescriptionVerifier>(keyId, *desc)));
}

core::Result<CrossSigningSeeds> AccountSsss::DecryptSeeds(const core::Context& ctx,
                                                          const std::string& key) {
  // Secrets are encrypted per key id, so the id is needed to pick the right entry. After
  // GetDefaultKeyData it is already known; otherwise it is looked up here and the verifier is
  // dropped, which leaves the MAC of each secret to reject a wrong key.
  if (keyId_.empty()) {
    auto def = GetDefaultKeyData(ctx);
    if (!def) return core::Fail(def.error());
  }
  CrossSigningSeeds seeds;
  // All secrets in the table are required: the first one that is missing or cannot be decrypted
  // ends the call with an error, and the seeds read before it are not returned.
  for (const auto& slot : kSecrets) {
    auto content = api_(ctx, "GET", accountDataPath(userId_, slot.name), nullptr);
    if (!content) {
      if (content.error().Is(core::ErrorKind::NotFound)) {
        return core::Fail(std::string(slot.name) + " is not in secret storage",
                          core::ErrorKind::NotFound);
      }
      return core::Fail(content.error());
    }
    auto plain = DecryptSecret(key, keyId_, slot.name, *content);
    if (!plain) return core::Fail(plain.error());
    // The secret is the seed in unpadded base64.
    auto seed = DecodeBase64(*plain);
    // Wiped before the result of the decoding is looked at, so the plaintext is cleared on the
    // failing path as well.
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!seed || seed->size() != kSeedBytes) {
      return core::Fail(std::string(slot.name) + " does not hold a 32-byte key",
                        core::ErrorKind::InvalidArgument);
    }
    seeds.*slot.member = std::move(*seed);
  }
  return seeds;
}

core::Status AccountSsss::FetchCrossSigningKeysFromSSSS(const core::Context& ctx,
                                                        const std::string& key) {
  // Save is reached only with a full set of seeds, so an incomplete fetch leaves the stored ones
  // as they were.
  auto seeds = DecryptSeeds(ctx, key);
  if (!seeds) return core::Fail(seeds.error());
  return seeds_->Save(*seeds);
}

// ---- keys/query, signature upload

core::Result<OwnKeys> QueryUserKeys(const core::Context& ctx, const JsonCall& api,
                                    const std::string& userId) {
  // The body is {"device_keys": {userId: []}}; in the Matrix API an empty device list asks for all
  // devices of the user.
  json body = {{"device_keys", {{userId, json::array()}}}};
  auto r = api(ctx, "POST", std::string(kClientAPI) + "/keys/query", &body);
  if (!r) return core::Fail(r.error());
  OwnKeys out;
  json devices = memberOr(*r, "device_keys", userId);
  // SignOwnDevice compares this message text to recognise the case, so the two strings must be
  // changed together.
  if (devices.is_null()) return core::Fail("own user not found in fetched keys", core::ErrorKind::NotFound);
  if (devices.is_object()) out.devices = devices;
  // Cross-signing keys are optional: an account without them gets null members here, not an error.
  out.crossSigning.master = memberOr(*r, "master_keys", userId);
  out.crossSigning.selfSigning = memberOr(*r, "self_signing_keys", userId);
  out.crossSigning.userSigning = memberOr(*r, "user_signing_keys", userId);
  return out;
}

core::Status UploadDeviceSignature(const core::Context& ctx, const JsonCall& api,
                                   const std::string& userId, json deviceKeys,
                                   const SigningKey& selfSigning) {
  // Matrix signatures do not cover "unsigned", which the server may fill in, so it is left out of
  // the upload. deviceKeys is taken by value because this and the signing below change it, and the
  // caller's copy must stay untouched.
  deviceKeys.erase("unsigned");
  std::string deviceId = deviceKeys.value("device_id", "");
  if (auto st = SignJSON(deviceKeys, selfSigning, userId, selfSigning.publicKey); !st) return st;
  // The shape is {userId: {deviceId: signed keys}}.
  json body = {{userId, {{deviceId, deviceKeys}}}};
  auto r = api(ctx, "POST", std::string(kClientAPI) + "/keys/signatures/upload", &body);
  if (!r) return core::Fail(r.error());
  // The server can answer the request successfully and still reject single signatures, listing
  // them under "failures". Without this check a refused signature would pass for an uploaded one.
  auto failures = r->find("failures");
  if (failures != r->end() && failures->is_object() && !failures->empty()) {
    return core::Fail("signature upload refused: " + failures->dump());
  }
  return core::Ok();
}

// ---- the agent's steps

CrossSigning::CrossSigning(JsonCall api, std::string userId, std::string deviceId,
                           std::shared_ptr<SeedStore> seeds,
                           std::function<std::optional<DeviceIdentity>()> identity)
    : api_(std::move(api)),
      userId_(std::move(userId)),
      deviceId_(std::move(deviceId)),
      seeds_(std::move(seeds)),
      identity_(std::move(identity)) {}

core::Status CrossSigning::FetchCrossSigningKeys(const core::Context& ctx,
                                                 const std::string& recoveryKey,
                                                 SsssKeyFetcher* fetcher) {
  AccountSsss own(api_, userId_, seeds_);
  // A fetcher passed in replaces the account's own secret storage; otherwise the local object is
  // used, which lives just for this call.
  SsssKeyFetcher& f = fetcher ? *fetcher : own;
  auto def = f.GetDefaultKeyData(ctx);
  if (!def) return core::Wrap("get SSSS default key", def.error());
  // The recovery key is proven against the description before any secret is requested, so a
  // mistyped key is reported as such and not as a failure to decrypt. GetDefaultKeyData had to
  // come first, as it supplies both the id and the verifier.
  auto key = def->second->VerifyRecoveryKey(def->first, recoveryKey);
  if (!key) return core::Wrap("verify recovery key", key.error());
  auto st = f.FetchCrossSigningKeysFromSSSS(ctx, *key);
  // Wiped before the status is tested, so the storage key is cleared whether or not the fetch
  // worked.
  OPENSSL_cleanse(key->data(), key->size());
  if (!st) return core::Wrap("fetch cross-signing keys from SSSS", st.error());
  return core::Ok();
}

core::Status CrossSigning::SignOwnDevice(const core::Context& ctx) {
  auto keys = QueryUserKeys(ctx, api_, userId_);
  if (!keys) {
    // This message already says what is wrong and is passed on without the prefix that other query
    // errors get.
    if (keys.error().Message() == "own user not found in fetched keys") return core::Fail(keys.error());
    return core::Wrap("fetch own device keys", keys.error());
  }
  auto dev = keys->devices.find(deviceId_);
  if (dev == keys->devices.end() || !dev->is_object()) {
    return core::Fail(fmt::format("own device {} not found in fetched keys", deviceId_),
                      core::ErrorKind::NotFound);
  }
  auto seeds = seeds_->Load();
  if (!seeds) return core::Fail(seeds.error());
  // Loading can succeed without this seed being present, so its absence is tested separately. Of
  // the seeds, only the self-signing one is needed to sign a device.
  if (seeds->selfSigning.empty()) {
    return core::Fail("no self-signing key in the crypto store", core::ErrorKind::NotFound);
  }
  auto ssk = SigningKey::FromSeed(seeds->selfSigning);
  if (!ssk) return core::Fail(ssk.error());
  // The key must be the one the account publishes, or the signature helps nobody.
  std::string published =
      CrossSigningPublicKey(keys->crossSigning.selfSigning, userId_, "self_signing");
  if (!ConstantTimeEqual(published, ssk->publicKey)) {
    return core::Fail("the self-signing key in the crypto store is not the account's published one");
  }
  // Sign only what this device itself signed: the keys as the server holds them must be
  // the local engine's.
  if (auto me = OwnIdentity(); me && !me->ed25519.empty()) {
    auto ed = dev->find("keys");
    // For device "ABC" the entry is "ed25519:ABC" inside "keys". A missing entry gives empty text,
    // which cannot match the local key, known to be non-empty at this point, so the device is not
    // signed.
    std::string pub = ed != dev->end() && ed->is_object()
                          ? ed->value("ed25519:" + deviceId_, std::string())
                          : std::string();
    if (!ConstantTimeEqual(pub, me->ed25519)) {
      return core::Fail(fmt::format("own device {} is published with other keys", deviceId_));
    }
  }
  return UploadDeviceSignature(ctx, api_, userId_, *dev, *ssk);
}

core::Result<CrossSigningSeeds> CrossSigning::ExportCrossSigningKeys() {
  auto seeds = seeds_->Load();
  if (!seeds) return core::Fail(seeds.error());
  // Turns a readable store without seeds into NotFound, so success means there is something to
  // export. A caller still has to test the individual seeds, as LogDiagnostics does.
  if (seeds->Empty()) return core::Fail("no cross-signing private keys loaded", core::ErrorKind::NotFound);
  return seeds;
}

core::Result<std::optional<CrossSigningPublicKeys>> CrossSigning::GetOwnCrossSigningPublicKeys(
    const core::Context& ctx) {
  auto keys = QueryUserKeys(ctx, api_, userId_);
  if (!keys) return core::Fail(keys.error());
  // The master key decides: without it the result is nullopt, even if the reply held other
  // cross-signing keys. An error is returned only when the query itself fails.
  if (keys->crossSigning.master.is_null()) return std::optional<CrossSigningPublicKeys>();
  return std::optional<CrossSigningPublicKeys>(keys->crossSigning);
}

std::optional<DeviceIdentity> CrossSigning::OwnIdentity() {
  // identity_ may be an empty std::function, and calling that would throw. The callback is asked
  // each time, so the answer follows the current state of its owner.
  return identity_ ? identity_() : std::nullopt;
}

core::Result<TrustState> CrossSigning::ResolveTrustContext(const core::Context& ctx,
                                                           const DeviceIdentity& device) {
  auto keys = QueryUserKeys(ctx, api_, device.userId);
  if (!keys) return core::Fail(keys.error());
  auto dev = keys->devices.find(device.deviceId);
  // A device the server does not list is a valid answer, not an error; only a failed query fails
  // this method.
  if (dev == keys->devices.end()) return TrustState::UnknownDevice;
  // The master key is trusted, not merely taken on first use, when we hold its private
  // half and it is the published one.
  bool masterTrusted = false;
  // A failed load or an absent master seed just leaves masterTrusted false, so trust can still be
  // worked out from the published keys. The stored public half is compared with the master key of
  // device.userId, so holding our own seed does not vouch for a user who publishes a different
  // one.
  if (auto seeds = seeds_->Load(); seeds && !seeds->master.empty()) {
    auto mk = SigningKey::FromSeed(seeds->master);
    masterTrusted = mk && ConstantTimeEqual(mk->publicKey,
                                             CrossSigningPublicKey(keys->crossSigning.master,
                                                                   device.userId, "master"));
  }
  return ResolveDeviceTrust(device.userId, *dev, keys->crossSigning.master,
                            keys->crossSigning.selfSigning, masterTrusted);
}

core::Result<bool> CrossSigning::IsDeviceTrusted(const core::Context& ctx,
                                                 const DeviceIdentity& device) {
  auto s = ResolveTrustContext(ctx, device);
  if (!s) return core::Fail(s.error());
  // Relies on the order of the TrustState values: CrossSignedTOFU and whatever ranks above it
  // count as trusted. LogDiagnostics uses the same threshold, so change both together.
  return *s >= TrustState::CrossSignedTOFU;
}

core::Status FetchCrossSigningKeys(const core::Context& ctx, CrossSigning* cs,
                                   const std::string& recoveryKey) {
  // A null pointer becomes an ordinary error, so callers can pass on what they have without
  // testing it first.
  if (!cs) return core::Fail("crypto not initialized");
  return cs->FetchCrossSigningKeys(ctx, recoveryKey);
}

core::Status SignOwnDevice(const core::Context& ctx, CrossSigning* cs) {
  if (!cs) return core::Fail("crypto not initialized");
  return cs->SignOwnDevice(ctx);
}

// ---- diagnostics

void LogDiagnostics(const core::Context& ctx, DiagMachine& machine, const core::Logger& log) {
  // The three parts below are independent: a failure in one is logged and the next still runs. A
  // failed query and an account without published keys end in the same warning.
  auto pub = machine.GetOwnCrossSigningPublicKeys(ctx);
  if (pub && *pub) {
    // Shortens the first value under "keys", since a cross-signing key object carries a single key
    // there. Anything of another shape gives empty text, so a malformed reply cannot throw while
    // logging.
    auto keyOf = [](const json& k) {
      if (!k.is_object() || !k.contains("keys") || !k["keys"].is_object() || k["keys"].empty()) {
        return std::string();
      }
      auto v = k["keys"].begin().value();
      return v.is_string() ? ShortKey(v.get<std::string>()) : std::string();
    };
    log.Info("e2ee diagnostics: cross-signing public keys found",
             {{"master_key", keyOf((*pub)->master)},
              {"self_signing_key", keyOf((*pub)->selfSigning)},
              {"user_signing_key", keyOf((*pub)->userSigning)}});
  } else {
    log.Warn(
        "e2ee diagnostics: NO cross-signing public keys found — this is likely why messages "
        "show 'not verified by its owner'",
        {{"hint",
          "run cmd/verify (the verify program) with the homeserver, user name, password and "
          "token of this account to create cross-signing keys and sign this device"}});
  }

  auto me = machine.OwnIdentity();
  if (!me) {
    log.Warn("e2ee diagnostics: own device identity is nil — cannot check trust state");
  } else {
    auto state = machine.ResolveTrustContext(ctx, *me);
    if (!state) {
      log.Warn("e2ee diagnostics: failed to resolve device trust",
               {{"device_id", me->deviceId}, {"err", state.error().Message()}});
    } else {
      bool trusted = *state >= TrustState::CrossSignedTOFU;
      log.Info("e2ee diagnostics: own device trust state",
               {{"device_id", me->deviceId},
                {"trust_state", TrustStateName(*state)},
                {"is_trusted", trusted}});
      // The line above records the state in either case; this one adds a warning that names the
      // minimum, so the problem stands out in the log.
      if (*state < TrustState::CrossSignedTOFU) {
        log.Warn(
            "e2ee diagnostics: device is NOT cross-signed — recipients will see 'not verified "
            "by its owner'",
            {{"trust_state", TrustStateName(*state)}, {"required_minimum", "CrossSignedTOFU"}});
      }
    }
  }

  auto seeds = machine.ExportCrossSigningKeys();
  if (!seeds) {
    log.Warn("e2ee diagnostics: cross-signing private keys not available (not loaded in crypto store)");
    return;
  }
  // Only whether each seed is present is logged, as a boolean; the seeds themselves must never
  // reach the log.
  log.Info("e2ee diagnostics: cross-signing private keys in store",
           {{"master_seed", !seeds->master.empty()},
            {"self_signing_seed", !seeds->selfSigning.empty()},
            {"user_signing_seed", !seeds->userSigning.empty()}});
  // Reported on its own because the store can hold other seeds while lacking this one, and
  // SignOwnDevice fails without it.
  if (seeds->selfSigning.empty()) {
    log.Warn("e2ee diagnostics: self-signing private key NOT in store — the bot cannot sign its own device",
             {{"hint", "run cmd/verify with the SAME crypto store path the agent uses"}});
  }
}

}  // namespace shell::crypto
