// What the launcher drives: a full agent or a command-only robot.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pkg/command/spec.h"

namespace devagents {

using pkg::command::CommandHandler;
using pkg::command::Spec;

// What an operator's health report shows of a runner's Matrix sync.
struct RunnerHealth {
  bool syncing = false;  // the sync loop runs
  std::optional<std::chrono::system_clock::time_point> lastSyncOK;
  std::optional<std::chrono::system_clock::time_point> positionAdvanced;
  int syncFailures = 0;  // consecutive failed /sync requests
  std::string lastSyncError;
  bool encrypted = false;      // runs with end-to-end encryption
  int64_t undecryptable = 0;  // encrypted events that failed to decrypt since the start
  std::string crossSigning;   // own device's trust state; empty when unresolved
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs until ctx is cancelled or the Matrix sync ends; returns the sync's error.
  virtual core::Status Run(const core::Context& ctx) = 0;
  // Cancels Run. Before Run has started it closes nothing, but the Run that follows ends
  // at once: a reload's stop may come before the runner's task has called Run.
  virtual void Stop() = 0;
  // Closed once, when Run returns.
  virtual core::Signal Done() const = 0;
  // Adds a chat command; called before Run.
  virtual void RegisterCommand(Spec spec, CommandHandler handler) = 0;
  // A snapshot of the sync loop's state; safe from any thread.
  virtual RunnerHealth Health() const { return {}; }
};

}  // namespace devagents
