/*
 * Loads a directory of prompt files in stages: it collects all entries, sorts them, then filters,
 * reads and trims one by one. No file is opened until the listing has succeeded, so a listing
 * error never comes with a partial result.
 */
#include "pkg/command/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/small_file.h"
#include "pkg/message/unicode_text.h"

namespace pkg::command {
namespace {

constexpr std::string_view kSuffix = ".md";

}  // namespace

core::Result<std::vector<PromptCommand>> LoadPromptCommands(const std::filesystem::path& dir,
                                                            std::vector<core::Error>* skipped) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<PromptCommand>{};
  if (ec) {
    return core::Fail(fmt::format("read prompts dir {}: {}", dir.string(), ec.message()));
  }

  std::vector<std::filesystem::directory_entry> entries;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // of ec after it tells an error from a complete listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return core::Fail(fmt::format("read prompts dir {}: {}", dir.string(), ec.message()));
  }
  // Directory order is unspecified; sorting makes the result the same on each run.
  std::ranges::sort(entries, {}, [](const auto& e) { return e.path().filename().string(); });

  std::vector<PromptCommand> out;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    // Only regular files (also through a symlink): opening a FIFO would block the agent.
    std::error_code statErr;
    // With statErr passed in, a dangling link yields false instead of throwing, and is passed over
    // without an entry in skipped.
    if (!std::filesystem::is_regular_file(entry.path(), statErr)) continue;
    auto text = core::ReadSmallFile(entry.path().string());
    if (!text) {
      if (skipped != nullptr) skipped->push_back(std::move(text.error()));
      continue;
    }
    out.push_back({name.substr(0, name.size() - kSuffix.size()),
                   std::string(message::TrimSpace(*text))});
  }
  return out;
}

}  // namespace pkg::command
