// The open-file limit of the process. Each agent holds sockets, database and log files; the
// usual soft limit of 1024 is easily reached by a fleet under a burst, while the hard limit
// is usually far higher and may be taken without privileges.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace core {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit after raising
  uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (capped where the kernel refuses
// "unlimited"); returns the limits before and after.
Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace core
