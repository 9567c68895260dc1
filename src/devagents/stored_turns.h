// The record of the questions an agent has stored in its memory, by message event. A
// message whose handling was cut short by the stop deadline after its user turn was stored
// is delivered again with the next run (it was not handled); this record tells that run the
// turn is already in memory, so it is not stored a second time. Kept in the agent's data
// directory beside the record of handled events, outside the memory database, whose file
// format stays as it is.
#pragma once

#include <memory>
#include <string>

#include "core/log.h"
#include "shell/matrix/handled_log.h"

namespace devagents {

inline constexpr char kStoredTurnsFile[] = "stored_user_turns.txt";

// The record in dataDir (created when missing); when it cannot be opened, a warning and a
// record kept in memory for this run.
std::shared_ptr<shell::matrix::HandledLog> OpenStoredTurns(const std::string& dataDir,
                                                           const core::Logger& logger);

// The record's id for the user turn of the n-th model action of a message (each model
// action stores the turn once); empty for a message without an event id.
std::string StoredTurnID(const std::string& eventID, int n);

}  // namespace devagents
