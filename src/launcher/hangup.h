// The hang-up task: SIGHUP reloads the agent named in run/reload.txt, or every agent.
#pragma once

#include <filesystem>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"

namespace launcher {

class Registry;

// The reload target written by an operator: the file's text without surrounding blanks,
// empty for "*" or when the file is missing or unreadable. The file is deleted in every case.
std::string TakeReloadTarget(const std::filesystem::path& file);

// Until ctx ends: waits for a hang-up, then reloads the target of file (one agent or all)
// on this task, one signal at a time.
void RunHangupTask(const core::Context& ctx, core::Channel<int>& hangups, Registry& registry,
                   const core::Logger& logger, const std::filesystem::path& file);

}  // namespace launcher
