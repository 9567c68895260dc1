// current_time: the server's local date, time and time zone.
#pragma once

#include <chrono>
#include <functional>

#include "tools/tool.h"

namespace tools::clock {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// The tool reads the time from now (the system clock when empty).
Tool NewCurrentTime(NowFunc now = {});

}  // namespace tools::clock
