// Starting a real server program for a test and waiting until it listens on its loopback port.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "core/subprocess.h"
#include "tests/common/wait.h"
#include "tests/support/free_port.h"

namespace testsupport {

// Starts the program of opts in a process group of its own, its output discarded, and waits
// (at most 20 s) until it accepts connections on port. On success proc holds it and the
// result is empty; else proc is empty (the child ended or killed) and the result says why.
inline std::string StartListeningChild(core::SubprocessOptions opts, int port,
                                       std::unique_ptr<core::Subprocess>& proc) {
  opts.stdout_mode = core::OutputMode::Discard;
  opts.stderr_mode = core::OutputMode::Discard;
  opts.group = core::ProcessGroup::NewGroup;
  auto started = core::Subprocess::Start(opts);
  if (!started) return "start " + opts.argv.front() + ": " + started.error().Message();
  proc = std::move(*started);
  auto exited = [&] {
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(1));
    auto r = proc->Reap(ctx);
    cancel();
    return !r || r->has_value();
  };
  if (testutil::WaitUntil([&] { return CanConnect(port) || exited(); },
                          std::chrono::seconds(20)) &&
      !exited()) {
    return "";
  }
  (void)proc->Kill(SIGTERM);
  (void)proc->Wait(core::Context::Background());
  proc.reset();
  return opts.argv.front() + " did not come up on port " + std::to_string(port);
}

}  // namespace testsupport
