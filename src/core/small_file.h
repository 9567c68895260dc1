// Reading the small text files a user edits (configuration, policy, prompts) with a size
// limit: a huge file (by mistake or on purpose) must cost neither the memory of its parse
// nor the start-up time, and must say plainly what is wrong.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace core {

// Far beyond any real configuration, policy or prompt file.
inline constexpr size_t kMaxSmallFileBytes = 256 * 1024;

// The whole file. Errors: "open <path>: <reason>" (kind NotFound for a missing file,
// PermissionDenied when access is refused), "read <path>: <reason>", and
// "<path> is larger than the limit of 262144 bytes" (InvalidArgument), found without
// reading more than the limit.
Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes = kMaxSmallFileBytes);

}  // namespace core
