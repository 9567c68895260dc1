// The launcher's life: start-up in order, supervision and shutdown.
#pragma once

#include "launcher/options.h"

namespace launcher {

// Runs the launcher in the current working directory with parsed options until SIGINT or
// SIGTERM; returns the exit status. Call it before the process starts any other thread.
int RunLauncher(const Options& opts);

}  // namespace launcher
