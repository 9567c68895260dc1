// Text forms shared by logs, errors and chat texts: Go-compatible quoting, durations,
// lists and RFC 3339 times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/signal.h"

namespace core {

// Double-quoted with Go's escapes (\a \b \f \n \r \t \v \\ \" \xNN for invalid bytes,
// \uNNNN / \UNNNNNNNN for non-printable runes); printable Unicode stays as is.
std::string Quote(std::string_view s);

// "1h2m3s", "2m0s", "45s", "1.5s", "500ms", "1µs", "0s", "-1m30s".
std::string FormatDuration(Duration d);
// "30s", "1h30m", "1.5h", "-2m", "300ms", "1us"/"1µs". A bare number (also "0") fails.
Result<Duration> ParseDuration(std::string_view s);

// "[a b c]": a list of texts printed like %v.
std::string FormatList(const std::vector<std::string>& items);

// Text made safe inside HTML elements and quoted attribute values (& < > " ' escaped).
std::string EscapeHTML(std::string_view text);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; in the machine's local
// time zone ("Z" when that is UTC) or in UTC when utc is true.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace core
