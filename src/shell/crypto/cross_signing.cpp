/*
 * Signs and checks JSON objects with Ed25519 through libolm, and derives a device's trust from the
 * signatures above it. SignJSON and HasValidSignature both work on the canonical form without
 * "signatures" and "unsigned", so what one signs is byte for byte what the other checks.
 * SigningKey holds just the seed and the public key; the libolm object is rebuilt from the seed
 * for each signature and wiped afterwards. ResolveDeviceTrust ties these together:
 * CrossSigningPublicKey extracts each cross-signing key and HasValidSignature checks the device's
 * own signature, then the self-signing key's, then the master key's.
 */
#include "shell/crypto/cross_signing.h"

#include <olm/olm.h>
#include <olm/pk.h>
#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/crypto/canonical_json.h"
#include "shell/crypto/ssss.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

// An olm_pk_signing object in its own buffer, wiped on destruction.
class PkSigning {
 public:
  // mem_ is declared before s_ and so exists before olm_pk_signing places the object in it; the
  // declaration order must stay. s_ points into mem_'s heap buffer, which must therefore not be
  // resized.
  PkSigning() : mem_(olm_pk_signing_size()), s_(olm_pk_signing(mem_.data())) {}
  ~PkSigning() {
    olm_clear_pk_signing(s_);
    OPENSSL_cleanse(mem_.data(), mem_.size());
  }
  OlmPkSigning* get() { return s_; }

 private:
  std::vector<uint8_t> mem_;
  OlmPkSigning* s_;
};

// Returns an empty string when there is no canonical form, for example for an object holding 1.5.
// That cannot be confused with a real result, since even an object without members gives "{}".
std::string signedCanonical(const json& obj) {
  json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  auto c = CanonicalJSON(copy);
  return c ? *c : std::string();
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
// away.
SigningKey::~SigningKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

core::Result<SigningKey> SigningKey::FromSeed(std::string_view seed) {
  if (seed.size() != olm_pk_signing_seed_length()) {
    return core::Fail("signing key seed must be 32 bytes", core::ErrorKind::InvalidArgument);
  }
  PkSigning s;
  std::string pub(olm_pk_signing_public_key_length(), '\0');
  std::string seedCopy(seed);
  size_t r = olm_pk_signing_key_from_seed(s.get(), pub.data(), pub.size(), seedCopy.data(),
                                          seedCopy.size());
  // libolm takes the seed through a mutable pointer, hence the copy. It is wiped before the result
  // is examined, so the failure path leaves no seed behind either.
  OPENSSL_cleanse(seedCopy.data(), seedCopy.size());
  if (r == olm_error()) {
    return core::Fail(std::string("signing key: ") + olm_pk_signing_last_error(s.get()));
  }
  SigningKey k;
  k.seed = std::string(seed);
  k.publicKey = pub;
  return k;
}

SigningKey SigningKey::Generate() {
  std::string seed = RandomSecretBytes(kSeedBytes);
  auto k = FromSeed(seed);
  // FromSeed has taken its own copy by now, so this one is wiped whether or not it succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!k) std::abort();  // 32 random bytes are always a valid seed
  return std::move(*k);
}

core::Result<std::string> SigningKey::Sign(std::string_view message) const {
  PkSigning s;
  std::string pub(olm_pk_signing_public_key_length(), '\0');
  std::string seedCopy(seed);
  size_t r = olm_pk_signing_key_from_seed(s.get(), pub.data(), pub.size(), seedCopy.data(),
                                          seedCopy.size());
  OPENSSL_cleanse(seedCopy.data(), seedCopy.size());
  if (r == olm_error()) {
    return core::Fail(std::string("sign: ") + olm_pk_signing_last_error(s.get()));
  }
  std::string sig(olm_pk_signature_length(), '\0');
  if (olm_pk_sign(s.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                  reinterpret_cast<uint8_t*>(sig.data()), sig.size()) == olm_error()) {
    return core::Fail(std::string("sign: ") + olm_pk_signing_last_error(s.get()));
  }
  return sig;
}

bool Ed25519SignatureValid(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // libolm wants unpadded base64 and overwrites the signature buffer.
  auto rawKey = DecodeBase64(publicKey);
  auto rawSig = DecodeBase64(signature);
  // Decoding pins the exact sizes, and re-encoding turns padded or URL-safe input into the single
  // form libolm takes: 43 characters for the 32-byte key, 86 for the 64-byte signature.
  if (!rawKey || rawKey->size() != 32 || !rawSig || rawSig->size() != 64) return false;
  std::string key = EncodeBase64(*rawKey);
  std::string sig = EncodeBase64(*rawSig);
  std::vector<uint8_t> mem(olm_utility_size());
  OlmUtility* u = olm_utility(mem.data());
  size_t r = olm_ed25519_verify(u, key.data(), key.size(), message.data(), message.size(),
                                sig.data(), sig.size());
  olm_clear_utility(u);
  return r != olm_error();
}

core::Status SignJSON(json& obj, const SigningKey& key, std::string_view userId,
                      std::string_view keyName) {
  if (!obj.is_object()) return core::Fail("sign json: not an object", core::ErrorKind::InvalidArgument);
  json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  auto canonical = CanonicalJSON(copy);
  if (!canonical) return core::Wrap("sign json", canonical.error());
  auto sig = key.Sign(*canonical);
  if (!sig) return core::Fail(sig.error());
  // obj is first changed here, after the steps that return a failure, so a refused call leaves it
  // as it was. Missing levels are created, and an earlier signature under the same user and key
  // name is replaced.
  obj["signatures"][std::string(userId)]["ed25519:" + std::string(keyName)] = *sig;
  return core::Ok();
}

bool HasValidSignature(const json& obj, std::string_view userId, std::string_view keyName,
                       std::string_view publicKey) {
  if (!obj.is_object() || publicKey.empty()) return false;
  auto sigs = obj.find("signatures");
  if (sigs == obj.end() || !sigs->is_object()) return false;
  auto byUser = sigs->find(std::string(userId));
  if (byUser == sigs->end() || !byUser->is_object()) return false;
  auto sig = byUser->find("ed25519:" + std::string(keyName));
  if (sig == byUser->end() || !sig->is_string()) return false;
  // The signature just found is not part of the signed text: signedCanonical drops the whole
  // "signatures" member, so signatures added later by other keys do not invalidate this one.
  std::string canonical = signedCanonical(obj);
  if (canonical.empty()) return false;
  return Ed25519SignatureValid(publicKey, canonical, sig->get<std::string>());
}

json CrossSigningKeyJSON(std::string_view userId, std::string_view usage,
                         std::string_view publicKey) {
  return json{{"user_id", std::string(userId)},
              {"usage", json::array({std::string(usage)})},
              {"keys", {{"ed25519:" + std::string(publicKey), std::string(publicKey)}}}};
}

std::string CrossSigningPublicKey(const json& key, std::string_view userId,
                                  std::string_view usage) {
  if (!key.is_object()) return {};
  auto uid = key.find("user_id");
  if (uid == key.end() || !uid->is_string() || *uid != userId) return {};
  auto us = key.find("usage");
  if (us == key.end() || !us->is_array()) return {};
  bool hasUsage = false;
  for (const auto& u : *us) hasUsage = hasUsage || (u.is_string() && u == usage);
  if (!hasUsage) return {};
  auto keys = key.find("keys");
  // A cross-signing key object must hold exactly one key; with two there would be no telling which
  // one signs.
  if (keys == key.end() || !keys->is_object() || keys->size() != 1) return {};
  auto first = keys->begin();
  const std::string name = first.key();
  const json& value = first.value();
  if (!value.is_string() || name.rfind("ed25519:", 0) != 0) return {};
  std::string pub = value.get<std::string>();
  // The key's name must repeat its value: the prefix "ed25519:" is 8 characters, so "ed25519:AbC"
  // gives "AbC", which has to equal the string stored under it.
  if (name.substr(8) != pub) return {};
  return pub;
}

std::string TrustStateName(TrustState s) {
  switch (s) {
    case TrustState::Blacklisted: return "blacklisted";
    case TrustState::Unverified: return "unverified";
    case TrustState::UnknownDevice: return "unknown-device";
    case TrustState::Forwarded: return "forwarded";
    case TrustState::CrossSignedUntrusted: return "cross-signed-untrusted";
    case TrustState::CrossSignedTOFU: return "cross-signed-tofu";
    case TrustState::CrossSignedVerified: return "cross-signed-verified";
    case TrustState::Verified: return "verified";
  }
  // Reached just for a value cast from outside the enum. The switch has no default, so a compiler
  // can warn when a new state lacks a name.
  return "invalid";
}

TrustState ResolveDeviceTrust(std::string_view userId, const json& deviceKeys,
                              const json& masterKey, const json& selfSigningKey,
                              bool masterTrusted) {
  if (!deviceKeys.is_object()) return TrustState::UnknownDevice;
  auto dev = deviceKeys.find("device_id");
  auto keys = deviceKeys.find("keys");
  auto uid = deviceKeys.find("user_id");
  if (dev == deviceKeys.end() || !dev->is_string() || keys == deviceKeys.end() ||
      !keys->is_object() || uid == deviceKeys.end() || *uid != userId) {
    return TrustState::UnknownDevice;
  }
  std::string deviceId = *dev;
  auto ed = keys->find("ed25519:" + deviceId);
  // A device whose keys are not signed by itself is not the device it claims to be.
  if (ed == keys->end() || !ed->is_string() ||
      !HasValidSignature(deviceKeys, userId, deviceId, ed->get<std::string>())) {
    return TrustState::Unverified;
  }
  std::string ssk = CrossSigningPublicKey(selfSigningKey, userId, "self_signing");
  // Cross-signing keys are named by their own public key, so ssk serves both as the key name to
  // look up and as the key to verify with. The master key check below does the same.
  if (ssk.empty() || !HasValidSignature(deviceKeys, userId, ssk, ssk)) {
    return TrustState::Unverified;
  }
  std::string msk = CrossSigningPublicKey(masterKey, userId, "master");
  if (msk.empty() || !HasValidSignature(selfSigningKey, userId, msk, msk)) {
    return TrustState::CrossSignedUntrusted;
  }
  return masterTrusted ? TrustState::CrossSignedVerified : TrustState::CrossSignedTOFU;
}

}  // namespace shell::crypto
