// What the action runner needs from the agent's SSH executor: run one command on a
// configured target and hand back its output.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "pkg/tools/specs.h"

namespace shell::effects {

// The outcome of a command that ran to an exit status (zero or not).
struct SSHOutput {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

class SSHExecutor {
 public:
  virtual ~SSHExecutor() = default;
  // Runs spec.Command on spec.Target within spec.Timeout (a duration text; empty sets no
  // limit). A failure to connect, a dropped connection, cancellation and the time limit are
  // errors; a non-zero exit status is not.
  virtual core::Result<SSHOutput> Execute(const core::Context& ctx,
                                          const pkg::tools::SSHCommandSpec& spec) = 0;
};

}  // namespace shell::effects
