// What the launcher drives: a full agent or a command-only robot.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pkg/command/spec.h"

namespace devagents {

using pkg::command::CommandHandler;
using pkg::command::Spec;

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs until ctx is cancelled or the Matrix sync ends; returns the sync's error.
  virtual core::Status Run(const core::Context& ctx) = 0;
  // Cancels a running Run; does nothing before Run has started.
  virtual void Stop() = 0;
  // Closed once, when Run returns.
  virtual core::Signal Done() const = 0;
  // Adds a chat command; called before Run.
  virtual void RegisterCommand(Spec spec, CommandHandler handler) = 0;
};

}  // namespace devagents
