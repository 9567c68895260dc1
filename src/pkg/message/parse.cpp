#include "pkg/message/parse.h"

#include <algorithm>

#include "pkg/message/unicode_text.h"

namespace pkg::message {
namespace {

bool mentions(std::string_view body, const ParseOptions& opts) {
  if (opts.BotUserID.empty()) return false;
  if (std::ranges::find(opts.MentionedUserIDs, opts.BotUserID) != opts.MentionedUserIDs.end()) {
    return true;
  }
  return body.find(opts.BotUserID) != std::string_view::npos;
}

void setCommand(decision::MessageContext& m, std::string_view word,
                const std::vector<std::string_view>& fields) {
  m.Command = ToLower(word);
  m.Args.assign(fields.begin() + 1, fields.end());
}

}  // namespace

decision::MessageContext Parse(std::string_view body, std::string_view senderID,
                               std::string_view roomID, int powerLevel, bool isDM,
                               const ParseOptions& opts) {
  decision::MessageContext m;
  m.SenderID = senderID;
  m.RoomID = roomID;
  m.Content = body;
  m.PowerLevel = powerLevel;
  m.IsDirectMsg = isDM;
  m.IsMention = mentions(body, opts);
  m.MentionedUserIDs = opts.MentionedUserIDs;

  if (!opts.CommandPrefix.empty()) {
    // The prefix must open the body exactly: a leading blank means no command.
    if (!body.starts_with(opts.CommandPrefix)) return m;
    auto fields = Fields(body.substr(opts.CommandPrefix.size()));
    if (!fields.empty()) setCommand(m, fields.front(), fields);
    return m;
  }

  // Without a prefix every message that has a word is a command; a single leading "!" is
  // still accepted so that "!help" keeps working.
  auto fields = Fields(body);
  if (fields.empty()) return m;
  std::string_view word = fields.front();
  if (word.starts_with('!')) word.remove_prefix(1);
  if (!word.empty()) setCommand(m, word, fields);
  return m;
}

}  // namespace pkg::message
