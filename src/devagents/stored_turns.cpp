/*
 * Opens the record of stored turns and builds the ids kept in it. Failure to open is not fatal:
 * the caller gets an in-memory record instead, which does not outlast the process.
 */
#include "devagents/stored_turns.h"

#include <filesystem>
#include <system_error>

namespace devagents {

std::shared_ptr<shell::matrix::HandledLog> OpenStoredTurns(const std::string& dataDir,
                                                           const core::Logger& logger) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  const std::string path = (std::filesystem::path(dataDir) / kStoredTurnsFile).string();
  if (ec) {
    logger.Warn("could not open the record of stored user turns, kept in memory",
                {{"path", path}, {"err", ec.message()}});
    return shell::matrix::HandledLog::InMemory();
  }
  auto opened = shell::matrix::HandledLog::Open(path);
  if (!opened) {
    logger.Warn("could not open the record of stored user turns, kept in memory",
                {{"path", path}, {"err", opened.error()}});
    return shell::matrix::HandledLog::InMemory();
  }
  return *opened;
}

// The first action keeps the bare event id and later ones add their index: for event "$abc", n = 0
// gives "$abc" and n = 2 gives "$abc#2".
std::string StoredTurnID(const std::string& eventID, int n) {
  if (eventID.empty()) return "";
  return n == 0 ? eventID : eventID + "#" + std::to_string(n);
}

}  // namespace devagents
