// Arguments of commands written as words: key=value pairs and positional words.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::command {

struct ParsedArgs {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Named;
  std::vector<std::string> Raw;  // the input words, unchanged
};

// Rejoins the words with single blanks and re-splits them honouring quotes, so a quoted
// value the message parser split at a blank comes back whole. "k=v" goes to Named (one
// pair of matching outer quotes around v is removed; a later key wins); a token without
// "=" or starting with "=" goes to Positional.
ParsedArgs ParseArgs(const std::vector<std::string>& words);

// Splits at blanks (byte 32 only) outside quotes. A double or single quote opens a quote
// closed by the same character; quote characters stay in the tokens; there is no escape;
// an unclosed quote runs to the end.
std::vector<std::string> tokenize(std::string_view text);

// The named arguments as a JSON object of strings, keys sorted; empty text for no entries.
std::string ArgsToJSON(const std::map<std::string, std::string>& named);

}  // namespace pkg::command
