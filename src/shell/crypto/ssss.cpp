/*
 * Encrypts and authenticates named secrets under one storage key, and tests whether a storage key
 * fits a key description. Each operation first derives an AES key and a MAC key from the storage
 * key and a name. EncryptItem and DecryptItem work with that pair, and EncryptSecret and
 * DecryptSecret add the JSON form indexed by key id. The key description functions run the same
 * scheme over a block of zeros, so a key can be tested without any real secret.
 */
#include "shell/crypto/ssss.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/crypto/canonical_json.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Counter mode XORs the input with a key stream, so this one function both encrypts and decrypts,
// and the output is as long as the input. OpenSSL reads 32 key bytes and 16 iv bytes without being
// told their lengths, so callers must check them beforehand.
core::Result<std::string> aesCtr(std::string_view key, std::string_view iv,
                                 std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return core::Fail("aes: out of memory");
  std::string out(in.size(), '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
          1) {
    return core::Fail("aes-256-ctr failed");
  }
  return out;
}

// The time CRYPTO_memcmp takes does not show where two MACs first differ. The sizes are compared
// first because it reads the same number of bytes from both.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<std::string> field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) {
    return core::Fail(std::string("missing ") + name, core::ErrorKind::InvalidArgument);
  }
  return it->get<std::string>();
}

}  // namespace

std::string KeyDescriptionType(std::string_view keyId) {
  return "m.secret_storage.key." + std::string(keyId);
}

std::string RandomSecretBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    // OpenSSL's generator does not fail once seeded; if it ever does, nothing here may
    // continue with predictable key material.
    std::abort();
  }
  return out;
}

// HKDF-SHA256 with the name as its info yields 64 bytes: the first 32 are the AES key, the last 32
// the MAC key. Another name gives unrelated keys, so an item moved to a different name fails its
// MAC check.
SecretKeys DeriveSecretKeys(std::string_view storageKey, std::string_view name) {
  unsigned char out[64] = {};
  const unsigned char salt[32] = {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  size_t outLen = sizeof(out);
  // The chain stops at the first step that fails, so a null context is never used.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, sizeof(salt)) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(),
                                       reinterpret_cast<const unsigned char*>(storageKey.data()),
                                       int(storageKey.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                        reinterpret_cast<const unsigned char*>(name.data()),
                                        int(name.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out, &outLen) == 1;
  if (!ok) std::abort();  // only on a broken OpenSSL; never continue with a zero key
  SecretKeys keys{std::string(reinterpret_cast<char*>(out), 32),
                  std::string(reinterpret_cast<char*>(out) + 32, 32)};
  // This clears the stack copy only; the returned strings belong to the caller, who has to wipe
  // them.
  OPENSSL_cleanse(out, sizeof(out));
  return keys;
}

core::Result<EncryptedItem> EncryptItem(std::string_view storageKey, std::string_view name,
                                        std::string_view plaintext, std::string_view iv) {
  std::string ivBytes = iv.empty() ? RandomSecretBytes(16) : std::string(iv);
  if (ivBytes.size() != 16) return core::Fail("iv must be 16 bytes", core::ErrorKind::InvalidArgument);
  // Clears bit 63 of the counter block, so 0xFF in this byte becomes 0x7F. The low 64 bits then
  // start below 2^63 and do not carry into the upper half for any realistic length, which keeps
  // AES-CTR implementations with 64-bit and 128-bit counters in agreement. A caller's iv is
  // changed too, so the result must carry ivBytes and not iv.
  ivBytes[8] = char(uint8_t(ivBytes[8]) & 0x7f);
  auto keys = DeriveSecretKeys(storageKey, name);
  auto ct = aesCtr(keys.aesKey, ivBytes, plaintext);
  if (!ct) return core::Fail(ct.error());
  // The MAC is taken over the ciphertext, so DecryptItem can test it before it decrypts anything.
  std::string mac = hmacSha256(keys.macKey, *ct);
  OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
  OPENSSL_cleanse(keys.macKey.data(), keys.macKey.size());
  return EncryptedItem{EncodeBase64Padded(ivBytes), EncodeBase64Padded(*ct),
                       EncodeBase64Padded(mac)};
}

core::Result<std::string> DecryptItem(std::string_view storageKey, std::string_view name,
                                      const EncryptedItem& item) {
  auto iv = DecodeBase64(item.iv);
  auto ct = DecodeBase64(item.ciphertext);
  auto mac = DecodeBase64(item.mac);
  if (!iv || !ct || !mac) return core::Fail("malformed encrypted item", core::ErrorKind::InvalidArgument);
  if (iv->size() != 16) return core::Fail("malformed encrypted item: iv", core::ErrorKind::InvalidArgument);
  auto keys = DeriveSecretKeys(storageKey, name);
  // A wrong storage key, a wrong name and an altered ciphertext all end here with the same error.
  // Counter mode itself would accept them and return garbage.
  bool good = equalConstantTime(hmacSha256(keys.macKey, *ct), *mac);
  if (!good) {
    OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
    return core::Fail("bad MAC", core::ErrorKind::PermissionDenied);
  }
  auto plain = aesCtr(keys.aesKey, *iv, *ct);
  OPENSSL_cleanse(keys.aesKey.data(), keys.aesKey.size());
  return plain;
}

core::Result<json> NewKeyDescription(std::string_view storageKey, std::string_view iv) {
  // Only the iv and MAC of the encrypted zeros are kept; the ciphertext can be recomputed by
  // whoever holds the key.
  auto check = EncryptItem(storageKey, "", std::string(32, '\0'), iv);
  if (!check) return core::Fail(check.error());
  return json{{"algorithm", kSecretStorageAlgorithm}, {"iv", check->iv}, {"mac", check->mac}};
}

core::Status CheckKeyDescription(std::string_view storageKey, const json& description) {
  if (!description.is_object()) {
    return core::Fail("secret storage key description is not an object",
                      core::ErrorKind::InvalidArgument);
  }
  auto algo = field(description, "algorithm");
  if (!algo || *algo != kSecretStorageAlgorithm) {
    return core::Fail("unsupported secret storage algorithm", core::ErrorKind::InvalidArgument);
  }
  auto iv = field(description, "iv");
  auto mac = field(description, "mac");
  if (!iv || !mac) {
    return core::Fail("secret storage key description has no iv/mac",
                      core::ErrorKind::InvalidArgument);
  }
  auto ivBytes = DecodeBase64(*iv);
  auto macBytes = DecodeBase64(*mac);
  // The iv length must be settled here because aesCtr takes it on trust.
  if (!ivBytes || ivBytes->size() != 16 || !macBytes) {
    return core::Fail("secret storage key description is malformed",
                      core::ErrorKind::InvalidArgument);
  }
  auto keys = DeriveSecretKeys(storageKey, "");
  // Calls aesCtr directly because EncryptItem would clear a bit of the iv. The stored iv has to be
  // used exactly as written, or a description made with that bit set would not match.
  auto ct = aesCtr(keys.aesKey, *ivBytes, std::string(32, '\0'));
  if (!ct) return core::Fail(ct.error());
  // A mismatch is reported as PermissionDenied, which callers can tell from the InvalidArgument of
  // a malformed description.
  if (!equalConstantTime(hmacSha256(keys.macKey, *ct), *macBytes)) {
    return core::Fail("recovery key does not match the secret storage key (MAC mismatch)",
                      core::ErrorKind::PermissionDenied);
  }
  return core::Ok();
}

core::Result<json> EncryptSecret(std::string_view storageKey, std::string_view keyId,
                                 std::string_view name, std::string_view plaintext) {
  auto item = EncryptItem(storageKey, name, plaintext);
  if (!item) return core::Fail(item.error());
  // Gives {"encrypted": {"<keyId>": {"iv", "ciphertext", "mac"}}}, the shape DecryptSecret
  // expects.
  return json{{"encrypted",
               {{std::string(keyId),
                 {{"iv", item->iv}, {"ciphertext", item->ciphertext}, {"mac", item->mac}}}}}};
}

core::Result<std::string> DecryptSecret(std::string_view storageKey, std::string_view keyId,
                                        std::string_view name, const json& content) {
  // The order matters: content is const, and operator[] on a const json requires the key to exist.
  if (!content.is_object() || !content.contains("encrypted") ||
      !content["encrypted"].is_object()) {
    return core::Fail("secret " + std::string(name) + " is not encrypted",
                      core::ErrorKind::InvalidArgument);
  }
  auto it = content["encrypted"].find(std::string(keyId));
  if (it == content["encrypted"].end() || !it->is_object()) {
    // NotFound sets a secret encrypted only under other keys apart from one whose content is
    // malformed.
    return core::Fail("secret " + std::string(name) + " is not stored under the default key",
                      core::ErrorKind::NotFound);
  }
  auto iv = field(*it, "iv");
  auto ct = field(*it, "ciphertext");
  auto mac = field(*it, "mac");
  if (!iv || !ct || !mac) {
    return core::Fail("secret " + std::string(name) + " is malformed",
                      core::ErrorKind::InvalidArgument);
  }
  auto plain = DecryptItem(storageKey, name, EncryptedItem{*iv, *ct, *mac});
  if (!plain) return core::Wrap("decrypt " + std::string(name), plain.error());
  return plain;
}

}  // namespace shell::crypto
