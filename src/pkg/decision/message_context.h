// One incoming chat message as the agent runtime sees it.
#pragma once

#include <string>
#include <vector>

namespace pkg::decision {

struct MessageContext {
  std::string SenderID;    // full Matrix user id
  std::string SenderName;  // display name; intake leaves it empty
  std::string RoomID;
  std::string EventID;
  std::string Content;  // message body (later the sanitized or expanded text)
  std::string Command;  // lower-cased command word without prefix; empty for no command
  std::vector<std::string> Args;
  int PowerLevel = 0;
  bool IsDirectMsg = false;
  bool IsMention = false;
  std::vector<std::string> MentionedUserIDs;  // the event's m.mentions.user_ids, as sent
  std::string ThreadID;  // root event of the thread, empty outside threads
};

}  // namespace pkg::decision
