// Finding an agent's daily log files as its writer leaves them: the file written now and
// the latest records, for readers that show an agent's output (the management API).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace shell::logger {

// The file the agent's writer appends to now: of its latest day, the file changed last
// (the highest continuation number when two were changed at the same time). Nothing when
// the agent has no plain log file.
std::optional<std::string> CurrentLogFile(std::string_view baseDir, std::string_view agentID);

// The last n records (n > 0) of the agent's log up to now: today's files (UTC) and, when
// they hold fewer, the previous day's, each day's files in the order the writer filled them
// (YYYY-MM-DD.jsonl, then .1, .2, ... .10). A missing agent directory fails as ReadDayLogs
// does.
core::Result<std::vector<std::string>> TailLogs(std::string_view baseDir,
                                                std::string_view agentID,
                                                std::chrono::system_clock::time_point now,
                                                size_t n);

}  // namespace shell::logger
