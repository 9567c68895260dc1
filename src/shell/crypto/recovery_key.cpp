/*
 * Converts raw bytes to base58 text and back, and builds the checked recovery key on top of that.
 * Encoding frames the key with two prefix bytes and a parity byte, then splits the base58 text
 * into groups. Decoding drops white space, undoes the base58 and tests length, prefix and parity
 * in that order before it hands out the key bytes.
 */
#include "shell/crypto/recovery_key.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace shell::crypto {
namespace {

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint8_t kPrefix0 = 0x8B;
constexpr uint8_t kPrefix1 = 0x01;

int base58Value(char c) {
  const char* p = std::find(kBase58, kBase58 + 58, c);
  return p == kBase58 + 58 ? -1 : int(p - kBase58);
}

}  // namespace

std::string EncodeBase58(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = uint8_t(bytes[i]);
    // Multiplies the number so far by 256 and adds the new byte. For bytes 01 00 the digits go
    // from {1} to {24, 4}, since 256 = 4 * 58 + 24, which prints as "5R".
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number's value, so each is written as a '1' to survive
  // the round trip.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58[*it];
  return out;
}

core::Result<std::string> DecodeBase58(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<uint8_t> bytes;
  for (size_t i = ones; i < text.size(); ++i) {
    int v = base58Value(text[i]);
    if (v < 0) return core::Fail("invalid base58 character", core::ErrorKind::InvalidArgument);
    uint32_t carry = uint32_t(v);
    for (auto& b : bytes) {
      carry += uint32_t(b) * 58;
      b = uint8_t(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += char(*it);
  return out;
}

std::string EncodeRecoveryKey(std::string_view key) {
  std::string raw;
  raw += char(kPrefix0);
  raw += char(kPrefix1);
  raw.append(key);
  uint8_t parity = 0;
  for (char c : raw) parity ^= uint8_t(c);
  raw += char(parity);
  std::string plain = EncodeBase58(raw);
  std::string out;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += plain[i];
  }
  return out;
}

core::Result<std::string> DecodeRecoveryKey(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
  }
  if (compact.empty()) return core::Fail("recovery key is empty", core::ErrorKind::InvalidArgument);
  auto raw = DecodeBase58(compact);
  if (!raw) return core::Fail("recovery key is not valid base58", core::ErrorKind::InvalidArgument);
  // Two prefix bytes and one parity byte surround the key, 35 in all. Testing this first makes the
  // indexing below valid.
  if (raw->size() != kRecoveryKeyBytes + 3) {
    return core::Fail("recovery key has the wrong length", core::ErrorKind::InvalidArgument);
  }
  if (uint8_t((*raw)[0]) != kPrefix0 || uint8_t((*raw)[1]) != kPrefix1) {
    return core::Fail("recovery key has the wrong prefix", core::ErrorKind::InvalidArgument);
  }
  uint8_t parity = 0;
  for (char c : *raw) parity ^= uint8_t(c);
  // The XOR includes the parity byte itself, so an intact key cancels to zero.
  if (parity != 0) {
    return core::Fail("recovery key parity check failed", core::ErrorKind::InvalidArgument);
  }
  return raw->substr(2, kRecoveryKeyBytes);
}

}  // namespace shell::crypto
