// What the action runner needs from the agent's SSH executor: run one command on a
// configured target and hand back its output.
#pragma once

#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "pkg/tools/specs.h"

namespace shell::effects {

// The outcome of a command that ended on its own: with an exit status (zero or not) or on a
// signal (Signal holds its name without "SIG", such as "KILL", and ExitCode is -1). Each
// stream keeps at most its first kMaxSSHStreamBytes; a longer one ends with a note of how
// much was dropped.
struct SSHOutput {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  std::string Signal;
};

inline constexpr size_t kMaxSSHStreamBytes = 65536;

// The text a command's outcome is shown as: standard output, then "\nstderr: " and standard
// error when there is any, then "\nended by signal <name>" for a command a signal ended.
inline std::string FormatSSHOutput(const SSHOutput& out) {
  std::string text = out.Stdout;
  if (!out.Stderr.empty()) text += "\nstderr: " + out.Stderr;
  if (!out.Signal.empty()) text += "\nended by signal " + out.Signal;
  return text;
}

class SSHExecutor {
 public:
  virtual ~SSHExecutor() = default;
  // Runs spec.Command on spec.Target within spec.Timeout (a duration text; empty sets no
  // limit). A failure to connect, a dropped connection, cancellation and the time limit are
  // errors; a non-zero exit status and an end on a signal are not.
  virtual core::Result<SSHOutput> Execute(const core::Context& ctx,
                                          const pkg::tools::SSHCommandSpec& spec) = 0;
};

}  // namespace shell::effects
