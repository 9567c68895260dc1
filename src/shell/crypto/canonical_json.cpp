#include "shell/crypto/canonical_json.h"

#include <array>

#include <nlohmann/json.hpp>

namespace shell::crypto {
namespace {

using json = nlohmann::json;

// Canonical JSON allows only integers in the interoperable range; a float that holds such an
// integer (1e10, -0.0) is written as that integer.
core::Status normaliseNumbers(json& v) {
  constexpr double kMax = 9007199254740991.0;  // 2^53 - 1
  switch (v.type()) {
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!(d >= -kMax && d <= kMax) || d != static_cast<double>(static_cast<int64_t>(d))) {
        return core::Fail("canonical json: non-integer number", core::ErrorKind::InvalidArgument);
      }
      v = static_cast<int64_t>(d);
      return core::Ok();
    }
    case json::value_t::object:
    case json::value_t::array:
      for (auto& item : v) {
        if (auto s = normaliseNumbers(item); !s) return s;
      }
      return core::Ok();
    default:
      return core::Ok();
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

core::Result<std::string> CanonicalJSON(const json& value) {
  json copy = value;
  if (auto s = normaliseNumbers(copy); !s) return core::Fail(s.error());
  // nlohmann keeps object members in a std::map, i.e. sorted by their UTF-8 bytes, which is
  // the same order as sorting by code point.
  try {
    return copy.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return core::Fail(std::string("canonical json: ") + e.what(),
                      core::ErrorKind::InvalidArgument);
  }
}

std::string EncodeBase64(std::string_view bytes) { return encode(bytes, false); }
std::string EncodeBase64Padded(std::string_view bytes) { return encode(bytes, true); }

core::Result<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) {
    return core::Fail("invalid base64 length", core::ErrorKind::InvalidArgument);
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return core::Fail("invalid base64 character", core::ErrorKind::InvalidArgument);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits of a final partial group must be zero in a canonical encoding; tolerate
  // them as every mainstream decoder does.
  return out;
}

}  // namespace shell::crypto
