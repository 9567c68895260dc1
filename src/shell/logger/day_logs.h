// Reading a day's log records back, and the dates carried by log file names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace shell::logger {

// Every record of that day for the agent, as raw JSON lines, file by file in byte-wise name
// order (so continuation files come before the day's first file). Plain and gzipped files
// are read; a file that cannot be read, or that holds a line of 1 MiB or more, is skipped.
// A missing or unreadable directory fails with "read dir <dir>: <cause>".
core::Result<std::vector<std::string>> ReadDayLogs(std::string_view baseDir,
                                                   std::string_view agentID,
                                                   std::chrono::year_month_day date);
// The same for the calendar day of t in the machine's local time zone (or in UTC).
core::Result<std::vector<std::string>> ReadDayLogs(std::string_view baseDir,
                                                   std::string_view agentID,
                                                   std::chrono::system_clock::time_point t,
                                                   bool utc = false);

// The lines of one log file (gzip when the name ends in .gz), empty lines left out.
core::Result<std::vector<std::string>> readLogFile(const std::string& path);

// The date in a log file name: "2025-03-04.jsonl", "2025-03-04.2.jsonl" and their .gz forms
// give 2025-03-04; a name without a valid date ("notes.jsonl") gives nothing.
std::optional<std::chrono::year_month_day> parseDateFromFilename(std::string_view name);

// Parses exactly "YYYY-MM-DD" into a valid calendar date.
std::optional<std::chrono::year_month_day> parseDay(std::string_view text);

}  // namespace shell::logger
