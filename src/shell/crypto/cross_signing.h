// Ed25519 keys and signed JSON for cross-signing: the account's master key signs the
// self-signing and user-signing keys, the self-signing key signs the account's devices.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace shell::crypto {

inline constexpr size_t kSeedBytes = 32;

// A private signing key as its 32-byte seed, with the public key derived from it.
struct SigningKey {
  std::string seed;       // raw bytes, never logged
  std::string publicKey;  // unpadded base64

  static core::Result<SigningKey> FromSeed(std::string_view seed);
  static SigningKey Generate();
  // Unpadded base64 signature of message.
  core::Result<std::string> Sign(std::string_view message) const;
  ~SigningKey();
};

// publicKey and signature in unpadded (or padded) base64.
bool Ed25519SignatureValid(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// Signs obj's canonical form (without "signatures" and "unsigned") and adds the signature
// under signatures[userId]["ed25519:<keyName>"], keeping signatures already there.
core::Status SignJSON(nlohmann::json& obj, const SigningKey& key, std::string_view userId,
                      std::string_view keyName);
// Whether obj carries a valid signature by publicKey under signatures[userId]["ed25519:<keyName>"].
bool HasValidSignature(const nlohmann::json& obj, std::string_view userId,
                       std::string_view keyName, std::string_view publicKey);

// {"user_id", "usage": [usage], "keys": {"ed25519:<pub>": "<pub>"}}.
nlohmann::json CrossSigningKeyJSON(std::string_view userId, std::string_view usage,
                                   std::string_view publicKey);
// The single ed25519 public key of a cross-signing key object whose user and usage match;
// empty when it does not.
std::string CrossSigningPublicKey(const nlohmann::json& key, std::string_view userId,
                                  std::string_view usage);

// Trust of a device, lowest first; the names are what the diagnostics print.
enum class TrustState {
  Blacklisted,
  Unverified,
  UnknownDevice,
  Forwarded,
  CrossSignedUntrusted,
  CrossSignedTOFU,
  CrossSignedVerified,
  Verified,
};
// "cross-signed-tofu", ...; a value outside the enum prints "invalid".
std::string TrustStateName(TrustState s);

// Trust of deviceKeys (as keys/query returns it) for its owner userId:
// - signed by the self-signing key, which the master key signed: cross-signed, "verified"
//   when the master key is trusted (we hold its private key), "tofu" otherwise;
// - signed by a self-signing key the master key did not sign: cross-signed-untrusted;
// - otherwise unverified.
// masterKey / selfSigningKey may be null json when the server has none.
TrustState ResolveDeviceTrust(std::string_view userId, const nlohmann::json& deviceKeys,
                              const nlohmann::json& masterKey,
                              const nlohmann::json& selfSigningKey, bool masterTrusted);

}  // namespace shell::crypto
