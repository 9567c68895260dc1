// Prompt commands: Markdown files whose text is sent to the model in place of a command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace pkg::command {

struct PromptCommand {
  std::string Name;     // file name without ".md", case kept
  std::string Content;  // file text without leading and trailing white space
};

// Reads every "*.md" file of dir (case-sensitive suffix, in name order). A missing dir
// gives an empty list; any other listing error is returned; a file that cannot be read or
// is larger than core::kMaxSmallFileBytes is skipped, and its error added to *skipped.
core::Result<std::vector<PromptCommand>> LoadPromptCommands(
    const std::filesystem::path& dir, std::vector<core::Error>* skipped = nullptr);

}  // namespace pkg::command
