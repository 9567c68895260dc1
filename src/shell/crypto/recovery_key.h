// The recovery key an operator keeps for an account's secret storage: 32 key bytes behind
// the prefix 0x8B 0x01 and followed by a parity byte (XOR of all bytes before it), written
// in base58 in groups of four characters.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace shell::crypto {

inline constexpr size_t kRecoveryKeyBytes = 32;

// Spaced form, e.g. "EsTc LW2K ...". key must hold 32 bytes.
std::string EncodeRecoveryKey(std::string_view key);
// White space anywhere is ignored. Errors never quote the input.
core::Result<std::string> DecodeRecoveryKey(std::string_view text);

// Bitcoin's base58 alphabet.
std::string EncodeBase58(std::string_view bytes);
core::Result<std::string> DecodeBase58(std::string_view text);

}  // namespace shell::crypto
