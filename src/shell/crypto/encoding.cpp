/*
 * Converts bytes to and from hexadecimal, compares byte strings, and produces the text a signature
 * covers; malformed input comes back as an InvalidArgument failure.
 */
#include "shell/crypto/encoding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "shell/crypto/canonical_json.h"

namespace shell::crypto {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be read as unsigned: a negative char would make c >> 4 a negative index into
  // kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

core::Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return core::Fail("invalid hexadecimal text: odd length", core::ErrorKind::InvalidArgument);
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return core::Fail(
          fmt::format("invalid hexadecimal character at offset {}", hi < 0 ? i : i + 1),
          core::ErrorKind::InvalidArgument);
    }
    // For "4f", hi is 4 and lo is 15, so the byte is (4 << 4) | 15 = 79.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length returns at once; the constant time covers the contents.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<std::string> SignableJSON(const nlohmann::json& object) {
  if (!object.is_object()) {
    return core::Fail("signed value is not a JSON object", core::ErrorKind::InvalidArgument);
  }
  nlohmann::json copy = object;
  // Removed from the copy, since the caller still needs the signatures to check them.
  copy.erase("signatures");
  copy.erase("unsigned");
  try {
    return CanonicalJSON(copy);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string("signed value cannot be written as canonical JSON: ") + e.what(),
                      core::ErrorKind::InvalidArgument);
  }
}

}  // namespace shell::crypto
