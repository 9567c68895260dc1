#include "core/subprocess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace core {
namespace {

SubprocessOptions Sh(std::string script) {
  SubprocessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

RunResult MustRun(SubprocessOptions o, const Context& ctx = Context::Background()) {
  auto r = core::Run(ctx, std::move(o));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : RunResult{};
}

// A process is gone once it no longer exists or is only a zombie waiting for its new parent.
bool Gone(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool GoneWithin(int pid, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return Gone(pid);
}

using testutil::TempDir;

TEST(Subprocess, CapturesBothStreamsAndExitStatus) {
  auto r = MustRun(Sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.ExitCode(), 3);
  EXPECT_EQ(r.TermSignal(), 0);
  EXPECT_FALSE(r.status.Success());
  EXPECT_FALSE(r.ContextEnded());
  ASSERT_FALSE(r.status.Err());
  EXPECT_EQ(r.status.Err().error().Message(), "exit status 3");

  auto ok = MustRun(Sh("true"));
  EXPECT_TRUE(ok.status.Success());
  EXPECT_TRUE(ok.status.Err());
}

TEST(Subprocess, ReportsTerminatingSignal) {
  auto r = MustRun(Sh("kill -TERM $$"));
  EXPECT_EQ(r.TermSignal(), SIGTERM);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.status.Describe(), "signal: terminated");
}

TEST(Subprocess, StdinTextReachesChild) {
  auto o = SubprocessOptions{.argv = {"cat"}};
  o.stdin_mode = StdinMode::Text;
  o.stdin_text = "User: hola\n\n";
  EXPECT_EQ(MustRun(o).stdout_text, "User: hola\n\n");

  o.stdin_text.clear();  // empty text: immediate end of input, cat exits
  EXPECT_EQ(MustRun(o).stdout_text, "");
}

// A child that fills one stream while we would be blocked on the other must not deadlock,
// in either order, and big input must flow while output is read.
TEST(Subprocess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  const size_t n = 3 << 20;
  for (const char* script : {"head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2",
                             "head -c 3145728 /dev/zero >&2; head -c 3145728 /dev/zero"}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto r = MustRun(Sh(script), ctx);
    cancel();
    EXPECT_EQ(r.stdout_text.size(), n) << script;
    EXPECT_EQ(r.stderr_text.size(), n) << script;
    EXPECT_TRUE(r.status.Success()) << script;
  }

  std::string big(4 << 20, 'x');
  auto o = Sh("cat; cat /dev/null >&2");
  o.stdin_mode = StdinMode::Text;
  o.stdin_text = big;
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_text.size(), big.size());
}

TEST(Subprocess, CaptureLimitKeepsDrainingTheChild) {
  auto o = Sh("head -c 1000000 /dev/zero; echo done >&2");
  o.capture_limit = 1000;
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "done\n");
  EXPECT_FALSE(r.stderr_truncated);
  EXPECT_TRUE(r.status.Success());
}

TEST(Subprocess, EnvironmentReplacementAndOverrides) {
  // Full replacement: the child sees exactly what we give it, later duplicates winning.
  auto o = SubprocessOptions{.argv = {"/usr/bin/env"}};
  o.env = std::vector<std::string>{"A=1", "B=2", "A=3"};
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_text, "B=2\nA=3\n");

  // Inherited environment with overrides on top.
  ::setenv("SUBPROCESS_TEST_INHERITED", "parent", 1);
  ::setenv("SUBPROCESS_TEST_KEPT", "kept", 1);
  auto o2 = Sh("echo \"$SUBPROCESS_TEST_INHERITED $SUBPROCESS_TEST_KEPT $SUBPROCESS_TEST_NEW\"");
  o2.env_overrides = {"SUBPROCESS_TEST_INHERITED=child", "SUBPROCESS_TEST_NEW=new"};
  EXPECT_EQ(MustRun(o2).stdout_text, "child kept new\n");

  // A filtered copy of the launcher's environment drops a secret.
  ::setenv("SUBPROCESS_TEST_SECRET", "s3cret", 1);
  std::vector<std::string> env;
  for (auto& e : CurrentEnvironment()) {
    if (!e.starts_with("SUBPROCESS_TEST_SECRET=")) env.push_back(e);
  }
  auto o3 = Sh("echo \"[$SUBPROCESS_TEST_SECRET] $SUBPROCESS_TEST_KEPT\"");
  o3.env = env;
  EXPECT_EQ(MustRun(o3).stdout_text, "[] kept\n");
}

TEST(Subprocess, WorkingDirectory) {
  TempDir dir;
  auto o = SubprocessOptions{.argv = {"pwd"}};
  o.dir = dir.Path();
  EXPECT_EQ(MustRun(o).stdout_text, fs::canonical(dir.Path()).string() + "\n");

  // A relative program path is taken from the child's directory.
  std::ofstream(fs::path(dir.Path()) / "hello.sh") << "#!/bin/sh\necho hello from script\n";
  fs::permissions(fs::path(dir.Path()) / "hello.sh", fs::perms::owner_all);
  auto o2 = SubprocessOptions{.argv = {"./hello.sh"}, .dir = dir.Path()};
  EXPECT_EQ(MustRun(o2).stdout_text, "hello from script\n");

  o.dir = (fs::path(dir.Path()) / "missing").string();
  auto r = core::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chdir " + o.dir + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
}

TEST(Subprocess, ExecFailuresAreClearErrors) {
  TempDir dir;
  auto notExec = fs::path(dir.Path()) / "data.txt";
  std::ofstream(notExec) << "not a program\n";

  struct Case {
    std::string program;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"no-such-program-4711",
       "exec: \"no-such-program-4711\": executable file not found in $PATH", ErrorKind::NotFound},
      {"/no/such/dir/prog", "exec /no/such/dir/prog: no such file or directory",
       ErrorKind::NotFound},
      {notExec.string(), "exec " + notExec.string() + ": permission denied",
       ErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    auto r = Subprocess::Start(SubprocessOptions{.argv = {c.program}});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(c.kind)) << c.program;
  }
  auto empty = Subprocess::Start(SubprocessOptions{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrorKind::InvalidArgument));
}

TEST(Subprocess, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  // A descriptor opened without O_CLOEXEC must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell's descriptor table is the one the child was given; ls reads it from outside.
  auto fds = MustRun(Sh("ls /proc/$$/fd"));
  // The signal state is read by the spawned program itself: a shell blocks every signal
  // while it waits for a child of its own, so its mask read from outside is a race.
  SubprocessOptions grep;
  grep.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto sigs = MustRun(grep);
  ::close(leaky);
  EXPECT_EQ(fds.stdout_text, "0\n1\n2\n");
  EXPECT_EQ(sigs.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Subprocess, ProcessGroupAndSession) {
  // Fields 5 and 6 of /proc/<pid>/stat: process group and session.
  auto ids = [](ProcessGroup g) {
    auto o = Sh("echo $$; cut -d' ' -f5,6 /proc/$$/stat");
    o.group = g;
    return MustRun(o).stdout_text;
  };
  std::istringstream newGroup(ids(ProcessGroup::NewGroup));
  int pid = 0, pgrp = 0, sid = 0;
  newGroup >> pid >> pgrp >> sid;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, ::getsid(0));

  std::istringstream newSession(ids(ProcessGroup::NewSession));
  newSession >> pid >> pgrp >> sid;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);

  std::istringstream inherit(ids(ProcessGroup::Inherit));
  inherit >> pid >> pgrp >> sid;
  EXPECT_EQ(pgrp, ::getpgrp());
}

TEST(Subprocess, CombinedOutputAndCallerDescriptor) {
  auto o = Sh("echo a; echo b >&2; echo c");
  o.stderr_mode = OutputMode::Stdout;
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_text, "a\nb\nc\n");

  TempDir dir;
  auto log = fs::path(dir.Path()) / "agent.log";
  std::ofstream(log) << "earlier\n";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto o2 = Sh("echo out; echo err >&2");
  o2.stdout_mode = OutputMode::Fd;
  o2.stdout_fd = fd;
  o2.stderr_mode = OutputMode::Stdout;
  auto r2 = MustRun(o2);
  ::close(fd);
  EXPECT_TRUE(r2.status.Success());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "earlier\nout\nerr\n");

  auto bad = SubprocessOptions{.argv = {"true"}, .stdout_mode = OutputMode::Fd};
  auto r3 = core::Run(Context::Background(), bad);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(ErrorKind::InvalidArgument));
}

TEST(Subprocess, TimeoutKillsWithSigterm) {
  auto o = SubprocessOptions{.argv = {"sleep", "30"}, .group = ProcessGroup::NewGroup};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = MustRun(o, ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.TimedOut());
  EXPECT_TRUE(r.ContextEnded());
  EXPECT_EQ(r.TermSignal(), SIGTERM);
  EXPECT_FALSE(r.status.Success());
  ASSERT_TRUE(r.status.context_error);
  EXPECT_EQ(r.status.context_error->Message(), "context deadline exceeded");
}

TEST(Subprocess, ChildIgnoringSigtermGetsSigkillAfterGrace) {
  auto o = Sh("trap '' TERM; echo ready; while :; do sleep 1; done");
  o.group = ProcessGroup::NewGroup;
  o.stdout_mode = OutputMode::Pipe;
  o.kill_grace = 300ms;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  auto line = (*child)->ReadLine(Context::Background(), Subprocess::Stream::Stdout);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "ready");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto st = (*child)->Wait(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->term_signal, SIGKILL);
  EXPECT_EQ(st->Describe(), "signal: killed");
  ASSERT_TRUE(st->context_error);
  EXPECT_TRUE(st->context_error->Is(ErrorKind::Cancelled));
  EXPECT_FALSE(st->TimedOut());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  // Waiting again returns the same status; killing a reaped child does nothing.
  auto again = (*child)->Wait(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->term_signal, SIGKILL);
  EXPECT_TRUE((*child)->Kill(SIGKILL));
}

// Cancelling kills the whole group: a grandchild that ignores SIGTERM, and one that holds
// the captured stdout open, die with the leader.
TEST(Subprocess, CancelKillsTheWholeGroupIncludingGrandchildren) {
  auto o = Sh("(trap '' TERM; exec sleep 300) & echo $!; sleep 300 & echo $!; wait");
  o.group = ProcessGroup::NewGroup;
  o.stdout_mode = OutputMode::Pipe;
  o.kill_grace = 2s;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  std::vector<int> grandchildren;
  for (int i = 0; i < 2; ++i) {
    auto line = (*child)->ReadLine(Context::Background(), Subprocess::Stream::Stdout);
    ASSERT_TRUE(line && *line);
    grandchildren.push_back(std::stoi(**line));
  }
  EXPECT_EQ((*child)->Pgid(), (*child)->Pid());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto st = (*child)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->TimedOut());
  EXPECT_EQ(st->term_signal, SIGTERM);  // the shell itself obeys SIGTERM
  for (int pid : grandchildren) EXPECT_TRUE(GoneWithin(pid, 5s)) << pid;
}

TEST(Subprocess, StrayHoldingOutputDoesNotHangWait) {
  // The leader exits at once; its background child keeps the captured stdout open.
  auto o = Sh("sleep 300 & echo $!");
  o.group = ProcessGroup::NewGroup;
  o.wait_delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = MustRun(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.status.Success());
  int stray = std::atoi(r.stdout_text.c_str());
  ASSERT_GT(stray, 0);
  EXPECT_FALSE(Gone(stray));
  ::kill(stray, SIGKILL);
  EXPECT_TRUE(GoneWithin(stray, 5s));

  // With kill_group_on_exit the stray dies with the leader, so the pipe closes at once.
  o.kill_group_on_exit = true;
  o.wait_delay = 60s;
  start = std::chrono::steady_clock::now();
  auto r2 = MustRun(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r2.status.Success());
  int stray2 = std::atoi(r2.stdout_text.c_str());
  ASSERT_GT(stray2, 0);
  EXPECT_TRUE(GoneWithin(stray2, 5s));
}

TEST(Subprocess, PipesForLineProtocols) {
  auto o = SubprocessOptions{.argv = {"cat"}};
  o.stdin_mode = StdinMode::Pipe;
  o.stdout_mode = OutputMode::Pipe;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  auto& p = **child;
  const auto& bg = Context::Background();
  ASSERT_TRUE(p.WriteStdin(bg, "{\"id\":1}\n"));
  auto l1 = p.ReadLine(bg, Subprocess::Stream::Stdout);
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ(**l1, "{\"id\":1}");
  ASSERT_TRUE(p.WriteStdin(bg, "crlf\r\n\nlast"));
  p.CloseStdin();
  std::vector<std::string> lines;
  for (;;) {
    auto l = p.ReadLine(bg, Subprocess::Stream::Stdout);
    ASSERT_TRUE(l) << l.error().Message();
    if (!*l) break;
    lines.push_back(**l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"crlf", "", "last"}));
  auto w = p.WriteStdin(bg, "late\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::Closed));
  auto st = p.Wait(bg);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());

  // Reading a stream that is not a pipe is an error, not a hang.
  auto notPipe = p.ReadLine(bg, Subprocess::Stream::Stderr);
  ASSERT_FALSE(notPipe);
  EXPECT_TRUE(notPipe.error().Is(ErrorKind::InvalidArgument));
}

TEST(Subprocess, ManyWritersKeepTheirMessagesWhole) {
  auto o = SubprocessOptions{.argv = {"cat"}};
  o.stdin_mode = StdinMode::Pipe;
  o.stdout_mode = OutputMode::Pipe;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child);
  auto& p = **child;
  const int kWriters = 4, kMessages = 50;
  std::string payload(100000, 'x');  // larger than a pipe buffer: writes block and resume
  std::atomic<int> lines{0};
  std::thread reader([&] {
    for (;;) {
      auto l = p.ReadLine(Context::Background(), Subprocess::Stream::Stdout);
      if (!l || !*l) break;
      if ((*l)->size() == payload.size() + 2) ++lines;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string msg = fmt::format("{}:{}\n", w, payload);
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(p.WriteStdin(Context::Background(), msg));
    });
  }
  for (auto& t : writers) t.join();
  p.CloseStdin();
  reader.join();
  EXPECT_EQ(lines.load(), kWriters * kMessages);
  EXPECT_TRUE(p.Wait(Context::Background()));
}

TEST(Subprocess, WriteToExitedChildIsAnErrorNotSigpipe) {
  auto o = SubprocessOptions{.argv = {"true"}, .stdin_mode = StdinMode::Pipe};
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->Wait(Context::Background()));
  auto w = (*child)->WriteStdin(Context::Background(), "hello\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write stdin: broken pipe");

  // Text input that the child never reads does not hurt either.
  auto o2 = Sh("exit 0");
  o2.stdin_mode = StdinMode::Text;
  o2.stdin_text = std::string(1 << 20, 'y');
  EXPECT_TRUE(MustRun(o2).status.Success());
}

TEST(Subprocess, ReadLineLimitsAndContext) {
  auto o = Sh("head -c 5000 /dev/zero | tr '\\0' a; echo; sleep 30");
  o.stdout_mode = OutputMode::Pipe;
  o.group = ProcessGroup::NewGroup;
  o.kill_grace = 0s;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child);
  auto& p = **child;
  auto tooLong = p.ReadLine(Context::Background(), Subprocess::Stream::Stdout, 1000);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "read stdout: line longer than 1000 bytes");

  auto line = p.ReadLine(Context::Background(), Subprocess::Stream::Stdout, 10000);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), 5000u);

  // Nothing more comes: the read ends with the context, the child is left running.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto idle = p.ReadLine(ctx, Subprocess::Stream::Stdout);
  cancel();
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(Gone(p.Pid()));

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  cancel2();
  auto st = p.Wait(ctx2);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);  // zero grace: SIGKILL at once
}

bool Stopped(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// True while thread tid of this process sits in poll(2).
bool InPoll(pid_t tid) {
  std::ifstream f(fmt::format("/proc/self/task/{}/syscall", tid));
  long nr = -1;
  if (!(f >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// A reader or writer blocked in poll is woken by its context, whether the context is
// cancelled by another thread or reaches its deadline, once after another on the same
// stream: each call is woken by its own context, and a wake-up left from an earlier call
// neither ends a later one nor loses a line.
TEST(Subprocess, BlockedReadsAndWritesEndWithTheirContextAndTheStreamsStayUsable) {
  // Stopped until we let it go: a large enough write fills its input pipe and blocks.
  auto o = SubprocessOptions{.argv = {"sh", "-c", "kill -STOP $$; exec cat"}};
  o.stdin_mode = StdinMode::Pipe;
  o.stdout_mode = OutputMode::Pipe;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child);
  auto& p = **child;
  const auto& bg = Context::Background();

  enum class Ends { CancelledWhileBlocked, Deadline, CancelledBefore };
  struct Case {
    const char* name;
    Ends ends;
    bool write;  // a write into the full input pipe instead of a read of the empty output
  };
  const Case cases[] = {
      {"read cancelled while blocked", Ends::CancelledWhileBlocked, false},
      {"read reaches its deadline", Ends::Deadline, false},
      {"read cancelled before it starts", Ends::CancelledBefore, false},
      {"read cancelled while blocked again", Ends::CancelledWhileBlocked, false},
      {"write cancelled while blocked", Ends::CancelledWhileBlocked, true},
      {"write reaches its deadline", Ends::Deadline, true},
      {"write cancelled while blocked again", Ends::CancelledWhileBlocked, true},
  };
  const std::string big(1 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.ends == Ends::Deadline ? WithTimeout(bg, 50ms) : WithCancel(bg);
    if (c.ends == Ends::CancelledBefore) cancel();
    std::atomic<pid_t> tid{0};
    Status result = Ok();
    std::thread t([&] {
      tid = static_cast<pid_t>(::gettid());
      if (c.write) {
        result = p.WriteStdin(ctx, big);
      } else if (auto l = p.ReadLine(ctx, Subprocess::Stream::Stdout); !l) {
        result = Fail(l.error());
      }
    });
    if (c.ends == Ends::CancelledWhileBlocked) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return tid != 0 && InPoll(tid); }));
      cancel();
    }
    t.join();
    cancel();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(c.ends == Ends::Deadline ? ErrorKind::DeadlineExceeded
                                                           : ErrorKind::Cancelled))
        << result.error().Message();
  }

  // What the cut-short writes got into the pipe comes back as one line, the next one whole.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Stopped(p.Pid()); }));
  ASSERT_TRUE(p.Kill(SIGCONT));
  ASSERT_TRUE(p.WriteStdin(bg, "\nafter\n"));
  auto first = p.ReadLine(bg, Subprocess::Stream::Stdout, 64 << 20);
  ASSERT_TRUE(first && *first) << (first ? "end of output" : first.error().Message());
  auto after = p.ReadLine(bg, Subprocess::Stream::Stdout);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, "after");
  p.CloseStdin();
  auto st = p.Wait(bg);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(Subprocess, ReapLeavesTheChildAloneWhenTheContextEnds) {
  auto child = Subprocess::Start(SubprocessOptions{.argv = {"sleep", "0.5"}});
  ASSERT_TRUE(child);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto r = (*child)->Reap(ctx);
  cancel();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(Gone((*child)->Pid()));
  auto st = (*child)->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(Subprocess, DestructorKillsAndReaps) {
  int pid = 0, stray = 0;
  {
    auto o = Sh("sleep 300 & echo $!; wait");
    o.group = ProcessGroup::NewGroup;
    o.stdout_mode = OutputMode::Pipe;
    auto child = Subprocess::Start(o);
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
    auto line = (*child)->ReadLine(Context::Background(), Subprocess::Stream::Stdout);
    ASSERT_TRUE(line && *line);
    stray = std::stoi(**line);
  }
  // Reaped by us: no longer our child, not even a zombie.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(GoneWithin(stray, 5s));
}

TEST(Subprocess, KillOnDestroyOffLeavesTheChildRunning) {
  int pid = 0;
  {
    auto o = SubprocessOptions{.argv = {"sleep", "300"}, .stdout_mode = OutputMode::Discard,
                               .stderr_mode = OutputMode::Discard,
                               .group = ProcessGroup::NewSession, .kill_on_destroy = false};
    auto child = Subprocess::Start(o);
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  EXPECT_FALSE(Gone(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace core
