// `launcher check`: reads every agent file, the security policy and the orchestrator's file as
// a start would, reports each fault and starts or contacts nothing.
#pragma once

#include <ostream>

#include "launcher/options.h"

namespace launcher {

// Checks the files of the working directory (the agent files of opts.configs, or the
// discovered ones) and writes one line per finding to out, compiler style:
//   agents/x/config.yaml:12: warning: unknown key matrix.acces_token_env (did you mean access_token_env?)
//   agents/y/config.yaml: error: env var Y_TOKEN is not set (matrix.access_token_env)
// then one summary line. Returns 1 when there is an error (something a start would fail or
// skip on), else 0; warnings alone pass.
int RunCheck(const Options& opts, std::ostream& out);

}  // namespace launcher
