// The text form of times in the memory database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace shell::memory {

// "2025-03-01 10:20:30.123456789 +0000 UTC": UTC, fraction with trailing zeros dropped and
// left out (dot included) when zero. All values share the suffix, so text order is time order.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Accepts FormatTime's form, SQLite's CURRENT_TIMESTAMP ("2025-03-01 10:20:30", UTC) and
// RFC 3339 ("2025-03-01T10:20:30.5Z", "...+02:00"); a numeric offset is honoured.
core::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace shell::memory
