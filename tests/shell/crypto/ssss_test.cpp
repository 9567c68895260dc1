/*
 * Checks how secrets are sealed under one storage key: keys are derived per secret name, an item
 * is encrypted and given a MAC, a key description tells whether a storage key is the right one,
 * and whole secrets are wrapped under a key id. Fixed vectors pin the derivation and the item
 * format; round trips and altered content cover the rest.
 */
#include "shell/crypto/ssss.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/crypto/canonical_json.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

// The casts to uint8_t matter where char is signed: a byte such as 0xc1 would otherwise be a
// negative index. Here it gives d[12] and d[1], so "c1".
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (char c : b) {
    out += d[uint8_t(c) >> 4];
    out += d[uint8_t(c) & 15];
  }
  return out;
}

// Bytes 0, 1 up to n - 1; 32 of them serve as the storage key, 16 as an IV.
std::string ssssSeq(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(i);
  return s;
}

// Vectors computed independently with Python's `cryptography` (HKDF-SHA-256 with 32 zero
// bytes of salt, AES-256-CTR, HMAC-SHA-256), storage key = bytes 0..31.
TEST(SecretStorage, DerivesKnownKeys) {
  auto k = DeriveSecretKeys(ssssSeq(32), "m.cross_signing.master");
  EXPECT_EQ(hex(k.aesKey), "c1dd6e82937327ccd98350cf7f63c43da2b676766e22ea761986317788fe839a");
  EXPECT_EQ(hex(k.macKey), "87ed3b0b11d0c9dce18e117eb872199c6bd87a439b3b190f09a75cc2cbb2c902");
}

// One item with its IV given by the caller, which makes the result repeatable and lets it be
// compared with fixed text.
struct ItemCase {
  std::string name, plaintext, iv;
  EncryptedItem want;
};

TEST(SecretStorage, EncryptsKnownItems) {
  const ItemCase cases[] = {
      // the key check: 32 zero bytes under the empty name
      {"", std::string(32, '\0'), std::string(16, '\0'),
       {"AAAAAAAAAAAAAAAAAAAAAA==", "/dMWW9G4gavtAhftDTRuHzgCndaRvpA2yTjJeeo2KLY=",
        "Gv+0yDqPNdj9zSgvL1FUew0ODALBHY/PO5cLnkGX55w="}},
      // bit 63 of the IV is cleared before use
      {"", std::string(32, '\0'), std::string(16, '\xff'),
       {"//////////9//////////w==", "x1JEFByCOjB3aGhXLRcTtfKvtMDlRM5lZ10ZeIGFTBI=",
        "r1SV7uwn7GHV06UAnQWJKVecxcjeGLL4awv63dqxWXc="}},
      {"m.cross_signing.master", "hello secret", ssssSeq(16),
       {"AAECAwQFBgcICQoLDA0ODw==", "ILXpm1w80YkmGGOx",
        "5rZhfb3p/odSopepJUCAR0+MYwVcZZ6h5RX+3EFenIw="}},
  };
  for (const auto& c : cases) {
    auto got = EncryptItem(ssssSeq(32), c.name, c.plaintext, c.iv);
    ASSERT_TRUE(got);
    // The IV handed back is the one really used. Sixteen 0xff bytes come back with 0x7f at byte 8,
    // which is the '9' in the middle of the expected base64.
    EXPECT_EQ(got->iv, c.want.iv);
    EXPECT_EQ(got->ciphertext, c.want.ciphertext);
    EXPECT_EQ(got->mac, c.want.mac);
    // Opens the expected item, not the one just made, so decryption is held to the vector on its
    // own.
    auto back = DecryptItem(ssssSeq(32), c.name, c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.plaintext);
  }
}

TEST(SecretStorage, KeyDescriptionChecksTheKey) {
  json desc = {{"algorithm", kSecretStorageAlgorithm},
               {"iv", "AAAAAAAAAAAAAAAAAAAAAA"},  // unpadded is accepted too
               {"mac", "Gv+0yDqPNdj9zSgvL1FUew0ODALBHY/PO5cLnkGX55w="}};
  EXPECT_TRUE(CheckKeyDescription(ssssSeq(32), desc));

  std::string other = ssssSeq(32);
  // A single flipped bit in the last byte must be enough for a mismatch.
  other[31] ^= 1;
  auto wrong = CheckKeyDescription(other, desc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "recovery key does not match the secret storage key (MAC mismatch)");

  struct Bad {
    json desc;
    const char* error;
  };
  // Apart from the array, the entries spoil one field and take the others from the good
  // description, so the error can be tied to that field. "AAAA" is valid base64 but decodes to 3
  // bytes, too short for a 16-byte IV.
  const Bad bad[] = {
      {json::array(), "secret storage key description is not an object"},
      {{{"algorithm", "m.other"}, {"iv", desc["iv"]}, {"mac", desc["mac"]}},
       "unsupported secret storage algorithm"},
      {{{"algorithm", kSecretStorageAlgorithm}, {"iv", desc["iv"]}},
       "secret storage key description has no iv/mac"},
      {{{"algorithm", kSecretStorageAlgorithm}, {"iv", "AAAA"}, {"mac", desc["mac"]}},
       "secret storage key description is malformed"},
  };
  for (const auto& b : bad) {
    auto r = CheckKeyDescription(ssssSeq(32), b.desc);
    ASSERT_FALSE(r) << b.desc.dump();
    EXPECT_EQ(r.error().Message(), b.error);
  }

  // A new description is bound to the key it was made from: the other key must fail against it.
  auto fresh = NewKeyDescription(other);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(CheckKeyDescription(other, *fresh));
  EXPECT_FALSE(CheckKeyDescription(ssssSeq(32), *fresh));
}

TEST(SecretStorage, SecretsRoundTripAndRefuseTampering) {
  const std::string key = ssssSeq(32);
  const std::string seed = EncodeBase64(std::string(32, '\x42'));
  auto content = EncryptSecret(key, "KEYID", kSelfSigningSecret, seed);
  ASSERT_TRUE(content);
  auto back = DecryptSecret(key, "KEYID", kSelfSigningSecret, *content);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, seed);

  // the name is part of the key derivation: a secret copied under another type fails
  auto swapped = DecryptSecret(key, "KEYID", kMasterSecret, *content);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "decrypt m.cross_signing.master: bad MAC");

  json tampered = *content;
  std::string ct = tampered["encrypted"]["KEYID"]["ciphertext"];
  // Picks a letter that differs from the present one and is still base64, so the failure comes
  // from the MAC and not from decoding.
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  tampered["encrypted"]["KEYID"]["ciphertext"] = ct;
  auto t = DecryptSecret(key, "KEYID", kSelfSigningSecret, tampered);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "decrypt m.cross_signing.self_signing: bad MAC");

  auto otherKeyId = DecryptSecret(key, "OTHER", kSelfSigningSecret, *content);
  ASSERT_FALSE(otherKeyId);
  EXPECT_EQ(otherKeyId.error().Message(),
            "secret m.cross_signing.self_signing is not stored under the default key");

  // Content without an "encrypted" part gets another error than content encrypted under a
  // different key id.
  auto notEncrypted = DecryptSecret(key, "KEYID", kSelfSigningSecret, json::object());
  ASSERT_FALSE(notEncrypted);
  EXPECT_EQ(notEncrypted.error().Message(), "secret m.cross_signing.self_signing is not encrypted");
}

}  // namespace
}  // namespace shell::crypto
