// Child processes: argv (no shell), environment, working directory, standard streams as
// text, captured strings, caller-read pipes or file descriptors, their own process group or
// session, group-wide signals and context-aware waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

enum class StdinMode {
  Null,     // /dev/null
  Inherit,  // the launcher's own standard input
  Text,     // SubprocessOptions::stdin_text, then end of input
  Pipe,     // the caller writes with WriteStdin and ends it with CloseStdin
};

enum class OutputMode {
  Discard,  // /dev/null
  Inherit,  // the launcher's own stream
  Capture,  // collected into a string (up to capture_limit bytes) by a thread of the object
  Pipe,     // the caller reads with ReadLine / ReadSome
  Fd,       // a descriptor the caller owns (stdout_fd / stderr_fd), e.g. an open log file
  Stdout,   // standard error only: wherever standard output goes (combined output)
};

enum class ProcessGroup {
  Inherit,     // stays in the launcher's group: signals reach the child alone
  NewGroup,    // setpgid(0, 0): signals and kills reach the whole group
  NewSession,  // setsid(): also detached from the launcher's terminal
};

struct SubprocessOptions {
  // argv[0] is the program: a name without '/' is looked up on the launcher's PATH, a path
  // with '/' is taken as is (relative to dir when dir is set).
  std::vector<std::string> argv;

  // The launcher's environment unless env is set ("NAME=value" entries: a full replacement).
  // env_overrides are applied on top either way. Duplicate names: the last one wins.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> env_overrides;

  // Working directory; empty keeps the launcher's.
  std::string dir;

  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_text;

  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  int stdout_fd = -1;  // for OutputMode::Fd; stays owned by the caller
  int stderr_fd = -1;
  // Bytes kept per captured stream; the rest is read and dropped (0: no limit). Set a
  // smaller one, or Discard, for long-lived children whose output nobody reads.
  size_t capture_limit = 64 << 20;

  ProcessGroup group = ProcessGroup::Inherit;

  // When a Wait's context ends: SIGTERM to the group, SIGKILL after this grace period
  // (zero: SIGKILL at once).
  Duration kill_grace = std::chrono::seconds(3);
  // SIGKILL the group as soon as its leader has exited, so stray grandchildren die with it
  // (only with NewGroup / NewSession).
  bool kill_group_on_exit = false;
  // After the child has exited, how long Wait keeps draining captured output that strays
  // still hold open before it stops reading.
  Duration wait_delay = std::chrono::seconds(2);
  // The destructor kills and reaps a child that is still running. Off for children meant to
  // outlive the launcher (they are then left alone).
  bool kill_on_destroy = true;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;   // when the child exited; -1 when a signal ended it
  int term_signal = 0;  // the signal that ended it; 0 when it exited
  // The Wait context ended before the child did and the group was killed.
  std::optional<Error> context_error;

  bool Exited() const { return term_signal == 0; }
  bool Success() const { return exit_code == 0 && !context_error; }
  bool ContextEnded() const { return context_error.has_value(); }
  bool TimedOut() const {
    return context_error && context_error->Is(ErrorKind::DeadlineExceeded);
  }
  // "exit status 2", "signal: killed".
  std::string Describe() const;
  // Ok on exit status 0; otherwise an error with Describe()'s text.
  Status Err() const;
};

// Output read by the object's own capture thread.
struct CapturedOutput {
  std::string text;
  bool truncated = false;  // more than capture_limit bytes were written
};

class Subprocess {
 public:
  enum class Stream { Stdout, Stderr };

  // Starts the child. Fails with a clear error when the program cannot be found or
  // executed ("exec: \"x\": executable file not found in $PATH", kind NotFound), when the
  // working directory is missing, or on bad options (kind InvalidArgument).
  // The first call sets SIGPIPE to ignored in the launcher (when it is still the default),
  // so writing to a child that went away is an EPIPE error; children get the default back.
  static Result<std::unique_ptr<Subprocess>> Start(SubprocessOptions options);

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills and reaps a child still running (unless kill_on_destroy is off), stops the capture
  // thread and closes every descriptor.
  ~Subprocess();

  int Pid() const { return pid_; }
  // The process group id when the child leads its own group or session, else 0.
  int Pgid() const;

  // Sends sig to the child's group when it has one, else to the child. Does nothing once
  // the child has been reaped (its id may belong to someone else by then).
  Status Kill(int sig);

  // Waits for the child to exit, kills the group when ctx ends first (SIGTERM, SIGKILL
  // after kill_grace; anything left of the group gets SIGKILL once the leader is gone), reaps
  // it and waits for the captured output to end (at most wait_delay after the exit). Later
  // calls return the same status.
  Result<ExitStatus> Wait(const Context& ctx);
  // Like Wait, but leaves the child alone when ctx ends: nullopt then.
  Result<std::optional<ExitStatus>> Reap(const Context& ctx);

  // Captured streams, complete once Wait has returned.
  CapturedOutput TakeStdout();
  CapturedOutput TakeStderr();

  // StdinMode::Pipe: writes all of data (waiting while the pipe is full). A child that has
  // closed its input gives an error ("write stdin: broken pipe"), never SIGPIPE.
  // Safe to call from several threads; each call's bytes stay together.
  Status WriteStdin(const Context& ctx, std::string_view data);
  void CloseStdin();

  // OutputMode::Pipe: the next line without its "\n" (and a "\r" before it); the last line
  // may lack the line feed. nullopt at end of output. A line longer than max_line fails.
  // One reader per stream at a time. Read to the end before Wait: a child blocked on a
  // full pipe does not exit.
  Result<std::optional<std::string>> ReadLine(const Context& ctx, Stream stream,
                                              size_t max_line = 1 << 20);
  // Whatever is available (at most max bytes, waiting for at least one); nullopt at end.
  Result<std::optional<std::string>> ReadSome(const Context& ctx, Stream stream,
                                              size_t max = 64 * 1024);

  struct Impl;

 private:
  explicit Subprocess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// The result of Run: the child's captured output and how it ended.
struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  ExitStatus status;

  int ExitCode() const { return status.exit_code; }
  int TermSignal() const { return status.term_signal; }
  bool TimedOut() const { return status.TimedOut(); }
  bool ContextEnded() const { return status.ContextEnded(); }
};

// Starts the child, waits for it under ctx and returns what it captured (both streams by
// default). Errors only when it cannot start or
// cannot be waited for; a failing child is a RunResult with its status.
Result<RunResult> Run(const Context& ctx, SubprocessOptions options);

// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace core
