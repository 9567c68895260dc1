// Turns a message text into command word, arguments and mention flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/decision/message_context.h"

namespace pkg::message {

struct ParseOptions {
  std::string CommandPrefix;  // "!" usually; empty makes the first word of every message a command
  std::string BotUserID;      // the agent's own user id; empty disables mention detection
  std::vector<std::string> MentionedUserIDs;  // from the event's m.mentions.user_ids
};

// Fills SenderID, RoomID, Content (the body as is), PowerLevel, IsDirectMsg, IsMention,
// MentionedUserIDs, Command (lower case) and Args; every other field stays empty. Never fails: invalid
// UTF-8 is read as U+FFFD for splitting and lower-casing.
decision::MessageContext Parse(std::string_view body, std::string_view senderID,
                               std::string_view roomID, int powerLevel, bool isDM,
                               const ParseOptions& opts);

}  // namespace pkg::message
