// The logger of one agent (or of the launcher itself): JSON records into daily files under
// <BaseDir>/<AgentID>/, with a background sweep of old files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace shell::logger {

struct LoggerConfig {
  std::string BaseDir;      // "stdout" means console only; empty means "logs"
  std::string AgentID;
  int64_t MaxSizeMB = 0;    // 50 when zero or below
  int MaxAgeDays = 0;       // 7 when zero or below
  bool Compress = false;
  std::chrono::nanoseconds CleanupInterval{0};  // 24h when zero or below
  core::LogLevel Level = core::LogLevel::Info;
};

struct AgentLogger {
  core::Logger logger;
  // Stops the sweep and closes the log file. Safe to call more than once; the logger keeps
  // working afterwards but its records are dropped.
  std::function<void()> cleanup;
};

// A JSON logger at cfg.Level with agent_id attached. BaseDir "stdout" writes to standard
// output and starts nothing; otherwise the daily file writer is created (its error is
// returned as is) and the sweep starts.
core::Result<AgentLogger> NewAgentLogger(LoggerConfig cfg);

// One sweep of dir: deletes every non-directory named *.jsonl or *.jsonl.gz whose name
// carries a date earlier than now - maxAgeDays days. Errors are ignored; names without a
// date are never deleted.
void sweepOldFiles(const std::string& dir, int maxAgeDays,
                   std::chrono::system_clock::time_point now);

}  // namespace shell::logger
