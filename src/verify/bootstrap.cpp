/*
 * Gives an account cross-signing keys if it publishes no master key, then signs one device with
 * the self-signing key. Bootstrap picks between two branches: createKeys generates a fresh set, or
 * an existing set is decrypted from secret storage with the recovery key. Both branches end with
 * the same seeds, so the checks and the device signing after them are shared. The account's keys
 * are queried again after the branch and after the signing, so that decisions and the reported
 * trust rest on what the server publishes at that moment.
 */
#include "verify/bootstrap.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/http.h"
#include "shell/crypto/canonical_json.h"
#include "shell/crypto/encoding.h"
#include "shell/crypto/recovery_key.h"
#include "shell/crypto/ssss.h"
#include "shell/crypto/trust.h"

namespace verify {

using json = nlohmann::json;
using namespace shell::crypto;

namespace {

constexpr const char* kClientAPI = "/_matrix/client/v3";

// Both variable parts are URL-encoded because user ids hold characters such as '@' and ':' and
// each part must stay one path segment.
std::string accountDataPath(const std::string& userId, const std::string& type) {
  return fmt::format("{}/user/{}/account_data/{}", kClientAPI, core::URLEncode(userId),
                     core::URLEncode(type));
}

// Unpadded base64 key id of the kind other clients make.
std::string newKeyId() {
  // 24 random bytes make exactly 32 base64 characters (24 / 3 * 4), so there is no padding to
  // strip.
  std::string id = EncodeBase64(RandomSecretBytes(24));
  // The id becomes part of an account data type, so the two base64 characters that are not letters
  // or digits are replaced; "a+b/" turns into "aAbA".
  for (char& c : id) {
    if (c == '+' || c == '/') c = 'A';
  }
  return id.substr(0, 32);
}

// keys/device_signing/upload, answering the server's password challenge when it sets one.
core::Status uploadSigningKeys(const core::Context& ctx, Session& session, json body,
                               const BootstrapOptions& opts) {
  // The first attempt carries no auth object. A server that asks for none answers 200, and the
  // password is not needed.
  const std::string path = std::string(kClientAPI) + "/keys/device_signing/upload";
  auto first = session.Call(ctx, "POST", path, &body);
  if (!first) return core::Fail(first.error());
  if (first->status == 200) return core::Ok();
  // Only a 401 that lists flows is a challenge to answer. Any other status, or a 401 without
  // flows, ends here with the server's errcode.
  if (first->status != 401 || !first->body.contains("flows")) {
    return core::Fail(fmt::format("upload cross-signing keys: HTTP {} {}", first->status,
                                  first->body.value("errcode", "")));
  }
  // A flow counts only when its stages are exactly the password stage. One that lists a further
  // stage after m.login.password does not match, because the single retry below answers just one
  // stage.
  bool passwordFlow = false;
  for (const auto& flow : first->body["flows"]) {
    auto stages = flow.find("stages");
    if (stages != flow.end() && *stages == json::array({"m.login.password"})) passwordFlow = true;
  }
  if (!passwordFlow) return core::Fail("upload cross-signing keys: the server offers no password login");
  if (opts.password.empty()) {
    return core::Fail(
        "upload cross-signing keys: the server asks for the account password; give it with "
        "--password-env");
  }
  // The retry sends the same keys plus the auth object. The session value from the first answer
  // ties it to that challenge; body is a by-value copy, so the password does not reach the
  // caller's JSON.
  body["auth"] = {{"type", "m.login.password"},
                  {"identifier", {{"type", "m.id.user"}, {"user", opts.user}}},
                  {"password", opts.password},
                  {"session", first->body.value("session", "")}};
  auto second = session.Call(ctx, "POST", path, &body);
  if (!second) return core::Fail(second.error());
  // There is no third attempt: a refused password comes back as another non-200 answer and is
  // reported.
  if (second->status != 200) {
    return core::Fail(fmt::format("upload cross-signing keys: HTTP {} {} {}", second->status,
                                  second->body.value("errcode", ""),
                                  second->body.value("error", "")));
  }
  return core::Ok();
}

// Api() already turns non-2xx answers into errors, so a result here means the server accepted the
// content. The type in the error tells which of the several writes failed.
core::Status putAccountData(const core::Context& ctx, Session& session, const std::string& type,
                            const json& content) {
  auto r = session.Api()(ctx, "PUT", accountDataPath(session.UserID(), type), &content);
  if (!r) return core::Wrap("store " + type, r.error());
  return core::Ok();
}

// New master, self-signing and user-signing keys, stored under a new secret-storage key
// and then published.
core::Result<BootstrapResult> createKeys(const core::Context& ctx, Session& session,
                                         const BootstrapOptions& opts, CrossSigningSeeds& out) {
  // The order of the writes matters: key description, the three secrets, the default key pointer,
  // and the public keys last. A failure on the way leaves no published master key whose seed was
  // not stored, and a later run that still finds none published starts over with new keys.
  const std::string& user = session.UserID();
  SigningKey master = SigningKey::Generate();
  SigningKey selfSigning = SigningKey::Generate();
  SigningKey userSigning = SigningKey::Generate();

  std::string storageKey = RandomSecretBytes(32);
  std::string keyId = newKeyId();
  auto desc = NewKeyDescription(storageKey);
  if (!desc) return core::Fail(desc.error());
  (*desc)["name"] = "verify";
  if (auto st = putAccountData(ctx, session, KeyDescriptionType(keyId), *desc); !st) {
    return core::Fail(st.error());
  }
  const std::pair<const char*, const SigningKey*> secrets[] = {
      {kMasterSecret, &master}, {kSelfSigningSecret, &selfSigning}, {kUserSigningSecret, &userSigning}};
  for (const auto& [name, key] : secrets) {
    std::string seedText = EncodeBase64(key->seed);
    auto content = EncryptSecret(storageKey, keyId, name, seedText);
    // The readable copy of the seed is wiped before the result is checked, so a failed encryption
    // clears it too.
    OPENSSL_cleanse(seedText.data(), seedText.size());
    if (!content) return core::Fail(content.error());
    if (auto st = putAccountData(ctx, session, name, *content); !st) return core::Fail(st.error());
  }
  // The default pointer moves only after all three secrets are stored, so a client that follows it
  // finds them under this key.
  if (auto st = putAccountData(ctx, session, kDefaultKeyType, json{{"key", keyId}}); !st) {
    return core::Fail(st.error());
  }

  json masterJson = CrossSigningKeyJSON(user, "master", master.publicKey);
  json sskJson = CrossSigningKeyJSON(user, "self_signing", selfSigning.publicKey);
  json uskJson = CrossSigningKeyJSON(user, "user_signing", userSigning.publicKey);
  // The master key signs the self-signing and user-signing keys. Other clients follow these
  // signatures from the master key down to a device, so both must be in place before the upload.
  if (auto st = SignJSON(sskJson, master, user, master.publicKey); !st) return core::Fail(st.error());
  if (auto st = SignJSON(uskJson, master, user, master.publicKey); !st) return core::Fail(st.error());
  json body = {{"master_key", masterJson},
               {"self_signing_key", sskJson},
               {"user_signing_key", uskJson}};
  if (auto st = uploadSigningKeys(ctx, session, body, opts); !st) return core::Fail(st.error());

  BootstrapResult r;
  r.created = true;
  // The recovery key is an encoding of the storage key itself, so it has to be made before the
  // wipe on the next line.
  r.recoveryKey = EncodeRecoveryKey(storageKey);
  OPENSSL_cleanse(storageKey.data(), storageKey.size());
  // The seeds are handed out only once everything is stored and published; on failure the caller's
  // struct stays untouched.
  out.master = master.seed;
  out.selfSigning = selfSigning.seed;
  out.userSigning = userSigning.seed;
  return r;
}

}  // namespace

core::Result<BootstrapResult> Bootstrap(const core::Context& ctx, Session& session,
                                        const BootstrapOptions& opts) {
  const std::string& user = session.UserID();
  auto api = session.Api();
  auto keys = QueryUserKeys(ctx, api, user);
  if (!keys) return core::Wrap("fetch own keys", keys.error());

  // Whichever branch runs fills both; createKeys also sets created and the recovery key, which
  // keep their defaults when keys are reused.
  CrossSigningSeeds seeds;
  BootstrapResult result;
  // An empty string stands for no master key found for this user, and it alone selects the
  // creating branch.
  std::string published = CrossSigningPublicKey(keys->crossSigning.master, user, "master");
  if (published.empty()) {
    auto made = createKeys(ctx, session, opts, seeds);
    if (!made) return core::Wrap("create cross-signing keys", made.error());
    result = std::move(*made);
  } else {
    // Existing keys are not replaced when the recovery key is absent, since a new master key would
    // undo verifications other users made of the old one.
    if (opts.recoveryKey.empty()) {
      return core::Fail(fmt::format(
          "the account already has cross-signing keys: set {} to its recovery key",
          opts.recoveryKeyEnv));
    }
    AccountSsss ssss(api, user, std::make_shared<MemorySeedStore>());
    auto def = ssss.GetDefaultKeyData(ctx);
    if (!def) return core::Wrap("get SSSS default key", def.error());
    auto key = def->second->VerifyRecoveryKey(def->first, opts.recoveryKey);
    if (!key) return core::Wrap("verify recovery key", key.error());
    auto got = ssss.DecryptSeeds(ctx, *key);
    // Wiped before got is examined, so the failure path clears the key as well.
    OPENSSL_cleanse(key->data(), key->size());
    if (!got) return core::Wrap("fetch cross-signing keys from SSSS", got.error());
    seeds = std::move(*got);
    // The stored seed must produce the published public key. If the master key was replaced
    // without updating secret storage, signatures made from these seeds would not lead to the key
    // others see.
    auto mk = SigningKey::FromSeed(seeds.master);
    if (!mk || !ConstantTimeEqual(mk->publicKey, published)) {
      return core::Fail(
          "the master key in secret storage is not the account's published master key");
    }
  }

  auto master = SigningKey::FromSeed(seeds.master);
  auto selfSigning = SigningKey::FromSeed(seeds.selfSigning);
  if (!master || !selfSigning) return core::Fail("cross-signing keys are malformed");
  result.masterKey = master->publicKey;
  result.selfSigningKey = selfSigning->publicKey;

  // Re-read: the keys just uploaded, and the device as it is published now.
  keys = QueryUserKeys(ctx, api, user);
  if (!keys) return core::Wrap("fetch own keys", keys.error());
  // A matching master key does not prove that the self-signing key matches, as that one can be
  // replaced separately. After a creation this also confirms that the upload took effect.
  if (!ConstantTimeEqual(CrossSigningPublicKey(keys->crossSigning.selfSigning, user, "self_signing"),
                         selfSigning->publicKey)) {
    return core::Fail("the account publishes another self-signing key than secret storage holds");
  }
  auto dev = keys->devices.find(opts.deviceId);
  if (dev == keys->devices.end() || !dev->is_object()) {
    return core::Fail(fmt::format(
        "device {} has published no keys (start the agent with encryption enabled first)",
        opts.deviceId));
  }
  // Only a device that signed its own keys is signed: anything else is not that device.
  std::string ed = dev->contains("keys") && (*dev)["keys"].is_object()
                       ? (*dev)["keys"].value("ed25519:" + opts.deviceId, std::string())
                       : std::string();
  // The device's own key is looked up as "ed25519:" plus the device id, so "ABC" needs an entry
  // "ed25519:ABC". A missing entry leaves ed empty and is refused like a bad signature.
  if (ed.empty() || !HasValidSignature(*dev, user, opts.deviceId, ed)) {
    return core::Fail(fmt::format("device {} keys are not signed by the device itself", opts.deviceId));
  }
  if (auto st = UploadDeviceSignature(ctx, api, user, *dev, *selfSigning); !st) {
    return core::Wrap("sign device", st.error());
  }

  // Trust is worked out from the server's copy after the upload, not assumed from its success. If
  // the device is absent from this answer, deviceTrust keeps its default, Unverified, and the call
  // still succeeds.
  keys = QueryUserKeys(ctx, api, user);
  if (!keys) return core::Wrap("fetch own keys", keys.error());
  auto signedDev = keys->devices.find(opts.deviceId);
  if (signedDev != keys->devices.end()) {
    result.deviceTrust = ResolveDeviceTrust(user, *signedDev, keys->crossSigning.master,
                                            keys->crossSigning.selfSigning, true);
  }
  return result;
}

}  // namespace verify
