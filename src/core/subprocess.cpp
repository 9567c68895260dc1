#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <unordered_set>

#include "core/signal.h"
#include "core/task_group.h"

extern char** environ;

namespace core {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// strerror in lower case, as the rest of our error texts.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    default:
      return ErrorKind::Unknown;
  }
}

Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, errnoText(err)), errnoKind(err));
}

std::string inQuotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Keeps our descriptors off 0-2, so that dup2 onto the child's standard streams never has
// source and target equal (and never clobbers another of our descriptors).
Result<UniqueFd> aboveStdio(int fd) {
  if (fd >= 3) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(errnoError("dup", err));
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errnoError("pipe", errno));
  auto r = aboveStdio(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return Fail(r.error());
  }
  auto w = aboveStdio(fds[1]);
  if (!w) return Fail(w.error());
  return std::make_pair(std::move(*r), std::move(*w));
}

Result<UniqueFd> openDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open /dev/null", errno));
  return aboveStdio(fd);
}

Result<UniqueFd> dupCallerFd(int fd, std::string_view which) {
  if (fd < 0) {
    return Fail(fmt::format("{}: OutputMode::Fd needs a descriptor", which),
                ErrorKind::InvalidArgument);
  }
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Fail(errnoError(fmt::format("{}: dup", which), errno));
  return UniqueFd(copy);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void wakeEventFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// A write to a child that closed its input must come back as EPIPE, not kill the launcher.
// Children get the default disposition back (POSIX_SPAWN_SETSIGDEF below).
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// An eventfd that turns readable when the context ends, so poll can wait on it; made for a
// single wait (Wait and Reap run once per child).
class ContextWaker {
 public:
  static Result<std::unique_ptr<ContextWaker>> Make(const Context& ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(errnoError("eventfd", errno));
    auto w = std::unique_ptr<ContextWaker>(new ContextWaker(fd));
    w->reg_ = ctx.OnCancel([fd] { wakeEventFd(fd); });
    return w;
  }
  ~ContextWaker() {
    reg_.Release();  // the callback is not running and never runs after this
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit ContextWaker(int fd) : fd_(fd) {}
  int fd_;
  CancelRegistration reg_;
};

// The cancellation wake-up of a reader or writer that waits again and again (a line
// protocol's reader blocks once per message): one eventfd, made on the first wait and kept
// for the object's life, armed for each call's context. One waiter at a time: the caller
// holds the lock of the stream it waits on.
class CancelWake {
 public:
  ~CancelWake() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The descriptor to poll while waiting under ctx. reg keeps the arming; drop it (at the
  // latest when the call returns) before the next call arms again.
  Result<int> Arm(const Context& ctx, CancelRegistration& reg) {
    if (fd_ < 0) {
      fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ < 0) return Fail(errnoError("eventfd", errno));
    }
    int fd = fd_;
    reg = ctx.OnCancel([fd] { wakeEventFd(fd); });
    return fd;
  }

  // After poll found the descriptor readable: clears it and says whether ctx has ended.
  // False means a late wake of an earlier call whose context ended after it had returned
  // its result (its callback was already running when the call let go of it): wait on.
  bool Fired(const Context& ctx) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    return ctx.IsDone();
  }

 private:
  int fd_ = -1;
};

enum class Ready { Fd, Other, Timeout };

// Waits until fd has one of events, or other (when >= 0) turns readable, or timeout_ms
// passes (-1: no limit).
Result<Ready> pollTwo(int fd, short events, int other, int timeout_ms) {
  struct pollfd pfds[2] = {{fd, events, 0}, {other, POLLIN, 0}};
  nfds_t n = other >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(pfds, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("poll", errno));
    }
    if (rc == 0) return Ready::Timeout;
    if (pfds[0].revents != 0) return Ready::Fd;
    return Ready::Other;
  }
}

int toPollTimeout(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative entries would make the result depend on the current directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", inQuotes(name)),
              ErrorKind::NotFound);
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Later entries win; the survivors keep the position of their last occurrence.
std::vector<std::string> dedupEnv(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), false);
  for (size_t i = env.size(); i-- > 0;) keep[i] = seen.insert(envName(env[i])).second;
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(std::move(env[i]));
  }
  return out;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGTERM: return "terminated";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return nullptr;
  }
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ExitStatus::Describe() const {
  if (term_signal != 0) {
    const char* name = signalName(term_signal);
    return name != nullptr ? fmt::format("signal: {}", name)
                           : fmt::format("signal: signal {}", term_signal);
  }
  return fmt::format("exit status {}", exit_code);
}

Status ExitStatus::Err() const {
  if (exit_code == 0 && term_signal == 0) return Ok();
  return Fail(Describe());
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

struct Subprocess::Impl {
  // A pipe the caller reads from, with the bytes read past the last line handed out.
  struct PipeReader {
    std::mutex mu;
    int fd = -1;
    CancelWake wake;
    std::string buf;
    size_t scanned = 0;  // no line feed in buf[0, scanned)
    bool eof = false;
  };

  SubprocessOptions opts;
  pid_t pid = -1;
  pid_t pgid = 0;
  UniqueFd pidfd;

  // Guards reaping against Kill: a reaped id may be reused by an unrelated process.
  std::mutex mu;
  bool reaped = false;

  std::mutex waitMu;  // one Wait/Reap at a time
  std::optional<ExitStatus> status;

  // StdinMode::Pipe.
  std::mutex stdinMu;
  UniqueFd stdinW;
  UniqueFd stdinWake;  // wakes a blocked writer when CloseStdin is called
  CancelWake stdinCancel;

  PipeReader outPipe, errPipe;

  // Capture thread: feeds stdin_text, drains captured streams.
  UniqueFd ioStdin, ioOut, ioErr;
  UniqueFd ioWake;  // asks the capture thread to stop
  CapturedOutput outCap, errCap;
  Signal ioDone;
  bool ioRunning = false;
  TaskGroup tasks;

  ~Impl() {
    if (ioRunning) wakeEventFd(ioWake.get());
    tasks.Wait();
    if (outPipe.fd >= 0) ::close(outPipe.fd);
    if (errPipe.fd >= 0) ::close(errPipe.fd);
  }

  void ioLoop();
  Status kill(int sig);
  Result<bool> waitExit(int ctxFd, int timeoutMs);
  Result<std::optional<ExitStatus>> waitImpl(const Context& ctx, bool killOnCancel,
                                            bool draining);
  void stopIo(Duration grace);
};

void Subprocess::Impl::ioLoop() {
  const std::string& text = opts.stdin_text;
  size_t written = 0;
  size_t limit = opts.capture_limit;
  auto append = [limit](CapturedOutput& cap, const char* data, size_t n) {
    if (limit == 0 || cap.text.size() + n <= limit) {
      cap.text.append(data, n);
      return;
    }
    cap.text.append(data, limit - cap.text.size());
    cap.truncated = true;
  };
  std::string chunk(kReadChunk, '\0');

  for (;;) {
    struct pollfd pfds[4];
    nfds_t n = 0;
    pfds[n++] = {ioWake.get(), POLLIN, 0};
    int stdinIdx = -1, outIdx = -1, errIdx = -1;
    if (ioStdin) {
      stdinIdx = static_cast<int>(n);
      pfds[n++] = {ioStdin.get(), POLLOUT, 0};
    }
    if (ioOut) {
      outIdx = static_cast<int>(n);
      pfds[n++] = {ioOut.get(), POLLIN, 0};
    }
    if (ioErr) {
      errIdx = static_cast<int>(n);
      pfds[n++] = {ioErr.get(), POLLIN, 0};
    }
    if (n == 1) break;
    int rc = ::poll(pfds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[0].revents != 0) break;

    if (stdinIdx >= 0 && pfds[stdinIdx].revents != 0) {
      size_t left = text.size() - written;
      ssize_t w = ::write(ioStdin.get(), text.data() + written, std::min(left, kReadChunk));
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == text.size()) ioStdin.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        ioStdin.reset();  // the child closed its input (EPIPE) or went away
      }
    }
    auto drain = [&](int idx, UniqueFd& fd, CapturedOutput& cap) {
      if (idx < 0 || pfds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), chunk.data(), chunk.size());
      if (r > 0) {
        append(cap, chunk.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(outIdx, ioOut, outCap);
    drain(errIdx, ioErr, errCap);
  }
  ioStdin.reset();
  ioOut.reset();
  ioErr.reset();
  ioDone.Close();
}

Status Subprocess::Impl::kill(int sig) {
  std::lock_guard lock(mu);
  if (reaped) return Ok();
  pid_t target = pgid > 0 ? -pgid : pid;
  if (::kill(target, sig) != 0 && errno != ESRCH) {
    return Fail(errnoError(fmt::format("kill {}", target), errno));
  }
  return Ok();
}

// True once the child has exited (it stays a zombie until reaped); false when ctxFd turned
// readable or the timeout passed first.
Result<bool> Subprocess::Impl::waitExit(int ctxFd, int timeoutMs) {
  if (pidfd) {
    auto r = pollTwo(pidfd.get(), POLLIN, ctxFd, timeoutMs);
    if (!r) return Fail(r.error());
    return *r == Ready::Fd;
  }
  // Without pidfd (old kernels): look without reaping, in short steps.
  auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("waitid", errno));
    }
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    auto r = pollTwo(ctxFd, POLLIN, -1, 10);
    if (!r) return Fail(r.error());
    if (ctxFd >= 0 && *r == Ready::Fd) return false;
  }
}

void Subprocess::Impl::stopIo(Duration grace) {
  if (!ioRunning) return;
  if (!ioDone.WaitFor(grace)) wakeEventFd(ioWake.get());
  tasks.Wait();
  ioRunning = false;
}

Result<std::optional<ExitStatus>> Subprocess::Impl::waitImpl(const Context& ctx,
                                                             bool killOnCancel,
                                                             bool draining) {
  std::lock_guard waitLock(waitMu);
  if (status) return status;

  auto waker = ContextWaker::Make(ctx);
  if (!waker) return Fail(waker.error());
  auto exited = waitExit((*waker)->fd(), -1);
  if (!exited) return Fail(exited.error());

  ExitStatus st;
  if (!*exited) {
    if (!killOnCancel) return std::optional<ExitStatus>();
    st.context_error = ctx.Err().value_or(Error::Cancelled());
    if (opts.kill_grace > Duration::zero()) {
      if (auto k = kill(SIGTERM); !k) return Fail(k.error());
      auto gone = waitExit(-1, toPollTimeout(opts.kill_grace));
      if (!gone) return Fail(gone.error());
      if (!*gone) {
        if (auto k = kill(SIGKILL); !k) return Fail(k.error());
      }
    } else if (auto k = kill(SIGKILL); !k) {
      return Fail(k.error());
    }
    auto gone = waitExit(-1, -1);
    if (!gone) return Fail(gone.error());
  }

  // The leader is a zombie now, so its group id cannot have been reused yet.
  if (pgid > 0 && (opts.kill_group_on_exit || st.context_error)) ::kill(-pgid, SIGKILL);

  int wstatus = 0;
  {
    std::lock_guard lock(mu);
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(errnoError(fmt::format("wait {}", pid), errno));
    reaped = true;
  }
  if (WIFEXITED(wstatus)) {
    st.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.term_signal = WTERMSIG(wstatus);
  }

  stopIo(draining ? opts.wait_delay : Duration::zero());
  status = st;
  return status;
}

Subprocess::Subprocess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

Subprocess::~Subprocess() {
  if (!impl_) return;
  bool done;
  {
    std::lock_guard lock(impl_->waitMu);
    done = impl_->status.has_value();
  }
  if (!done) {
    if (impl_->opts.kill_on_destroy) {
      impl_->opts.kill_group_on_exit = true;  // take any strays with it
      (void)impl_->kill(SIGKILL);
      (void)impl_->waitImpl(Context::Background(), true, false);
    } else {
      // Reap it if it already ended; otherwise leave it running on its own.
      std::lock_guard lock(impl_->mu);
      int wstatus = 0;
      if (::waitpid(impl_->pid, &wstatus, WNOHANG) == impl_->pid) impl_->reaped = true;
    }
  }
  impl_->stopIo(Duration::zero());
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(SubprocessOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return Fail("start process: empty command", ErrorKind::InvalidArgument);
  }
  if (options.stdout_mode == OutputMode::Stdout) {
    return Fail("start process: standard output cannot follow itself",
                ErrorKind::InvalidArgument);
  }
  ignoreSigpipe();

  auto path = lookPath(options.argv[0]);
  if (!path) return Fail(path.error());
  if (!options.dir.empty()) {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      return Fail(errnoError(fmt::format("chdir {}", options.dir), errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(errnoError(fmt::format("chdir {}", options.dir), ENOTDIR));
  }

  auto impl = std::make_unique<Impl>();
  SpawnSetup spawn;
  // Descriptors that go to the child; ours are closed once it has started.
  std::vector<UniqueFd> childEnds;

  // Standard input.
  switch (options.stdin_mode) {
    case StdinMode::Null: {
      auto fd = openDevNull(O_RDONLY);
      if (!fd) return Fail(fd.error());
      posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), 0);
      childEnds.push_back(std::move(*fd));
      break;
    }
    case StdinMode::Inherit:
      break;
    case StdinMode::Text:
    case StdinMode::Pipe: {
      auto p = makePipe();
      if (!p) return Fail(p.error());
      posix_spawn_file_actions_adddup2(&spawn.actions, p->first.get(), 0);
      childEnds.push_back(std::move(p->first));
      setNonBlocking(p->second.get());
      if (options.stdin_mode == StdinMode::Text) {
        if (options.stdin_text.empty()) {
          p->second.reset();  // nothing to write: end of input at once
        } else {
          impl->ioStdin = std::move(p->second);
        }
      } else {
        impl->stdinW = std::move(p->second);
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return Fail(errnoError("eventfd", errno));
        impl->stdinWake.reset(wake);
      }
      break;
    }
  }

  // Standard output and error.
  auto setupOutput = [&](OutputMode mode, int target, int callerFd, UniqueFd& capture,
                         Impl::PipeReader& reader, std::string_view which) -> Status {
    switch (mode) {
      case OutputMode::Inherit:
        return Ok();
      case OutputMode::Discard: {
        auto fd = openDevNull(O_WRONLY);
        if (!fd) return Fail(fd.error());
        posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), target);
        childEnds.push_back(std::move(*fd));
        return Ok();
      }
      case OutputMode::Fd: {
        auto fd = dupCallerFd(callerFd, which);
        if (!fd) return Fail(fd.error());
        posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), target);
        childEnds.push_back(std::move(*fd));
        return Ok();
      }
      case OutputMode::Stdout:
        posix_spawn_file_actions_adddup2(&spawn.actions, 1, target);
        return Ok();
      case OutputMode::Capture:
      case OutputMode::Pipe: {
        auto p = makePipe();
        if (!p) return Fail(p.error());
        posix_spawn_file_actions_adddup2(&spawn.actions, p->second.get(), target);
        childEnds.push_back(std::move(p->second));
        setNonBlocking(p->first.get());
        if (mode == OutputMode::Capture) {
          capture = std::move(p->first);
        } else {
          reader.fd = p->first.release();
        }
        return Ok();
      }
    }
    return Ok();
  };
  if (auto s = setupOutput(options.stdout_mode, 1, options.stdout_fd, impl->ioOut,
                           impl->outPipe, "stdout");
      !s) {
    return Fail(s.error());
  }
  if (auto s = setupOutput(options.stderr_mode, 2, options.stderr_fd, impl->ioErr,
                           impl->errPipe, "stderr");
      !s) {
    return Fail(s.error());
  }

  // Nothing of ours survives into the child, whatever other code forgot to mark CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attr, 0);
  } else if (options.group == ProcessGroup::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&spawn.attr, flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&spawn.attr, &mask);
  // Dispositions we ignore (SIGPIPE above) would otherwise be inherited. glibc's spawn
  // also leaves its two internal signals (32, 33) ignored in the new program unless they
  // are in this set, and sigaddset refuses them, so their bits are set directly.
  sigset_t defaults;
  sigemptyset(&defaults);
  constexpr int kWordBits = 8 * sizeof(defaults.__val[0]);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    defaults.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
  }
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);

  std::vector<std::string> env = options.env ? *options.env : CurrentEnvironment();
  env.insert(env.end(), options.env_overrides.begin(), options.env_overrides.end());
  env = dedupEnv(std::move(env));
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // glibc's posix_spawn runs the child on a vfork-like clone and reports a failed exec
  // (or file action) as its return value, so a missing program never looks like a child
  // that exited 127.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &spawn.actions, &spawn.attr, argv.data(),
                         envp.data());
  childEnds.clear();
  if (rc != 0) {
    return Fail(errnoError(fmt::format("exec {}", *path), rc));
  }

  impl->pid = pid;
  if (options.group != ProcessGroup::Inherit) impl->pgid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    impl->pidfd.reset(pidfd);
  }
  impl->opts = std::move(options);

  if (impl->ioStdin || impl->ioOut || impl->ioErr) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      auto child = std::unique_ptr<Subprocess>(new Subprocess(std::move(impl)));
      child.reset();  // kills and reaps it
      return Fail(errnoError("eventfd", err));
    }
    impl->ioWake.reset(wake);
    impl->ioRunning = true;
    Impl* raw = impl.get();
    impl->tasks.Go([raw] { raw->ioLoop(); });
  }
  return std::unique_ptr<Subprocess>(new Subprocess(std::move(impl)));
}

int Subprocess::Pgid() const { return impl_->pgid; }

Status Subprocess::Kill(int sig) { return impl_->kill(sig); }

Result<ExitStatus> Subprocess::Wait(const Context& ctx) {
  auto r = impl_->waitImpl(ctx, true, true);
  if (!r) return Fail(r.error());
  return **r;
}

Result<std::optional<ExitStatus>> Subprocess::Reap(const Context& ctx) {
  return impl_->waitImpl(ctx, false, true);
}

CapturedOutput Subprocess::TakeStdout() {
  std::lock_guard lock(impl_->waitMu);
  if (impl_->ioRunning) return {};
  return std::move(impl_->outCap);
}

CapturedOutput Subprocess::TakeStderr() {
  std::lock_guard lock(impl_->waitMu);
  if (impl_->ioRunning) return {};
  return std::move(impl_->errCap);
}

Status Subprocess::WriteStdin(const Context& ctx, std::string_view data) {
  std::lock_guard lock(impl_->stdinMu);
  if (!impl_->stdinW) return Fail("write stdin: closed", ErrorKind::Closed);
  CancelRegistration armed;
  int cancelFd = -1;
  while (!data.empty()) {
    ssize_t n = ::write(impl_->stdinW.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(errnoError("write stdin", errno));
    if (ctx.IsDone()) return Fail(*ctx.Err());
    if (cancelFd < 0) {
      auto fd = impl_->stdinCancel.Arm(ctx, armed);
      if (!fd) return Fail(fd.error());
      cancelFd = *fd;
    }
    // Wait for room, for the context, or for CloseStdin from another thread.
    struct pollfd pfds[3] = {{impl_->stdinW.get(), POLLOUT, 0},
                             {cancelFd, POLLIN, 0},
                             {impl_->stdinWake.get(), POLLIN, 0}};
    int rc = ::poll(pfds, 3, -1);
    if (rc < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    if (pfds[2].revents != 0) return Fail("write stdin: closed", ErrorKind::Closed);
    if (pfds[1].revents != 0 && impl_->stdinCancel.Fired(ctx)) {
      return Fail(ctx.Err().value_or(Error::Cancelled()));
    }
  }
  return Ok();
}

void Subprocess::CloseStdin() {
  if (impl_->stdinWake) wakeEventFd(impl_->stdinWake.get());
  std::lock_guard lock(impl_->stdinMu);
  impl_->stdinW.reset();
}

namespace {

const char* streamName(Subprocess::Stream s) {
  return s == Subprocess::Stream::Stdout ? "stdout" : "stderr";
}

// Reads more into r.buf; false at end of output.
using PipeReader = Subprocess::Impl::PipeReader;

// armed holds the arming of r.wake for ctx across the fills of one call.
Result<bool> fill(PipeReader& r, const Context& ctx, CancelRegistration& armed, int& cancelFd,
                  const char* which) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(r.fd, chunk, sizeof chunk);
    if (n > 0) {
      r.buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      r.eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(errnoError(fmt::format("read {}", which), errno));
    if (ctx.IsDone()) return Fail(*ctx.Err());
    if (cancelFd < 0) {
      auto fd = r.wake.Arm(ctx, armed);
      if (!fd) return Fail(fd.error());
      cancelFd = *fd;
    }
    auto ready = pollTwo(r.fd, POLLIN, cancelFd, -1);
    if (!ready) return Fail(ready.error());
    if (*ready == Ready::Other && r.wake.Fired(ctx)) {
      return Fail(ctx.Err().value_or(Error::Cancelled()));
    }
  }
}

}  // namespace

Result<std::optional<std::string>> Subprocess::ReadLine(const Context& ctx, Stream stream,
                                                        size_t max_line) {
  PipeReader& r = stream == Stream::Stdout ? impl_->outPipe : impl_->errPipe;
  const char* which = streamName(stream);
  std::lock_guard lock(r.mu);
  if (r.fd < 0) return Fail(fmt::format("read {}: not a pipe", which), ErrorKind::InvalidArgument);
  CancelRegistration armed;
  int cancelFd = -1;
  auto tooLong = [&] {
    return Fail(fmt::format("read {}: line longer than {} bytes", which, max_line),
                ErrorKind::InvalidArgument);
  };
  for (;;) {
    size_t nl = r.buf.find('\n', r.scanned);
    if (nl != std::string::npos || (r.eof && !r.buf.empty())) {
      size_t end = nl != std::string::npos ? nl : r.buf.size();
      std::string line = r.buf.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line) return tooLong();
      r.buf.erase(0, nl != std::string::npos ? nl + 1 : end);
      r.scanned = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (r.eof) return std::optional<std::string>();
    r.scanned = r.buf.size();
    if (r.buf.size() > max_line + 1) return tooLong();  // +1: room for a "\r"
    auto more = fill(r, ctx, armed, cancelFd, which);
    if (!more) return Fail(more.error());
  }
}

Result<std::optional<std::string>> Subprocess::ReadSome(const Context& ctx, Stream stream,
                                                        size_t max) {
  PipeReader& r = stream == Stream::Stdout ? impl_->outPipe : impl_->errPipe;
  const char* which = streamName(stream);
  std::lock_guard lock(r.mu);
  if (r.fd < 0) return Fail(fmt::format("read {}: not a pipe", which), ErrorKind::InvalidArgument);
  if (max == 0) max = 1;
  CancelRegistration armed;
  int cancelFd = -1;
  if (r.buf.empty() && !r.eof) {
    auto more = fill(r, ctx, armed, cancelFd, which);
    if (!more) return Fail(more.error());
  }
  if (r.buf.empty()) return std::optional<std::string>();
  size_t n = std::min(max, r.buf.size());
  std::string out = r.buf.substr(0, n);
  r.buf.erase(0, n);
  r.scanned = 0;
  return std::optional<std::string>(std::move(out));
}

Result<RunResult> Run(const Context& ctx, SubprocessOptions options) {
  auto child = Subprocess::Start(std::move(options));
  if (!child) return Fail(child.error());
  auto status = (*child)->Wait(ctx);
  if (!status) return Fail(status.error());
  RunResult result;
  auto out = (*child)->TakeStdout();
  auto err = (*child)->TakeStderr();
  result.stdout_text = std::move(out.text);
  result.stdout_truncated = out.truncated;
  result.stderr_text = std::move(err.text);
  result.stderr_truncated = err.truncated;
  result.status = std::move(*status);
  return result;
}

}  // namespace core
