// The small cryptography of the OAuth client: random texts, PKCE, Base64 and the signed
// client assertion (a JWT) of private_key_jwt.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace shell::mcp {

std::string Base64URL(std::string_view bytes);  // without padding
std::string Base64Std(std::string_view bytes);  // with padding
std::string SHA256Bytes(std::string_view data);
// n random bytes as unpadded Base64URL; empty when the random source fails.
std::string RandomToken(size_t n);
// The S256 code challenge of a PKCE verifier.
std::string PKCEChallenge(const std::string& verifier);

// A JWT over payloadJSON signed with the PEM private key: ES256 for a P-256 key, RS256 for
// an RSA key; alg, when set, must agree with the key.
core::Result<std::string> SignJWT(const std::string& privateKeyPEM, const std::string& alg,
                                  const std::string& payloadJSON);

}  // namespace shell::mcp
