/*
 * Checks Ed25519 signatures over plain text and JSON objects, then the chain built on them, in
 * which a master key signs a self-signing key and that key signs a device. Fixed seeds pin exact
 * output, while the other tests generate keys and check only whether signatures hold and what
 * trust follows. SignJSON writes the signature into the object it is given, so tests sign first
 * and then alter the object or a copy to see the signature fail.
 */
#include "shell/crypto/cross_signing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/crypto/canonical_json.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

// Turns each pair of digits into one byte, so "9d" becomes 157. An odd last digit is dropped, and
// a pair that does not start with a hex digit makes stoi throw.
std::string fromHex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Gives the bytes 0, 1, 2 and so on up to n - 1. The first is a zero byte, so the result has to
// travel as a std::string with its length.
std::string signingSeq(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(i);
  return s;
}

// RFC 8032, test 1, and a signed-JSON vector computed with Python's `cryptography`.
TEST(Ed25519, KnownVectors) {
  auto rfc = SigningKey::FromSeed(
      fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(rfc);
  // Keys and signatures are unpadded Base64: 32 bytes give 43 characters and 64 bytes give 86.
  EXPECT_EQ(rfc->publicKey, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  auto sig = rfc->Sign("");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig,
            "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw");
  EXPECT_TRUE(Ed25519SignatureValid(rfc->publicKey, "", *sig));
  EXPECT_FALSE(Ed25519SignatureValid(rfc->publicKey, "x", *sig));

  auto k = SigningKey::FromSeed(signingSeq(32));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->publicKey, "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg");
  // The object carries an unsigned part and another user's signature. Signing must leave that
  // signature in place, and adding a new one beside it must not invalidate the result.
  json obj = {{"user_id", "@bot:example.org"},
              {"usage", {"master"}},
              {"keys", {{"ed25519:abc", "abc"}}},
              {"unsigned", {{"note", "not signed"}}},
              {"signatures", {{"@other:example.org", {{"ed25519:X", "kept"}}}}}};
  ASSERT_TRUE(SignJSON(obj, *k, "@bot:example.org", "KEY"));
  EXPECT_EQ(obj["signatures"]["@bot:example.org"]["ed25519:KEY"],
            "E3EjftVrTq1Wwvd6iiToBKYO7ln0WAfyB7ZzKM8k6vufwDo3pTg2DaUyIIKcxLMis9hIvyMdr53hHMzJrxxRBg");
  EXPECT_EQ(obj["signatures"]["@other:example.org"]["ed25519:X"], "kept");
  EXPECT_TRUE(HasValidSignature(obj, "@bot:example.org", "KEY", k->publicKey));
}

TEST(Ed25519, SignatureChecksRefuseEverythingElse) {
  auto k = SigningKey::Generate();
  auto other = SigningKey::Generate();
  // A cross-signing key is named by its own public key, which is why k.publicKey serves as both
  // key name and key in the checks below. Device signatures use the device id as the name.
  json obj = CrossSigningKeyJSON("@a:x", "master", k.publicKey);
  ASSERT_TRUE(SignJSON(obj, k, "@a:x", k.publicKey));
  struct Case {
    const char* what;
    json obj;
    std::string user, keyName, pub;
    bool want;
  };
  // The copies are taken after signing, so each still carries the signature made over the original
  // content.
  json changed = obj;
  changed["usage"] = {"self_signing"};
  json garbled = obj;
  // Not decodable as Base64; the check has to answer false for it instead of failing in another
  // way.
  garbled["signatures"]["@a:x"]["ed25519:" + k.publicKey] = "!!!";
  json withUnsigned = obj;
  withUnsigned["unsigned"] = {{"device_display_name", "x"}};
  const Case cases[] = {
      {"valid", obj, "@a:x", k.publicKey, k.publicKey, true},
      {"unsigned is outside the signature", withUnsigned, "@a:x", k.publicKey, k.publicKey, true},
      {"other public key", obj, "@a:x", k.publicKey, other.publicKey, false},
      {"other user", obj, "@b:x", k.publicKey, k.publicKey, false},
      {"other key name", obj, "@a:x", "DEVICE", k.publicKey, false},
      {"content changed", changed, "@a:x", k.publicKey, k.publicKey, false},
      {"garbled signature", garbled, "@a:x", k.publicKey, k.publicKey, false},
      {"not an object", json::array(), "@a:x", k.publicKey, k.publicKey, false},
      {"empty key", obj, "@a:x", k.publicKey, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasValidSignature(c.obj, c.user, c.keyName, c.pub), c.want) << c.what;
  }
  // Five bytes, where an Ed25519 seed needs 32.
  EXPECT_FALSE(SigningKey::FromSeed("short"));
}

TEST(CrossSigning, PublicKeyOfKeyObjects) {
  json good = CrossSigningKeyJSON("@a:x", "self_signing", "PUB");
  EXPECT_EQ(CrossSigningPublicKey(good, "@a:x", "self_signing"), "PUB");
  EXPECT_EQ(CrossSigningPublicKey(good, "@a:x", "master"), "");
  EXPECT_EQ(CrossSigningPublicKey(good, "@b:x", "self_signing"), "");
  // The name after "ed25519:" has to repeat the key itself. Here the name says OTHER and the value
  // PUB, so no key is returned.
  json mismatched = good;
  mismatched["keys"] = {{"ed25519:OTHER", "PUB"}};
  EXPECT_EQ(CrossSigningPublicKey(mismatched, "@a:x", "self_signing"), "");
  // nullptr becomes a JSON null, which gives an empty string just like a wrong user or usage.
  EXPECT_EQ(CrossSigningPublicKey(nullptr, "@a:x", "self_signing"), "");
}

// One account: master signs self-signing, self-signing signs the device.
struct Account {
  std::string user = "@bot:example.org";
  SigningKey device = SigningKey::Generate();
  SigningKey master = SigningKey::Generate();
  SigningKey selfSigning = SigningKey::Generate();
  json deviceKeys, masterKey, sskKey;

  // The device starts out signed by its own key only, and the two cross-signing keys start
  // unsigned. signSsk and signDevice add one link of the chain each, so a test can leave either
  // out.
  Account() {
    deviceKeys = {{"user_id", user},
                  {"device_id", "DEV"},
                  {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                  {"keys", {{"ed25519:DEV", device.publicKey}, {"curve25519:DEV", "curve"}}}};
    EXPECT_TRUE(SignJSON(deviceKeys, device, user, "DEV"));
    masterKey = CrossSigningKeyJSON(user, "master", master.publicKey);
    sskKey = CrossSigningKeyJSON(user, "self_signing", selfSigning.publicKey);
  }
  void signSsk() { EXPECT_TRUE(SignJSON(sskKey, master, user, master.publicKey)); }
  void signDevice() { EXPECT_TRUE(SignJSON(deviceKeys, selfSigning, user, selfSigning.publicKey)); }
};

TEST(CrossSigning, TrustOfOwnDevice) {
  struct Case {
    const char* what;
    bool signSsk, signDevice, masterTrusted, dropMaster;
    TrustState want;
  };
  // Without the device's link the result is Unverified. With it, a missing master key or an
  // unsigned self-signing key gives CrossSignedUntrusted. Only a complete chain lets masterTrusted
  // decide between CrossSignedVerified and CrossSignedTOFU.
  const Case cases[] = {
      {"fully signed, master held", true, true, true, false, TrustState::CrossSignedVerified},
      {"fully signed, master from server", true, true, false, false, TrustState::CrossSignedTOFU},
      {"device signed, ssk not signed by master", false, true, true, false,
       TrustState::CrossSignedUntrusted},
      {"device signed, no master key", true, true, true, true, TrustState::CrossSignedUntrusted},
      {"device not signed", true, false, true, false, TrustState::Unverified},
  };
  for (const auto& c : cases) {
    Account a;
    if (c.signSsk) a.signSsk();
    if (c.signDevice) a.signDevice();
    // A default json is null, so the resolver sees no master key object at all, although the
    // self-signing key still carries the master's signature.
    json master = c.dropMaster ? json() : a.masterKey;
    EXPECT_EQ(ResolveDeviceTrust(a.user, a.deviceKeys, master, a.sskKey, c.masterTrusted), c.want)
        << c.what;
  }

  Account forged;
  forged.signSsk();
  forged.signDevice();
  forged.deviceKeys["keys"]["curve25519:DEV"] = "swapped";  // breaks both signatures
  // A trusted master does not help once the device's signed content has changed.
  EXPECT_EQ(ResolveDeviceTrust(forged.user, forged.deviceKeys, forged.masterKey, forged.sskKey, true),
            TrustState::Unverified);
  // The user asked for differs from the user_id in the device keys, and this gives a different
  // state from a failed signature.
  EXPECT_EQ(ResolveDeviceTrust("@someone:else", forged.deviceKeys, forged.masterKey, forged.sskKey,
                               true),
            TrustState::UnknownDevice);
}

TEST(CrossSigning, TrustStateNames) {
  const std::pair<TrustState, const char*> names[] = {
      {TrustState::Blacklisted, "blacklisted"},
      {TrustState::Unverified, "unverified"},
      {TrustState::UnknownDevice, "unknown-device"},
      {TrustState::Forwarded, "forwarded"},
      {TrustState::CrossSignedUntrusted, "cross-signed-untrusted"},
      {TrustState::CrossSignedTOFU, "cross-signed-tofu"},
      {TrustState::CrossSignedVerified, "cross-signed-verified"},
      {TrustState::Verified, "verified"},
      {static_cast<TrustState>(42), "invalid"},
  };
  for (const auto& [s, name] : names) EXPECT_EQ(TrustStateName(s), name);
}

}  // namespace
}  // namespace shell::crypto
