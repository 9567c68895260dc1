// The launcher's signals, read on a task of their own through a signalfd: no work runs in
// an asynchronous signal handler.
#pragma once

#include <functional>
#include <memory>

#include "core/channel.h"
#include "core/error.h"
#include "core/task_group.h"

namespace launcher {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call it before any other thread
// starts, so that every thread inherits the mask and only the watcher sees the signals.
void BlockLauncherSignals();

class SignalWatcher {
 public:
  // onStop runs once, on the watcher's task, for the first SIGINT or SIGTERM; later ones
  // are absorbed. Each SIGHUP is offered to hangups without blocking (a full queue drops it).
  static core::Result<std::unique_ptr<SignalWatcher>> Start(std::function<void()> onStop,
                                                            core::Channel<int>& hangups);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Stops watching. The signals stay blocked, so none of them can end the process later.
  void Release();

 private:
  SignalWatcher(int signalFd, int wakeFd, std::function<void()> onStop,
                core::Channel<int>& hangups);
  void loop();

  int signalFd_;
  int wakeFd_;
  std::function<void()> onStop_;
  core::Channel<int>& hangups_;
  bool released_ = false;
  core::TaskGroup task_;
};

}  // namespace launcher
