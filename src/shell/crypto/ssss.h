// Secret storage (m.secret_storage.v1.aes-hmac-sha2): account-data secrets encrypted with a
// storage key. Per secret, HKDF-SHA-256 of the key (salt: 32 zero bytes, info: the secret's
// name) gives an AES-256-CTR key and an HMAC-SHA-256 key; the MAC covers the ciphertext.
// A key description proves which key it belongs to by the MAC of 32 zero bytes encrypted
// under the name "".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace shell::crypto {

inline constexpr const char* kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr const char* kDefaultKeyType = "m.secret_storage.default_key";
inline constexpr const char* kMasterSecret = "m.cross_signing.master";
inline constexpr const char* kSelfSigningSecret = "m.cross_signing.self_signing";
inline constexpr const char* kUserSigningSecret = "m.cross_signing.user_signing";

// Account data type of a key description: "m.secret_storage.key.<id>".
std::string KeyDescriptionType(std::string_view keyId);

struct SecretKeys {
  std::string aesKey;  // 32 bytes
  std::string macKey;  // 32 bytes
};
SecretKeys DeriveSecretKeys(std::string_view storageKey, std::string_view name);

// One encrypted item; fields are base64 texts as stored in account data.
struct EncryptedItem {
  std::string iv;
  std::string ciphertext;
  std::string mac;
};

// iv: 16 bytes, or empty for a fresh random one. Bit 63 of the IV is cleared so the
// counter cannot wrap into the nonce half.
core::Result<EncryptedItem> EncryptItem(std::string_view storageKey, std::string_view name,
                                        std::string_view plaintext, std::string_view iv = {});
// Checks the MAC (in constant time) before decrypting; a mismatch fails with "bad MAC".
core::Result<std::string> DecryptItem(std::string_view storageKey, std::string_view name,
                                      const EncryptedItem& item);

// The content of m.secret_storage.key.<id> for a new key (iv empty: random).
core::Result<nlohmann::json> NewKeyDescription(std::string_view storageKey,
                                               std::string_view iv = {});
// Whether storageKey is the key the description was made for; a wrong key fails with
// "recovery key does not match the secret storage key (MAC mismatch)".
core::Status CheckKeyDescription(std::string_view storageKey, const nlohmann::json& description);

// The content stored under a secret's type: {"encrypted": {keyId: {iv, ciphertext, mac}}}.
core::Result<nlohmann::json> EncryptSecret(std::string_view storageKey, std::string_view keyId,
                                           std::string_view name, std::string_view plaintext);
// Fails when the content holds nothing for keyId, or the MAC does not match.
core::Result<std::string> DecryptSecret(std::string_view storageKey, std::string_view keyId,
                                        std::string_view name, const nlohmann::json& content);

// Random bytes from OpenSSL's generator.
std::string RandomSecretBytes(size_t n);

}  // namespace shell::crypto
