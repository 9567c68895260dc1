/*
 * Gives one Matrix device its end-to-end encryption, on top of a CryptoStore and a caller-supplied
 * API function. Open is followed by Init, which loads or creates the Olm account and publishes its
 * keys. ProcessSync then takes in room keys from to-device messages and keeps device lists and
 * one-time keys current. Decrypt uses the stored room keys, while Encrypt picks the room's Megolm
 * session, shares its key over Olm and encrypts the event. Public methods that use the store or
 * account take mu_, and the private helpers expect it held. Ratchet state is stored before the
 * message that used it leaves.
 */
#include "shell/crypto/engine.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/http.h"
#include "shell/crypto/encoding.h"
#include "shell/crypto/canonical_json.h"
#include "shell/crypto/cross_signing.h"
#include "shell/crypto/rotation.h"
#include "shell/crypto/ssss.h"

namespace shell::crypto {

using nlohmann::json;

namespace {

constexpr const char* kV3 = "/_matrix/client/v3";
// The same name is used in uploads, in claims and in the counts a sync reports, so the three must
// agree.
constexpr const char* kSignedCurve = "signed_curve25519";
// A device that keeps sending what we cannot decrypt gets a fresh session at most this often.
constexpr int64_t kUnwedgeIntervalMs = 60LL * 60 * 1000;
// One minute, or 60,000 ms: the shortest gap between fallback key uploads while the server has not
// reported one as unused.
constexpr int64_t kFallbackRetryMs = 60LL * 1000;

// Gives an empty string for a non-object, a missing member or a member that is not a string, so
// callers handle all of these with one empty() test.
std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result points into o, so it is valid only while o lives unchanged. A missing member and one
// that is not an object both give null.
const json* obj(const json& o, const std::string& key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

std::string enc(const std::string& s) { return core::URLEncode(s); }

// Checks the signature of `signedObj` by userId's key "ed25519:<keyName>" = publicKey.
core::Status verifySigned(const json& signedObj, const std::string& userId,
                          const std::string& keyName, const std::string& publicKey) {
  const json* sigs = obj(signedObj, "signatures");
  const json* mine = sigs ? obj(*sigs, userId) : nullptr;
  std::string sig = mine ? str(*mine, ("ed25519:" + keyName).c_str()) : "";
  // A missing signature is refused the same way as a bad one, with PermissionDenied.
  if (sig.empty()) return core::Fail("no signature by " + keyName, core::ErrorKind::PermissionDenied);
  auto text = SignableJSON(signedObj);
  if (!text) return core::Fail(text.error());
  if (!Ed25519SignatureValid(publicKey, *text, sig)) {
    return core::Fail("bad signature by " + keyName, core::ErrorKind::PermissionDenied);
  }
  return core::Ok();
}

// (curve25519, ed25519) of a device-keys object.
std::pair<std::string, std::string> deviceIdentity(const json& keys) {
  // The key names contain the device id: for device_id "ABC" the lookups are "curve25519:ABC" and
  // "ed25519:ABC". Missing parts come back as empty strings, and nothing is verified here.
  std::string dev = str(keys, "device_id");
  const json* k = obj(keys, "keys");
  if (!k) return {};
  return {str(*k, ("curve25519:" + dev).c_str()), str(*k, ("ed25519:" + dev).c_str())};
}

// The default clock when the options bring none. It is wall-clock time because the values are
// stored and compared again after a restart, for example a Megolm session's creation time.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Engine::Engine(std::unique_ptr<CryptoStore> store, EngineOptions opts, ApiCaller api)
    : opts_(std::move(opts)), api_(std::move(api)), store_(std::move(store)) {
  // Six random bytes give a 12-digit hexadecimal prefix. A homeserver treats a repeated
  // transaction id as a retransmission, so ids must not repeat those of an earlier engine for the
  // same device.
  txnPrefix_ = HexEncode(RandomSecretBytes(6));
}

// A destructor cannot report a failure; a caller that wants the result calls Close itself first,
// after which this call does nothing.
Engine::~Engine() { (void)Close(); }

// Opens the store but loads no account: until Init has run, methods that need the account fail.
// Both ids are required because Init compares them with the ones recorded in the store.
core::Result<std::shared_ptr<Engine>> Engine::Open(const std::string& storeFile,
                                                   std::string storeKey, EngineOptions opts,
                                                   ApiCaller api) {
  if (opts.userId.empty() || opts.deviceId.empty()) {
    return core::Fail("crypto engine needs the user id and the device id");
  }
  auto store = CryptoStore::Open(storeFile, std::move(storeKey));
  if (!store) return core::Fail(store.error());
  if (!opts.now) opts.now = systemNowMs;
  return std::shared_ptr<Engine>(new Engine(std::move(*store), std::move(opts), std::move(api)));
}

core::Status Engine::Close() {
  std::lock_guard lock(mu_);
  account_.reset();
  if (!store_) return core::Ok();
  auto st = store_->Close();
  // The store is dropped even when closing it failed, so a second Close returns Ok and later calls
  // see a null store_ and refuse.
  store_.reset();
  return st;
}

int64_t Engine::now() const { return opts_.now(); }

std::string Engine::nextTxnID() { return fmt::format("e2ee.{}.{}", txnPrefix_, ++txnCounter_); }

core::Status Engine::SetAccountID(const std::string& agentId) {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  return store_->SetMeta("account_label", agentId);
}

// Dereferences store_ and account_ unchecked; callers hold mu_ and have made sure both are set.
core::Status Engine::saveAccount() { return store_->SaveAccount(*account_); }

IdentityKeys Engine::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

bool Engine::KeysPublished() const {
  std::lock_guard lock(mu_);
  return published_;
}

void Engine::SetOwnTrustState(std::string state) {
  // A mutex of its own, because mu_ stays held during network requests and a reader of this string
  // would otherwise wait for them.
  std::lock_guard lock(trustMu_);
  ownTrustState_ = std::move(state);
}

std::string Engine::OwnTrustState() const {
  std::lock_guard lock(trustMu_);
  return ownTrustState_;
}

core::Result<json> Engine::signedDeviceKeys() const {
  const std::string& dev = opts_.deviceId;
  json keys = {{"user_id", opts_.userId},
               {"device_id", dev},
               {"algorithms", json::array({kOlmAlgorithm, kMegolmAlgorithm})},
               {"keys", {{"curve25519:" + dev, identity_.curve25519},
                         {"ed25519:" + dev, identity_.ed25519}}}};
  // The text is taken before "signatures" is added and covers the user id, device id, algorithms
  // and both keys. The account must be loaded; DeviceKeys checks that for its callers.
  auto text = SignableJSON(keys);
  if (!text) return core::Fail(text.error());
  keys["signatures"][opts_.userId]["ed25519:" + dev] = account_->Sign(*text);
  return keys;
}

json Engine::DeviceKeys() const {
  std::lock_guard lock(mu_);
  // Null JSON stands both for an account that is not loaded and for keys that could not be signed.
  if (!account_) return nullptr;
  auto k = signedDeviceKeys();
  return k ? *k : json(nullptr);
}

core::Result<std::string> Engine::SignJSON(const json& object) const {
  // The text depends on the argument alone, so it is built before the lock is taken. The object
  // itself is not changed: the caller gets the bare signature and places it.
  auto text = SignableJSON(object);
  if (!text) return core::Fail(text.error());
  std::lock_guard lock(mu_);
  if (!account_) return core::Fail("crypto not initialized");
  return account_->Sign(*text);
}

// Runs in a fixed order: check whose store this is, load or create the account, compare with the
// homeserver's keys, then publish if needed. Being unable to reach the homeserver does not fail
// Init, but a store or key that belongs to something else does.
core::Status Engine::Init(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  auto storedUser = store_->Meta("user_id");
  auto storedDevice = store_->Meta("device_id");
  if (!storedUser || !storedDevice) return core::Wrap("read crypto store", storedUser ? storedDevice.error() : storedUser.error());
  // An empty stored device id marks a store that has not been claimed yet, which any identity may
  // take. Otherwise both the device and the user must match.
  if (!storedDevice->empty() && (*storedDevice != opts_.deviceId || *storedUser != opts_.userId)) {
    // Never repaired by starting afresh: the store is another identity's, whose sessions
    // would be lost with it (two agents pointed at one store, or a copied store).
    return core::Fail(fmt::format(
        "crypto store {} belongs to device {} of {}, not to device {} of {}; refusing to use "
        "it (give each agent a store_path of its own)",
        store_->Path(), *storedDevice, *storedUser, opts_.deviceId, opts_.userId));
  }
  auto loaded = store_->LoadAccount();
  if (!loaded) return core::Wrap("load olm account", loaded.error());
  if (*loaded) {
    account_ = std::move(**loaded);
  } else {
    auto created = OlmAccountObj::Create();
    if (!created) return core::Fail(created.error());
    account_ = std::move(*created);
    // The account is stored before any of its keys are uploaded; otherwise a crash could leave the
    // homeserver with public keys whose private halves are gone.
    if (auto st = saveAccount(); !st) return core::Wrap("store olm account", st.error());
    for (auto [k, v] : {std::pair{"user_id", opts_.userId}, std::pair{"device_id", opts_.deviceId},
                        std::pair{"shared", std::string("0")}}) {
      if (auto st = store_->SetMeta(k, v); !st) return core::Wrap("store olm account", st.error());
    }
    opts_.logger.Info("created a new olm account", {{"device_id", opts_.deviceId}});
  }
  // Cached so that Identity and the message code need not ask the account again; it is the
  // account's fixed pair of long-term keys.
  identity_ = account_->Identity();
  auto shared = store_->Meta("shared");
  // Only a stored "1" counts as published. A missing or unreadable entry leads to another upload,
  // which is harmless with the same account.
  published_ = shared && *shared == "1";

  // What the homeserver holds for this device decides whether our keys are published.
  json q = {{"device_keys", {{opts_.userId, json::array({opts_.deviceId})}}}};
  auto answer = api_(ctx, "POST", fmt::format("{}/keys/query", kV3), &q);
  if (!answer) {
    // Without an answer the stored "shared" flag alone decides whether to publish below.
    opts_.logger.Warn("could not read the homeserver's keys of this device", {{"err", answer.error()}});
  } else {
    const json* users = obj(*answer, "device_keys");
    const json* mine = users ? obj(*users, opts_.userId) : nullptr;
    const json* dev = mine ? obj(*mine, opts_.deviceId) : nullptr;
    // Three cases follow from the answer. Other keys and an account already published: refuse.
    // Other keys and an account not yet published: go on and replace them. No keys at all: publish
    // again even if the store says it was done.
    if (dev != nullptr && !ConstantTimeEqual(deviceIdentity(*dev).second, identity_.ed25519)) {
      if (published_) {
        return core::Fail(fmt::format(
            "the olm account is not marked as shared: the homeserver holds other keys for "
            "device {} than the crypto store's account",
            opts_.deviceId));
      }
      opts_.logger.Warn("the homeserver holds keys of an earlier account of this device; "
                        "publishing the new account's keys",
                        {{"device_id", opts_.deviceId}});
    }
    if (dev == nullptr && published_) {
      opts_.logger.Warn("the homeserver holds no keys for this device; publishing them again",
                        {{"device_id", opts_.deviceId}});
      published_ = false;
    }
  }
  if (!published_) {
    // A failure leaves published_ false, and that is what makes ProcessSync try again.
    if (auto st = uploadDeviceKeys(ctx); !st) {
      opts_.logger.Error("e2ee: the homeserver refused the device keys; retrying on the next sync",
                         {{"err", st.error()}});
    }
  }
  // Our own device list is needed to share room keys with our other devices and to check who
  // forwards keys to us.
  if (auto st = store_->TrackUser(opts_.userId); !st) return core::Fail(st.error());
  return core::Ok();
}

namespace {

// {"signed_curve25519:<id>": {"key": ..., "signatures": ...}} from libolm's key list.
json signKeyList(const OlmAccountObj& account, const std::string& userId,
                 const std::string& deviceId, const std::string& keysJSON, bool fallback) {
  json out = json::object();
  // Parsing without exceptions turns bad text into a discarded value, for which obj gives null, so
  // the result is an empty object.
  json doc = json::parse(keysJSON, nullptr, false);
  const json* curve = obj(doc, "curve25519");
  if (!curve) return out;
  for (const auto& [id, key] : curve->items()) {
    if (!key.is_string()) continue;
    json k = {{"key", key}};
    // Set before signing, because the signature has to cover the "fallback" flag as well.
    if (fallback) k["fallback"] = true;
    auto text = SignableJSON(k);
    if (!text) continue;
    k["signatures"][userId]["ed25519:" + deviceId] = account.Sign(*text);
    out[fmt::format("{}:{}", kSignedCurve, id)] = std::move(k);
  }
  return out;
}

// Counts the keys in a list from libolm; unreadable text or a list without a "curve25519" member
// counts as 0.
size_t keyCount(const std::string& keysJSON) {
  json doc = json::parse(keysJSON, nullptr, false);
  const json* curve = obj(doc, "curve25519");
  return curve ? curve->size() : 0;
}

}  // namespace

core::Status Engine::uploadDeviceKeys(const core::Context& ctx) {
  auto keys = signedDeviceKeys();
  if (!keys) return core::Fail(keys.error());
  // Aims for half of what the account can hold. If that maximum were 100, the target would be 50,
  // and with 20 keys left over from a failed upload only 30 would be generated.
  size_t target = account_->MaxOneTimeKeys() / 2;
  size_t pending = keyCount(account_->OneTimeKeysJSON());
  if (pending < target) {
    if (auto st = account_->GenerateOneTimeKeys(target - pending); !st) return st;
  }
  if (keyCount(account_->UnpublishedFallbackKeyJSON()) == 0) {
    if (auto st = account_->GenerateFallbackKey(); !st) return st;
  }
  // The private halves must be on disk before the public ones leave, or a message encrypted to
  // such a key could not be opened after a crash.
  if (auto st = saveAccount(); !st) return st;
  json body = {{"device_keys", *keys},
               {"one_time_keys", signKeyList(*account_, opts_.userId, opts_.deviceId,
                                             account_->OneTimeKeysJSON(), false)},
               {"fallback_keys", signKeyList(*account_, opts_.userId, opts_.deviceId,
                                             account_->UnpublishedFallbackKeyJSON(), true)}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/upload", kV3), &body);
  if (!r) return core::Wrap("upload device keys", r.error());
  // Marked after the server accepted them: a failed upload leaves the keys pending, and the next
  // attempt sends the same ones instead of generating more.
  account_->MarkKeysAsPublished();
  if (auto st = saveAccount(); !st) return st;
  if (auto st = store_->SetMeta("shared", "1"); !st) return st;
  // Set last, so a failure in any earlier step, including the store writes, leads to another
  // upload on the next sync.
  published_ = true;
  lastFallbackUploadMs_ = now();
  fallbackUnconfirmed_ = true;
  opts_.logger.Info("e2ee: device keys published", {{"device_id", opts_.deviceId}});
  return core::Ok();
}

// Brings the server's stock back to half the account's maximum. With a target of 50, a server
// count of 30 and 5 pending keys, 20 are needed and 15 are generated. The upload carries every
// pending key.
core::Status Engine::topUpOneTimeKeys(const core::Context& ctx, int64_t serverCount) {
  int64_t target = static_cast<int64_t>(account_->MaxOneTimeKeys() / 2);
  if (serverCount >= target) return core::Ok();
  int64_t need = target - serverCount;
  int64_t pending = static_cast<int64_t>(keyCount(account_->OneTimeKeysJSON()));
  if (pending < need) {
    if (auto st = account_->GenerateOneTimeKeys(static_cast<size_t>(need - pending)); !st) return st;
    if (auto st = saveAccount(); !st) return st;
  }
  json body = {{"one_time_keys", signKeyList(*account_, opts_.userId, opts_.deviceId,
                                             account_->OneTimeKeysJSON(), false)}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/upload", kV3), &body);
  // The keys stay unpublished in the account, so the next sync counts them as pending and sends
  // them again.
  if (!r) return core::Wrap("upload one-time keys", r.error());
  account_->MarkKeysAsPublished();
  return saveAccount();
}

core::Status Engine::uploadFallbackKey(const core::Context& ctx) {
  // A fallback key uploaded and never reported back as unused: the server may not keep
  // fallback keys at all, so it is not sent again on every sync.
  if (fallbackUnconfirmed_ && now() - lastFallbackUploadMs_ < kFallbackRetryMs) return core::Ok();
  // Recorded before the attempt, so a failed upload also waits out the minute instead of being
  // repeated on every sync.
  lastFallbackUploadMs_ = now();
  fallbackUnconfirmed_ = true;
  // An unpublished key left by a failed upload is reused. Once a key has been marked as published
  // this count is 0, and a new key is generated.
  if (keyCount(account_->UnpublishedFallbackKeyJSON()) == 0) {
    if (auto st = account_->GenerateFallbackKey(); !st) return st;
    if (auto st = saveAccount(); !st) return st;
  }
  json body = {{"fallback_keys", signKeyList(*account_, opts_.userId, opts_.deviceId,
                                             account_->UnpublishedFallbackKeyJSON(), true)}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/upload", kV3), &body);
  if (!r) return core::Wrap("upload fallback key", r.error());
  account_->MarkKeysAsPublished();
  return saveAccount();
}

// ---- device lists ----

core::Status Engine::queryKeys(const core::Context& ctx, const std::vector<std::string>& users) {
  if (users.empty()) return core::Ok();
  // An empty array in the request asks for all of a user's devices.
  json want = json::object();
  for (const auto& u : users) want[u] = json::array();
  json body = {{"device_keys", want}, {"timeout", 10000}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/query", kV3), &body);
  if (!r) return core::Wrap("query device keys", r.error());
  const json* all = obj(*r, "device_keys");
  for (const auto& userId : users) {
    const json* devices = all ? obj(*all, userId) : nullptr;
    if (devices == nullptr) continue;  // not answered: stays outdated
    json known = json::object();
    if (auto prev = store_->TrackedUser(userId); prev && *prev) {
      // An unreadable stored list counts as an empty one, so each device in the answer is then
      // treated as seen for the first time.
      known = json::parse((*prev)->devices, nullptr, false);
      if (!known.is_object()) known = json::object();
    }
    // Starts empty rather than from the known devices, so a device the server no longer lists
    // disappears from the stored list.
    json accepted = json::object();
    for (const auto& [deviceId, keys] : devices->items()) {
      auto [curve, ed] = deviceIdentity(keys);
      // The object must name the user and device it is listed under, carry both keys and be signed
      // by its own ed25519 key. Otherwise one device's keys could be filed under another's id.
      bool ok = str(keys, "user_id") == userId && str(keys, "device_id") == deviceId &&
                !curve.empty() && !ed.empty() && verifySigned(keys, userId, deviceId, ed).has_value();
      if (!ok) {
        opts_.logger.Warn("dropping device keys with a bad signature or identity",
                          {{"user_id", userId}, {"device_id", deviceId}});
        continue;
      }
      // The ed25519 key is pinned at first sight, and just that key is compared. A new curve25519
      // key under the same signing key is accepted, since the pinned key has signed it.
      if (const json* before = obj(known, deviceId);
          before != nullptr && !ConstantTimeEqual(deviceIdentity(*before).second, ed)) {
        opts_.logger.Warn("device's signing key changed; keeping the key first seen",
                          {{"user_id", userId}, {"device_id", deviceId}});
        accepted[deviceId] = *before;
        continue;
      }
      accepted[deviceId] = keys;
    }
    // Stored as answered, without checking signatures here; isOwnVerifiedDevice checks the chain
    // when it relies on these keys.
    json cross = json::object();
    for (auto [section, name] : {std::pair{"master_keys", "master"},
                                 std::pair{"self_signing_keys", "self_signing"},
                                 std::pair{"user_signing_keys", "user_signing"}}) {
      const json* s = obj(*r, section);
      if (const json* k = s ? obj(*s, userId) : nullptr) cross[name] = *k;
    }
    if (auto st = store_->SaveUserKeys(userId, accepted.dump(), cross.dump()); !st) return st;
  }
  return core::Ok();
}

// Gives a user's devices as {device id: keys}, asking the homeserver when the user is not tracked
// yet, the list is outdated or refresh is set. A failed request is returned as a failure. If the
// server answered without this user, the result is what the store still holds, or an empty object.
core::Result<json> Engine::devicesOf(const core::Context& ctx, const std::string& userId,
                                     bool refresh) {
  auto tracked = store_->TrackedUser(userId);
  if (!tracked) return core::Fail(tracked.error());
  if (!*tracked || (*tracked)->outdated || refresh) {
    if (!*tracked) {
      if (auto st = store_->TrackUser(userId); !st) return core::Fail(st.error());
    }
    if (auto st = queryKeys(ctx, {userId}); !st) return core::Fail(st.error());
    tracked = store_->TrackedUser(userId);
    if (!tracked) return core::Fail(tracked.error());
  }
  if (!*tracked) return json::object();
  json devices = json::parse((*tracked)->devices, nullptr, false);
  return devices.is_object() ? devices : json::object();
}

core::Result<json> Engine::crossSigningOf(const core::Context& ctx, const std::string& userId,
                                          bool refresh) {
  // Called for its side effect: a query refreshes the device list and the cross-signing keys
  // together. The devices themselves are not used, and the store is read again below.
  auto devices = devicesOf(ctx, userId, refresh);
  if (!devices) return core::Fail(devices.error());
  auto tracked = store_->TrackedUser(userId);
  if (!tracked) return core::Fail(tracked.error());
  if (!*tracked) return json::object();
  json cross = json::parse((*tracked)->crossSigning, nullptr, false);
  return cross.is_object() ? cross : json::object();
}

core::Result<json> Engine::UserDevices(const core::Context& ctx, const std::string& userId,
                                       bool refresh) {
  // The lock is held over a possible network request, so other calls that need mu_ wait until the
  // homeserver has answered.
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto not initialized");
  return devicesOf(ctx, userId, refresh);
}

core::Result<json> Engine::CrossSigningKeys(const core::Context& ctx, const std::string& userId,
                                            bool refresh) {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto not initialized");
  return crossSigningOf(ctx, userId, refresh);
}

// ---- sync ----

void Engine::ProcessSync(const core::Context& ctx, const matrix::SyncCryptoData& data) {
  std::unique_lock lock(mu_);
  if (!store_ || !account_) return;
  // HandleToDevice takes mu_ for itself for each message, so it has to be released here.
  lock.unlock();
  for (const auto& ev : data.toDevice) {
    // A message that fails is logged and dropped, and the rest of the batch is still handled.
    auto st = HandleToDevice(ctx, ev);
    if (!st) {
      opts_.logger.Warn("dropping to-device message",
                        {{"type", ev.type}, {"sender", ev.sender}, {"err", st.error()}});
    }
  }
  lock.lock();
  // Checked a second time because Close may have run while the lock was released.
  if (!store_ || !account_) return;
  for (const auto& u : data.deviceListsChanged) {
    if (auto st = store_->MarkOutdated(u); !st) {
      opts_.logger.Warn("could not mark device list outdated", {{"user_id", u}, {"err", st.error()}});
    }
  }
  for (const auto& u : data.deviceListsLeft) {
    // Our own list stays tracked whatever the sync says, since our other devices are always
    // recipients of room keys.
    if (u == opts_.userId) continue;
    if (auto st = store_->UntrackUser(u); !st) {
      opts_.logger.Warn("could not stop tracking device list", {{"user_id", u}, {"err", st.error()}});
    }
  }
  if (!published_) {
    if (auto st = uploadDeviceKeys(ctx); !st) {
      opts_.logger.Error("e2ee: the homeserver refused the device keys; retrying on the next sync",
                         {{"err", st.error()}});
      // The steps below are skipped until the device keys are up. Nothing is missed:
      // uploadDeviceKeys sends one-time and fallback keys of its own.
      return;
    }
  }
  // A sync without this count says nothing about the server's stock, so a missing entry is not
  // taken as zero, and no keys are uploaded for it.
  if (auto it = data.oneTimeKeyCounts.find(kSignedCurve); it != data.oneTimeKeyCounts.end()) {
    if (auto st = topUpOneTimeKeys(ctx, it->second); !st) {
      opts_.logger.Error("e2ee: could not upload one-time keys", {{"err", st.error()}});
    }
    // A server that counts one-time keys also reports unused fallback keys.
    const auto& fb = data.unusedFallbackKeyTypes;
    if (std::find(fb.begin(), fb.end(), kSignedCurve) != fb.end()) {
      // The server has confirmed that it holds an unused fallback key, so once that key is used up
      // the next upload need not wait out the retry interval.
      fallbackUnconfirmed_ = false;
    } else {
      if (auto st = uploadFallbackKey(ctx); !st) {
        opts_.logger.Error("e2ee: could not upload a fallback key", {{"err", st.error()}});
      }
    }
  }
}

core::Status Engine::HandleToDevice(const core::Context& ctx, const matrix::Event& ev) {
  std::lock_guard lock(mu_);
  if (!store_ || !account_) return core::Fail("crypto not initialized");
  // The Olm session's new state and the room key the message carried are committed
  // together: a crash in between must not leave the session advanced past a message whose
  // key was never stored (the message cannot be decrypted a second time). A keys/query
  // for the sender may run while it is open; nothing is sent.
  std::optional<core::Transaction> txn;
  core::Status handled = core::Ok();
  // Exceptions, such as those the JSON library throws for an unexpected type, are turned into a
  // failure here, so the commit below still runs for a message that was already decrypted.
  try {
    if (ev.type != "m.room.encrypted") {
      // Room keys travel encrypted only; other cleartext messages (verification, key
      // requests) are not handled here.
      opts_.logger.Debug("ignoring cleartext to-device message", {{"type", ev.type}, {"sender", ev.sender}});
      return core::Ok();
    }
    // txn stays empty until decryptOlm has decrypted the message and has new session state to
    // store. From then on the payload handler's writes join the same transaction.
    auto payload = decryptOlm(ctx, ev, txn);
    if (!payload) {
      handled = core::Fail(payload.error());
    } else {
      const std::string type = str(*payload, "type");
      // Taken from the cleartext envelope, but it is the key under which decryptOlm found or
      // created the session that opened the message.
      const std::string senderKey = str(ev.Content(), "sender_key");
      if (type == "m.room_key") {
        handled = handleRoomKey(ctx, ev, *payload, senderKey);
      } else if (type == "m.forwarded_room_key") {
        handled = handleForwardedRoomKey(ctx, ev, *payload, senderKey);
      } else {
        opts_.logger.Debug("encrypted to-device message handled", {{"type", type}, {"sender", ev.sender}});
      }
    }
  } catch (const std::exception& e) {
    handled = core::Fail(fmt::format("malformed to-device message: {}", e.what()));
  }
  // A message refused after it was decrypted still used up its place in the session.
  if (txn) {
    if (auto st = txn->Commit(); !st) return core::Wrap("store olm session", st.error());
  }
  return handled;
}

// Works in three stages: pick this device's ciphertext, decrypt it with a known or new Olm session
// and store that session's state in txn, then check that the payload names the right sender and
// recipient. A failure in the last stage leaves txn open on purpose, and HandleToDevice commits
// it.
core::Result<json> Engine::decryptOlm(const core::Context& ctx, const matrix::Event& ev,
                                      std::optional<core::Transaction>& txn) {
  const json& c = ev.Content();
  if (str(c, "algorithm") != kOlmAlgorithm) {
    return core::Fail(fmt::format("unsupported to-device algorithm {}", str(c, "algorithm")));
  }
  const std::string senderKey = str(c, "sender_key");
  const json* ciphertexts = obj(c, "ciphertext");
  // The ciphertexts are keyed by the recipient's curve25519 key, so a message for other devices
  // has no entry here.
  const json* mine = ciphertexts ? obj(*ciphertexts, identity_.curve25519) : nullptr;
  if (senderKey.empty() || mine == nullptr) {
    return core::Fail("olm message without a sender key or a ciphertext for this device");
  }
  auto typeIt = mine->find("type");
  std::string body = str(*mine, "body");
  if (typeIt == mine->end() || !typeIt->is_number_integer() || body.empty()) {
    return core::Fail("olm message without type or body");
  }
  int type = typeIt->get<int>();
  // Type 0 is a pre-key message, which can start a session; type 1 belongs to a session that
  // already exists.
  if (type != 0 && type != 1) return core::Fail(fmt::format("unknown olm message type {}", type));

  auto sessions = store_->OlmSessions(senderKey);
  if (!sessions) return core::Fail(sessions.error());
  std::optional<std::string> plain;
  const OlmSessionObj* used = nullptr;
  std::optional<OlmSessionObj> created;
  for (auto& s : *sessions) {
    // A pre-key message tells which session it belongs to, so the others are skipped without
    // trying. A type 1 message does not, so each session is tried until one decrypts it.
    if (type == 0 && !s.session.MatchesInbound(senderKey, body)) continue;
    auto p = s.session.Decrypt(type, body);
    if (!p) {
      if (type == 0) return core::Fail(p.error());  // the matching session refused it
      continue;
    }
    used = &s.session;
    plain = std::move(*p);
    break;
  }
  if (!plain && type == 0) {
    // No stored session matched the pre-key message, so the sender has started a new one with one
    // of our one-time keys or the fallback key.
    auto c = OlmSessionObj::CreateInbound(*account_, senderKey, body);
    if (!c) return core::Fail(c.error());
    auto p = c->Decrypt(type, body);
    if (!p) return core::Fail(p.error());
    if (auto st = account_->RemoveOneTimeKeys(c->Raw()); !st) {
      // A fallback key stays in the account; that is not a failure.
      opts_.logger.Debug("pre-key message used the fallback key", {{"sender", ev.sender}});
    }
    created = std::move(*c);
    // Taken after the move, so it points to the session's final place in created. In the other
    // branch it points into sessions, which must not be changed before the save below.
    used = &*created;
    plain = std::move(*p);
  }
  if (!plain) {
    // Only type 1 messages get here, as a pre-key message has either decrypted or returned by now.
    // txn is still empty, so the requests unwedge makes run with no transaction open.
    unwedge(ctx, ev.sender, senderKey);
    return core::Fail("no olm session with the sender decrypts the message");
  }
  auto begun = store_->Begin();
  if (!begun) return core::Wrap("store olm session", begun.error());
  txn.emplace(std::move(*begun));
  // The account has changed only if a session was created, because its one-time key was removed.
  // It is saved with the session: a key gone without the session would make the sender's further
  // messages unreadable.
  auto saved = created ? saveAccount() : core::Ok();
  if (saved) saved = store_->SaveOlmSession(senderKey, *used, now());
  if (!saved) {
    txn.reset();  // neither or both
    return core::Fail(saved.error());
  }
  json payload = json::parse(*plain, nullptr, false);
  if (!payload.is_object()) return core::Fail("olm payload is not a JSON object");
  // These checks tie the plaintext to its envelope. Without them, a message one user encrypted
  // could be passed on to someone else, or under another sender's name, and still be accepted.
  if (str(payload, "sender") != ev.sender) return core::Fail("olm payload names another sender");
  if (str(payload, "recipient") != opts_.userId) return core::Fail("olm payload is for another user");
  const json* rk = obj(payload, "recipient_keys");
  if (!rk || !ConstantTimeEqual(str(*rk, "ed25519"), identity_.ed25519)) {
    return core::Fail("olm payload is for another device");
  }
  const json* keys = obj(payload, "keys");
  std::string claimedEd = keys ? str(*keys, "ed25519") : "";
  if (claimedEd.empty()) return core::Fail("olm payload without the sender's signing key");
  // When we know the sending device, its signing key must be the one it claims.
  auto devices = devicesOf(ctx, ev.sender, false);
  if (devices) {
    for (const auto& [id, k] : devices->items()) {
      auto [curve, ed] = deviceIdentity(k);
      // Only a contradiction refuses the message: a listed device with this curve25519 key but
      // another signing key. A device that is not listed yet, or a failed lookup, does not.
      if (ConstantTimeEqual(curve, senderKey) && !ConstantTimeEqual(ed, claimedEd)) {
        return core::Fail("olm payload claims a signing key that is not the sending device's");
      }
    }
  }
  return payload;
}

core::Status Engine::handleRoomKey(const core::Context&, const matrix::Event& ev,
                                   const json& payload, const std::string& senderKey) {
  const json* c = obj(payload, "content");
  if (!c) return core::Fail("m.room_key without content");
  if (str(*c, "algorithm") != kMegolmAlgorithm) {
    return core::Fail(fmt::format("room key of unsupported algorithm {}", str(*c, "algorithm")));
  }
  std::string roomId = str(*c, "room_id"), sessionId = str(*c, "session_id"),
              sessionKey = str(*c, "session_key");
  if (roomId.empty() || sessionId.empty() || sessionKey.empty()) {
    return core::Fail("m.room_key without room, session or key");
  }
  auto session = InboundGroupSessionObj::Create(sessionKey);
  if (!session) return core::Fail(session.error());
  // The id follows from the key itself, so a mismatch would file the key under a session it cannot
  // decrypt.
  if (session->Id() != sessionId) return core::Fail("m.room_key's key does not match its session id");
  // The key is filed under the identity key of the device that sent it over Olm, so it can
  // only ever decrypt events that claim to come from that device.
  auto existing = store_->InboundGroup(roomId, senderKey, sessionId);
  if (!existing) return core::Fail(existing.error());
  // A Megolm key decrypts from its first index onwards, so the lower index wins. Holding index 0
  // and receiving 5, we keep ours; holding 5 and receiving 0, the new key is saved.
  if (*existing && (*existing)->session.FirstKnownIndex() <= session->FirstKnownIndex()) {
    return core::Ok();  // we already hold it from an earlier or the same index
  }
  const json* keys = obj(payload, "keys");
  std::string signingKey = keys ? str(*keys, "ed25519") : "";
  // The signing key stored here is the one the payload claimed; Decrypt later requires it to
  // belong to a device of the event's sender. The false marks the key as received directly, not
  // forwarded.
  if (auto st = store_->SaveInboundGroup(roomId, senderKey, signingKey, false, *session); !st) return st;
  opts_.logger.Debug("room key received",
                     {{"room", roomId}, {"sender", ev.sender}, {"session_id", sessionId}});
  return core::Ok();
}

// Whether curveKey belongs to another of our devices that our self-signing key has signed, with
// that key in turn signed by the stored master key. Any missing link, unreadable key or failed
// lookup gives false.
bool Engine::isOwnVerifiedDevice(const core::Context& ctx, const std::string& curveKey) {
  auto devices = devicesOf(ctx, opts_.userId, false);
  auto cross = crossSigningOf(ctx, opts_.userId, false);
  if (!devices || !cross) return false;
  const json* master = obj(*cross, "master");
  const json* selfSigning = obj(*cross, "self_signing");
  if (!master || !selfSigning) return false;
  // Cross-signing keys are named by their public key, so the first value under "keys" is also the
  // key name that verifySigned needs.
  auto firstKey = [](const json& k) -> std::string {
    const json* keys = obj(k, "keys");
    if (!keys || keys->empty() || !keys->begin()->is_string()) return "";
    return keys->begin()->get<std::string>();
  };
  std::string masterPub = firstKey(*master), sskPub = firstKey(*selfSigning);
  if (masterPub.empty() || sskPub.empty()) return false;
  if (!verifySigned(*selfSigning, opts_.userId, masterPub, masterPub)) return false;
  for (const auto& [id, k] : devices->items()) {
    // This device is skipped even if the key matches, because a forwarded key has to come from a
    // different one.
    if (!ConstantTimeEqual(deviceIdentity(k).first, curveKey) || id == opts_.deviceId) continue;
    return verifySigned(k, opts_.userId, sskPub, sskPub).has_value();
  }
  return false;
}

core::Status Engine::handleForwardedRoomKey(const core::Context& ctx, const matrix::Event& ev,
                                            const json& payload, const std::string& senderKey) {
  // The forwarder vouches for where the key came from, which the key itself does not show, so only
  // our own cross-signed devices may do so.
  if (ev.sender != opts_.userId || !isOwnVerifiedDevice(ctx, senderKey)) {
    return core::Fail("forwarded room key from a device that is not one of our own verified ones");
  }
  const json* c = obj(payload, "content");
  if (!c || str(*c, "algorithm") != kMegolmAlgorithm) return core::Fail("forwarded room key of unsupported algorithm");
  std::string roomId = str(*c, "room_id"), sessionId = str(*c, "session_id"),
              origSender = str(*c, "sender_key"), key = str(*c, "session_key"),
              claimedEd = str(*c, "sender_claimed_ed25519_key");
  if (roomId.empty() || sessionId.empty() || origSender.empty() || key.empty()) {
    return core::Fail("forwarded room key without room, session, sender or key");
  }
  // Forwarded keys come in the session export format, unlike the key of an m.room_key, hence
  // Import instead of Create.
  auto session = InboundGroupSessionObj::Import(key);
  if (!session) return core::Fail(session.error());
  if (session->Id() != sessionId) return core::Fail("forwarded room key does not match its session id");
  auto existing = store_->InboundGroup(roomId, origSender, sessionId);
  if (!existing) return core::Fail(existing.error());
  if (*existing && (*existing)->session.FirstKnownIndex() <= session->FirstKnownIndex()) return core::Ok();
  // Filed under the original sender's key, not the forwarder's, because events name the former.
  // The true marks it as forwarded, which makes Decrypt skip its check of the sender's devices.
  return store_->SaveInboundGroup(roomId, origSender, claimedEd, true, *session);
}

// Repairs a broken Olm channel: finds the device with curveKey, claims one of its one-time keys,
// starts a new outbound session and sends an empty message over it. Nothing is returned, since the
// message that triggered this is lost either way.
void Engine::unwedge(const core::Context& ctx, const std::string& userId,
                     const std::string& curveKey) {
  int64_t t = now();
  if (auto it = unwedgedAt_.find(curveKey); it != unwedgedAt_.end() && t - it->second < kUnwedgeIntervalMs) {
    return;
  }
  // Recorded before the attempt, so a failed repair also waits an hour (3,600,000 ms) before the
  // next one.
  unwedgedAt_[curveKey] = t;
  auto devices = devicesOf(ctx, userId, false);
  const json* device = nullptr;
  std::string deviceId;
  auto find = [&] {
    if (!devices) return;
    for (const auto& [id, k] : devices->items()) {
      if (ConstantTimeEqual(deviceIdentity(k).first, curveKey)) {
        device = &k;
        deviceId = id;
      }
    }
  };
  find();
  if (device == nullptr) {
    // The device may be newer than the stored list, so the server is asked once more. device is
    // still null here, so replacing devices leaves no pointer into the old list.
    devices = devicesOf(ctx, userId, true);
    find();
  }
  if (device == nullptr) {
    opts_.logger.Warn("cannot repair the olm session with an unknown device", {{"user_id", userId}});
    return;
  }
  json keys = *device;
  // A new session replaces the wedged one: it becomes the most recently used.
  json claim = {{"one_time_keys", {{userId, {{deviceId, kSignedCurve}}}}}, {"timeout", 10000}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/claim", kV3), &claim);
  if (!r) {
    opts_.logger.Warn("could not claim a key to repair an olm session", {{"user_id", userId}, {"device_id", deviceId}, {"err", r.error()}});
    return;
  }
  const json* otks = obj(*r, "one_time_keys");
  const json* u = otks ? obj(*otks, userId) : nullptr;
  const json* d = u ? obj(*u, deviceId) : nullptr;
  if (!d || d->empty()) {
    opts_.logger.Warn("no one-time key to repair an olm session", {{"user_id", userId}, {"device_id", deviceId}});
    return;
  }
  // The answer has the form {"signed_curve25519:<id>": {"key": ..., "signatures": ...}}; one key
  // was claimed, so the first entry is the one wanted.
  const json& otk = d->begin().value();
  auto [curve, ed] = deviceIdentity(keys);
  // The homeserver hands out this key, so the device's own signature is what shows that it belongs
  // to the device.
  if (!verifySigned(otk, userId, deviceId, ed)) {
    opts_.logger.Warn("dropping a one-time key with a bad signature", {{"user_id", userId}, {"device_id", deviceId}});
    return;
  }
  auto s = OlmSessionObj::CreateOutbound(*account_, curve, str(otk, "key"));
  // The extra millisecond makes this session newer than one saved in the same millisecond.
  // olmEncrypt below takes the first session the store lists and must get this one.
  if (!s || !store_->SaveOlmSession(curve, *s, now() + 1)) return;
  // The message carries no content. Its purpose is to reach the device as a pre-key message, from
  // which the device sets up its side of the new session.
  auto dummy = olmEncrypt(userId, keys, "m.dummy", json::object());
  if (!dummy) return;
  json messages = {{userId, {{deviceId, *dummy}}}};
  if (auto st = sendToDevice(ctx, "m.room.encrypted", messages); !st) {
    opts_.logger.Warn("could not send the repairing message", {{"user_id", userId}, {"err", st.error()}});
    return;
  }
  opts_.logger.Info("olm session could not decrypt; sent a new session to the device",
                    {{"user_id", userId}, {"device_id", deviceId}});
}

// ---- room state ----

void Engine::ObserveStateEvent(const core::Context&, const matrix::Event& ev) {
  std::lock_guard lock(mu_);
  if (!store_ || !ev.stateKey) return;
  if (ev.type == "m.room.encryption" && ev.stateKey->empty()) {
    // An event without an algorithm must not replace the stored settings, so a room known as
    // encrypted stays encrypted.
    if (str(ev.Content(), "algorithm").empty()) {
      opts_.logger.Warn("ignoring m.room.encryption without algorithm", {{"room", ev.roomId}, {"event_id", ev.eventId}});
      return;
    }
    // The room may have been remembered as unencrypted by an earlier lookup.
    plainRooms_.erase(ev.roomId);
    if (auto st = store_->SetRoomEncryption(ev.roomId, ev.Content().dump()); !st) {
      opts_.logger.Warn("could not store room encryption", {{"room", ev.roomId}, {"err", st.error()}});
    }
    return;
  }
  if (ev.type != "m.room.member") return;
  const std::string m = ev.Membership();
  const std::string& user = *ev.stateKey;
  // Invited users are tracked as well, so their device list is already being followed when they
  // join.
  if (m == "join" || m == "invite") {
    if (auto st = store_->TrackUser(user); !st) {
      opts_.logger.Warn("could not track device list", {{"user_id", user}, {"err", st.error()}});
    }
  } else if ((m == "leave" || m == "ban") && user != opts_.userId) {
    // Whoever left must not read what is sent from now on.
    if (auto st = store_->DeleteOutboundGroup(ev.roomId); !st) {
      opts_.logger.Warn("could not discard the room's outbound session", {{"room", ev.roomId}, {"err", st.error()}});
    }
  }
}

// There are three outcomes: a failure when the state could not be determined, an empty optional
// for an unencrypted room, and the settings for an encrypted one. The store is asked first, then
// the in-memory set of plain rooms, then the homeserver.
core::Result<std::optional<json>> Engine::roomEncryption(const core::Context& ctx,
                                                         const std::string& roomId) {
  auto stored = store_->RoomEncryption(roomId);
  if (!stored) return core::Fail(stored.error());
  if (*stored) {
    json c = json::parse(**stored, nullptr, false);
    // Stored settings that cannot be read still count as encrypted: the empty object makes Encrypt
    // fail for want of an algorithm instead of letting the room pass as plain.
    return std::optional<json>(c.is_object() ? c : json::object());
  }
  if (plainRooms_.contains(roomId)) return std::optional<json>();
  // Not seen in a sync yet (a room joined a moment ago): ask the homeserver.
  auto r = api_(ctx, "GET",
                fmt::format("{}/rooms/{}/state/m.room.encryption/", kV3, enc(roomId)), nullptr);
  if (!r) {
    // Only a definite "not found" marks the room as plain. Other errors are returned and not
    // remembered, so a network failure cannot make an encrypted room look unencrypted.
    if (r.error().Is(core::ErrorKind::NotFound) ||
        r.error().Message().find("M_NOT_FOUND") != std::string::npos) {
      plainRooms_.insert(roomId);
      return std::optional<json>();
    }
    return core::Wrap("read room encryption state", r.error());
  }
  if (str(*r, "algorithm").empty()) {
    plainRooms_.insert(roomId);
    return std::optional<json>();
  }
  if (auto st = store_->SetRoomEncryption(roomId, r->dump()); !st) return core::Fail(st.error());
  return std::optional<json>(*r);
}

core::Result<bool> Engine::IsRoomEncrypted(const core::Context& ctx, const std::string& roomId) {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  auto enc = roomEncryption(ctx, roomId);
  if (!enc) return core::Fail(enc.error());
  return enc->has_value();
}

// ---- decrypting room events ----

core::Result<matrix::Event> Engine::Decrypt(const core::Context& ctx, const matrix::Event& ev) {
  const json& c = ev.Content();
  if (str(c, "algorithm") != kMegolmAlgorithm) {
    return core::Fail(fmt::format("unsupported algorithm {}", core::Quote(str(c, "algorithm"))));
  }
  const std::string senderKey = str(c, "sender_key"), sessionId = str(c, "session_id"),
                    ciphertext = str(c, "ciphertext");
  if (senderKey.empty() || sessionId.empty() || ciphertext.empty()) {
    return core::Fail("malformed encrypted event: sender_key, session_id or ciphertext missing");
  }
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  auto stored = store_->InboundGroup(ev.roomId, senderKey, sessionId);
  if (!stored) return core::Fail(stored.error());
  if (!*stored) {
    // The Pending kind lets a caller tell a key that may still arrive from an event that cannot be
    // decrypted.
    return core::Fail(fmt::format("unknown megolm session {} (no room key from the sender yet)", sessionId),
                      core::ErrorKind::Pending);
  }
  auto plain = (*stored)->session.Decrypt(ciphertext);
  if (!plain) return core::Fail(plain.error());
  auto seen = store_->SeenIndex(senderKey, sessionId, plain->index);
  if (!seen) return core::Fail(seen.error());
  // Each message index belongs to one event. If index 7 was first used by event A, decrypting A
  // again passes, while event B with index 7 is refused as a replay.
  if (*seen && **seen != ev.eventId) {
    return core::Fail(fmt::format("replayed message index {} of megolm session {} (first used by {})",
                                  plain->index, sessionId, **seen));
  }
  // The room key's sending device must be one of the event sender's devices.
  if (!(*stored)->forwarded) {
    bool owned = false;
    // The stored list is tried first. If no device matches, the second pass queries the server,
    // since the sender may have added the device after the list was fetched.
    for (bool refresh : {false, true}) {
      auto devices = devicesOf(ctx, ev.sender, refresh);
      if (!devices) return core::Fail(devices.error());
      for (const auto& [id, k] : devices->items()) {
        auto [curve, ed] = deviceIdentity(k);
        // Both keys must match the same device: the curve25519 key the session is filed under and
        // the signing key claimed when it arrived.
        if (ConstantTimeEqual(curve, senderKey) && ConstantTimeEqual(ed, (*stored)->signingKey)) {
          owned = true;
        }
      }
      if (owned) break;
    }
    if (!owned) {
      return core::Fail("the room key was not sent by a device of the event's sender");
    }
  }
  json inner = json::parse(plain->text, nullptr, false);
  if (!inner.is_object() || str(inner, "type").empty() || !obj(inner, "content")) {
    return core::Fail("decrypted payload is not an event");
  }
  // The room id inside the ciphertext must agree with the event's, so a ciphertext copied into
  // another room is not accepted there.
  if (str(inner, "room_id") != ev.roomId) return core::Fail("decrypted payload belongs to another room");
  // Recorded after the checks above, so an event that was refused does not occupy the index of the
  // genuine one.
  if (auto st = store_->RecordIndex(senderKey, sessionId, plain->index, ev.eventId); !st) {
    return core::Fail(st.error());
  }
  json content = inner["content"];
  // Relations travel in the clear beside the ciphertext.
  if (const json* rel = obj(c, "m.relates_to"); rel && !content.contains("m.relates_to")) {
    content["m.relates_to"] = *rel;
  }
  // Type and content come from the decrypted payload; room, sender, event id and timestamp come
  // from the outer event.
  matrix::Event out = matrix::MakeEvent(str(inner, "type"), ev.roomId, ev.sender, ev.eventId, content);
  out.originServerTs = ev.originServerTs;
  out.decrypted = true;
  return out;
}

// ---- encrypting ----

core::Result<json> Engine::olmEncrypt(const std::string& userId, const json& device,
                                      const std::string& type, const json& content) {
  // Encrypts one payload for one device with the first session the store lists, and stores the
  // advanced session before returning the message. The sender and recipient fields are the ones
  // decryptOlm checks on the receiving side.
  auto [curve, ed] = deviceIdentity(device);
  auto sessions = store_->OlmSessions(curve);
  if (!sessions) return core::Fail(sessions.error());
  if (sessions->empty()) return core::Fail("no olm session with the device");
  OlmSessionObj& s = sessions->front().session;
  json payload = {{"type", type},
                  {"content", content},
                  {"sender", opts_.userId},
                  {"sender_device", opts_.deviceId},
                  {"keys", {{"ed25519", identity_.ed25519}}},
                  {"recipient", userId},
                  {"recipient_keys", {{"ed25519", ed}}}};
  auto msg = s.Encrypt(payload.dump());
  if (!msg) return core::Fail(msg.error());
  // The later of the two times is kept, so a session saved with now() + 1 by unwedge does not move
  // back: with last use 1001 and a clock at 1000, 1001 is stored.
  if (auto st = store_->SaveOlmSession(curve, s, std::max(sessions->front().lastUsedMs, now())); !st) {
    return core::Fail(st.error());
  }
  return json{{"algorithm", kOlmAlgorithm},
              {"sender_key", identity_.curve25519},
              {"ciphertext", {{curve, {{"type", msg->first}, {"body", msg->second}}}}}};
}

core::Status Engine::sendToDevice(const core::Context& ctx, const std::string& type,
                                  const json& messages) {
  json body = {{"messages", messages}};
  // Each call takes a new transaction id, so the server does not mistake a second message for a
  // repeat of the first.
  auto r = api_(ctx, "PUT",
                fmt::format("{}/sendToDevice/{}/{}", kV3, enc(type), enc(nextTxnID())), &body);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::vector<std::pair<std::string, OlmSessionObj>>> Engine::claimOlmSessions(
    const core::Context& ctx,
    const std::vector<std::tuple<std::string, std::string, json>>& devices) {
  std::vector<std::pair<std::string, OlmSessionObj>> created;
  json want = json::object();
  std::map<std::pair<std::string, std::string>, const json*> byId;
  for (const auto& [user, dev, keys] : devices) {
    auto sessions = store_->OlmSessions(deviceIdentity(keys).first);
    if (!sessions) return core::Fail(sessions.error());
    // A device we already share a session with needs no one-time key.
    if (!sessions->empty()) continue;
    want[user][dev] = kSignedCurve;
    // Points into the caller's devices vector, which has to stay unchanged until this function
    // returns.
    byId[{user, dev}] = &keys;
  }
  if (want.empty()) return created;
  json body = {{"one_time_keys", want}, {"timeout", 10000}};
  auto r = api_(ctx, "POST", fmt::format("{}/keys/claim", kV3), &body);
  if (!r) return core::Wrap("claim one-time keys", r.error());
  const json* otks = obj(*r, "one_time_keys");
  for (const auto& [id, keys] : byId) {
    const auto& [user, dev] = id;
    const json* u = otks ? obj(*otks, user) : nullptr;
    const json* d = u ? obj(*u, dev) : nullptr;
    // A device without a usable one-time key is skipped and does not fail the whole send.
    if (!d || d->empty()) {
      opts_.logger.Warn("no one-time key for a device; it will not receive the room key",
                        {{"user_id", user}, {"device_id", dev}});
      continue;
    }
    const json& otk = d->begin().value();
    auto [curve, ed] = deviceIdentity(*keys);
    if (!verifySigned(otk, user, dev, ed)) {
      opts_.logger.Warn("dropping a one-time key with a bad signature",
                        {{"user_id", user}, {"device_id", dev}});
      continue;
    }
    auto s = OlmSessionObj::CreateOutbound(*account_, curve, str(otk, "key"));
    if (!s) {
      opts_.logger.Warn("could not start an olm session", {{"user_id", user}, {"device_id", dev}, {"err", s.error()}});
      continue;
    }
    created.emplace_back(curve, std::move(*s));
  }
  // The sessions are returned unsaved, so that Encrypt can write them in the same transaction as
  // the messages that use them.
  return created;
}

// On success, eventType and content are replaced by the encrypted event; on a returned failure
// they keep the caller's values. The steps are: check the room's settings, fetch the members, pick
// or create the Megolm session, share its key with devices that lack it, then encrypt and store
// the advanced session.
core::Status Engine::Encrypt(const core::Context& ctx, const std::string& roomId,
                             std::string& eventType, json& content) {
  std::lock_guard lock(mu_);
  if (!store_ || !account_) return core::Fail("crypto not initialized");
  auto settings = roomEncryption(ctx, roomId);
  if (!settings) return core::Fail(settings.error());
  if (!*settings) return core::Fail("room is not encrypted");
  if (str(**settings, "algorithm") != kMegolmAlgorithm) {
    return core::Fail(fmt::format("room uses unsupported algorithm {}",
                                  core::Quote(str(**settings, "algorithm"))));
  }
  auto membersResp = api_(ctx, "GET", fmt::format("{}/rooms/{}/joined_members", kV3, enc(roomId)), nullptr);
  if (!membersResp) return core::Wrap("list room members", membersResp.error());
  std::set<std::string> members;
  if (const json* joined = obj(*membersResp, "joined")) {
    for (const auto& [user, _] : joined->items()) members.insert(user);
  }

  // The room's outbound session, replaced when too old, too used, or when someone it was
  // shared with is no longer a member.
  auto stored = store_->OutboundGroup(roomId);
  if (!stored) return core::Fail(stored.error());
  std::optional<StoredOutboundGroup> out = std::move(*stored);
  if (out) {
    bool rotate = NeedsRotation(RotationLimitsOf(**settings), out->createdMs, out->messages, now());
    for (const auto& entry : out->sharedWith) {
      // Entries have the form "user device": for "@ann:host ABC" the part before the first space,
      // "@ann:host", is looked up among the members.
      if (!members.contains(entry.substr(0, entry.find(' ')))) rotate = true;
    }
    if (rotate) out.reset();
  }
  // Our own copy of a new session, so our other devices' forwarded requests and our own
  // echoes decrypt.
  std::optional<InboundGroupSessionObj> ownInbound;
  if (!out) {
    auto s = OutboundGroupSessionObj::Create();
    if (!s) return core::Fail(s.error());
    out = StoredOutboundGroup{std::move(*s), now(), 0, {}};
    // Built before anything is encrypted, while the session is still at its first index, so our
    // copy can decrypt every message of the session.
    auto inbound = InboundGroupSessionObj::Create(out->session.SessionKey());
    if (!inbound) return core::Fail(inbound.error());
    ownInbound = std::move(*inbound);
  }

  // Every device of every member gets the session key once.
  std::vector<std::string> outdated;
  for (const auto& m : members) {
    auto t = store_->TrackedUser(m);
    if (!t) return core::Fail(t.error());
    if (!*t) {
      if (auto st = store_->TrackUser(m); !st) return st;
      // Collected so that one request covers all the users whose lists are missing or outdated.
      outdated.push_back(m);
    } else if ((*t)->outdated) {
      outdated.push_back(m);
    }
  }
  if (!outdated.empty()) {
    if (auto st = queryKeys(ctx, outdated); !st) {
      // Not fatal here: devicesOf below asks again for a user still marked outdated, and a failure
      // there ends the send.
      opts_.logger.Warn("could not refresh device lists before sending", {{"room", roomId}, {"err", st.error()}});
    }
  }
  std::set<std::string> shared(out->sharedWith.begin(), out->sharedWith.end());
  std::vector<std::tuple<std::string, std::string, json>> targets;
  for (const auto& m : members) {
    auto devices = devicesOf(ctx, m, false);
    if (!devices) return core::Fail(devices.error());
    for (const auto& [dev, keys] : devices->items()) {
      // This device has its own inbound copy of the session and needs no message.
      if (m == opts_.userId && dev == opts_.deviceId) continue;
      if (shared.contains(m + " " + dev)) continue;
      targets.emplace_back(m, dev, keys);
    }
  }
  std::vector<std::pair<std::string, OlmSessionObj>> newSessions;
  if (!targets.empty()) {
    // Claiming is a network request, so it is done before the transaction is opened.
    auto claimed = claimOlmSessions(ctx, targets);
    if (!claimed) return core::Fail(claimed.error());
    newSessions = std::move(*claimed);
  }

  // The store's writes of this send go in one transaction, with nothing on the network
  // while it is open. When a room key goes out, it is committed before the to-device
  // messages leave: the new Megolm session, the new Olm sessions and every Olm session
  // advanced by a message, so a ratchet step that went out is never used again. A send that
  // fails leaves those devices out of the shared-with list: the next send gives them the key
  // again with the sessions as they were stored. The final write (the Megolm session after
  // the event's index, the devices now shared with) goes into the same transaction when no
  // key was sent.
  std::optional<core::Transaction> txn;
  if (ownInbound || !targets.empty()) {
    auto begun = store_->Begin();
    if (!begun) return core::Wrap("store the room's session", begun.error());
    txn.emplace(std::move(*begun));
  }
  if (ownInbound) {
    // Filed under our own identity and signing key like any received key, so Decrypt's check of
    // the sender's devices also works for our own events.
    if (auto st = store_->SaveInboundGroup(roomId, identity_.curve25519, identity_.ed25519, false, *ownInbound); !st) {
      return st;
    }
    if (auto st = store_->SaveOutboundGroup(roomId, *out); !st) return st;
  }
  for (const auto& [curve, session] : newSessions) {
    // Must come before the loop below, because olmEncrypt reads its sessions from the store.
    if (auto st = store_->SaveOlmSession(curve, session, now()); !st) return st;
  }
  if (!targets.empty()) {
    json roomKey = {{"algorithm", kMegolmAlgorithm},
                    {"room_id", roomId},
                    {"session_id", out->session.Id()},
                    {"session_key", out->session.SessionKey()}};
    json messages = json::object();
    std::vector<std::string> newlyShared;
    for (const auto& [user, dev, keys] : targets) {
      auto encrypted = olmEncrypt(user, keys, "m.room_key", roomKey);
      // The device also stays out of newlyShared, so the next send tries it again.
      if (!encrypted) continue;  // no session: already logged when claiming
      messages[user][dev] = std::move(*encrypted);
      newlyShared.push_back(user + " " + dev);
    }
    // If no device could be encrypted for, the transaction stays open and is committed with the
    // final write below.
    if (!messages.empty()) {
      if (auto st = txn->Commit(); !st) return core::Wrap("store olm sessions", st.error());
      txn.reset();
      if (auto st = sendToDevice(ctx, "m.room.encrypted", messages); !st) {
        return core::Wrap("share the room key", st.error());
      }
      // Added only once the server has accepted the messages, and saved by the SaveOutboundGroup
      // below.
      for (auto& s : newlyShared) out->sharedWith.push_back(std::move(s));
    }
  }

  // The room id goes inside the ciphertext, where Decrypt compares it with the room the event
  // appeared in.
  json inner = {{"type", eventType}, {"content", content}, {"room_id", roomId}};
  auto ciphertext = out->session.Encrypt(inner.dump());
  if (!ciphertext) return core::Fail(ciphertext.error());
  // Counts towards the rotation limit that NeedsRotation checks on the next send.
  out->messages++;
  // Stored before the event leaves, so a message index is never used twice.
  if (auto st = store_->SaveOutboundGroup(roomId, *out); !st) return st;
  if (txn) {
    if (auto st = txn->Commit(); !st) return core::Wrap("store the room's session", st.error());
  }
  json encrypted = {{"algorithm", kMegolmAlgorithm},
                    {"sender_key", identity_.curve25519},
                    {"ciphertext", *ciphertext},
                    {"session_id", out->session.Id()},
                    {"device_id", opts_.deviceId}};
  // Copied into the clear because the server needs it to relate events; the encrypted content
  // keeps its own copy.
  if (const json* rel = obj(content, "m.relates_to")) encrypted["m.relates_to"] = *rel;
  eventType = "m.room.encrypted";
  content = std::move(encrypted);
  return core::Ok();
}

// ---- sync position ----

core::Result<std::string> Engine::LoadPosition() {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  return store_->Meta("sync_position");
}

core::Status Engine::SavePosition(const std::string& nextBatch) {
  std::lock_guard lock(mu_);
  if (!store_) return core::Fail("crypto store is closed", core::ErrorKind::Closed);
  // A batch's position should be saved only after ProcessSync has handled the batch. The server
  // does not repeat to-device messages once a later position has been used, so room keys could
  // otherwise be lost in a crash.
  return store_->SetMeta("sync_position", nextBatch);
}

}  // namespace shell::crypto
