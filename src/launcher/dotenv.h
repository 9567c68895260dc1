// The `.env` file of a deployment: secrets and addresses the agents' files name, kept beside
// agents/ so that a start from that directory finds them.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace launcher {

struct DotEnvResult {
  std::vector<std::string> set;      // names taken from the file
  std::vector<std::string> kept;     // names the environment already had (the environment wins)
  std::vector<std::string> ignored;  // "line N: <why>" for lines that are not NAME=value
};

// Reads path and sets every NAME=value it holds that the process environment does not already
// have. Lines: blank and "#" lines are skipped; an optional leading "export "; the value is
// taken as written after the first "=", minus one pair of surrounding double or single quotes;
// no expansion; of a name written twice the first line counts. A missing file is no error
// and sets nothing. Values never appear in the
// result. Call it before the process starts any thread (it changes the environment).
core::Result<DotEnvResult> LoadDotEnv(const std::string& path);

}  // namespace launcher
