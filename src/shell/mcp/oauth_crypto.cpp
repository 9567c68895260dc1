/*
 * Turns raw bytes into the text forms an OAuth client sends: Base64, SHA-256 digests, random
 * tokens and signed JWTs, all through OpenSSL. Base64URL is the common last step of tokens,
 * challenges and the three JWT parts, and it only rewrites what Base64Std produced. No state is
 * kept between calls, so their order does not matter. SignJWT lets the key choose the algorithm
 * and reports failure as an error result, while RandomToken reports it as an empty string.
 */
#include "shell/mcp/oauth_crypto.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace shell::mcp {

std::string Base64Std(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, so 32 bytes need 4 * 11 = 44.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Base64URL(std::string_view bytes) {
  std::string s = Base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string SHA256Bytes(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The length is given explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string RandomToken(size_t n) {
  std::string buf(n, '\0');
  // n counts bytes, not characters: 32 bytes come back as 43 characters.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) return "";
  return Base64URL(buf);
}

std::string PKCEChallenge(const std::string& verifier) { return Base64URL(SHA256Bytes(verifier)); }

core::Result<std::string> SignJWT(const std::string& privateKeyPEM, const std::string& alg,
                                  const std::string& payloadJSON) {
  // The BIO reads the PEM text in place, so privateKeyPEM must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())), BIO_free);
  if (!bio) return core::Fail("jwt: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return core::Fail("jwt: the private key is not a PEM private key");
  const int type = EVP_PKEY_base_id(key.get());
  std::string want;
  if (type == EVP_PKEY_EC) {
    if (EVP_PKEY_bits(key.get()) != 256) return core::Fail("jwt: only P-256 EC keys are supported (ES256)");
    want = "ES256";
  } else if (type == EVP_PKEY_RSA) {
    want = "RS256";
  } else {
    return core::Fail("jwt: the private key is neither an EC (P-256) nor an RSA key");
  }
  // alg can only confirm the key's algorithm, not select another; empty accepts either.
  if (!alg.empty() && alg != want) {
    return core::Fail(fmt::format("jwt: signing algorithm {} does not fit the key ({})", alg, want));
  }
  const std::string header = fmt::format(R"({{"alg":"{}","typ":"JWT"}})", want);
  const std::string input = Base64URL(header) + "." + Base64URL(payloadJSON);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // With no output buffer, this EVP_DigestSign only stores the largest possible signature size in
  // len.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return core::Fail("jwt: signing failed");
  }
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return core::Fail("jwt: signing failed");
  }
  // A DER-encoded ECDSA signature varies in length, so the buffer is cut to what was really
  // written.
  sig.resize(len);
  std::string raw;
  if (want == "ES256") {
    // JWS wants r and s as two 32-byte numbers, not OpenSSL's DER sequence.
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())), ECDSA_SIG_free);
    if (!es) return core::Fail("jwt: signing failed");
    unsigned char rs[64];
    // Padding with leading zeros keeps r at 32 bytes even when its top byte is zero, so s starts
    // at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), rs, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), rs + 32, 32) != 32) {
      return core::Fail("jwt: signing failed");
    }
    raw.assign(reinterpret_cast<const char*>(rs), sizeof rs);
  } else {
    raw.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  return input + "." + Base64URL(raw);
}

}  // namespace shell::mcp
