/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary calls on a background task, so no code runs
 * inside an asynchronous signal handler. The signals are blocked and read from a signalfd: the
 * first stop signal runs the callback, and each SIGHUP read is offered to a channel. An eventfd
 * wakes the task so that release can end it before the descriptors are closed.
 */
#include "launcher/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace launcher {
namespace {

sigset_t launcherSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// Threads inherit the mask of their creator, so this must run before other threads start; an
// unblocked thread could still take the signal's default action, which ends the process.
void BlockLauncherSignals() {
  sigset_t set = launcherSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

core::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void()> onStop,
                                                                  core::Channel<int>& hangups) {
  BlockLauncherSignals();
  sigset_t set = launcherSignals();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return core::Fail(std::string("signalfd: ") + std::strerror(errno));
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    ::close(sfd);
    return core::Fail(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(sfd, efd, std::move(onStop), hangups));
}

SignalWatcher::SignalWatcher(int signalFd, int wakeFd, std::function<void()> onStop,
                             core::Channel<int>& hangups)
    : signalFd_(signalFd), wakeFd_(wakeFd), onStop_(std::move(onStop)), hangups_(hangups) {
  task_.Go([this] { loop(); });
}

SignalWatcher::~SignalWatcher() { Release(); }

void SignalWatcher::loop() {
  bool stopped = false;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a release wins over a signal that is ready at the same moment.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      hangups_.TrySend(SIGHUP);
    } else if (!stopped) {
      // A SIGINT followed by a SIGTERM runs the callback once; the loop keeps reading, so hangups
      // still get through.
      stopped = true;
      onStop_();
    }
  }
}

void SignalWatcher::Release() {
  if (released_) return;
  released_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Joins the loop before its descriptors close; calling this from onStop would wait on itself.
  task_.Wait();
  ::close(signalFd_);
  ::close(wakeFd_);
  // The signals stay blocked: one that arrives between here and the exit stays pending
  // instead of killing a process that has already shut down cleanly.
}

}  // namespace launcher
