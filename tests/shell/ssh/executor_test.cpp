/*
 * Runs the SSH Executor against a real sshd on the loopback address and checks what it returns,
 * what it logs and how it reports refusals, time limits and cancellation. The server and its
 * directory are shared by the suite, while cfg, env and logs are rebuilt for each test. A test
 * first changes cfg or env, then calls executor(), which works from their current state, and
 * afterwards reads the log through records(). Tests that cut a command short also check on the
 * server's side that the signal arrived.
 */
#include "shell/ssh/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/sshd.h"

namespace shell::ssh {
namespace {

using json = nlohmann::json;

// One real sshd for the whole suite: starting it costs key generation.
class SshExecutor : public ::testing::Test {
 public:
  // A missing server or a failed start is not asserted here: the pointers stay null or startError_
  // is kept, and SetUp turns either into a failure of each test.
  static void SetUpTestSuite() {
    if (!testsupport::TestSshd::Available()) return;
    tmp_ = new testutil::TempDir("sshd");
    sshd_ = new testsupport::TestSshd(tmp_->Path());
    startError_ = sshd_->Start();
  }
  // The server goes before the directory it was given. Deleting null does nothing, so this also
  // works when SetUpTestSuite returned early.
  static void TearDownTestSuite() {
    delete sshd_;
    delete tmp_;
    sshd_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so sshd_ is not dereferenced
    // below or in a test when no server was created.
    ASSERT_TRUE(testsupport::TestSshd::Available()) << "openssh-server is not installed";
    ASSERT_EQ(startError_, "");
    cfg.defaults.known_hosts = sshd_->KnownHosts();
    cfg.defaults.key_file_env = "TEST_SSH_KEY";
    cfg.defaults.user = sshd_->CurrentUser();
    cfg.targets["local"] = config::SSHTargetCfg{{"127.0.0.1"}, "", sshd_->Port(), "", ""};
    env["TEST_SSH_KEY"] = sshd_->UserKey();
  }

  // The lookup holds its own copy of env, so changes to env after this call do not reach the
  // Executor. An unknown name yields an empty string, which the "key variable unset" case expects
  // to be reported as not set.
  Executor executor() {
    auto envCopy = env;
    return Executor(cfg, logs.logger, [envCopy](std::string_view name) {
      auto it = envCopy.find(std::string(name));
      return it == envCopy.end() ? std::string() : it->second;
    });
  }

  // The remote command got TERM (its trap wrote the marker), or, where the server cannot
  // deliver signals, the server received the signal request.
  void expectTermArrived(const std::string& marker) {
    if (testsupport::TestSshd::SignalsDelivered()) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(marker); },
                                      std::chrono::seconds(10)));
      return;
    }
    // The baseline is the count left by the previous call, not one read now: the request may
    // already be in the log when this runs. With 0 stored, the first caller waits for 1 and stores
    // it, and the next waits for 2, so an old request cannot satisfy a later test.
    const size_t before = signalRequests_;
    EXPECT_TRUE(testutil::WaitUntil([&] { return countSignalRequests() > before; },
                                    std::chrono::seconds(10)))
        << sshd_->Log();
    signalRequests_ = countSignalRequests();
  }
  static size_t countSignalRequests() {
    const std::string log = sshd_->Log();
    size_t n = 0;
    for (size_t pos = log.find(" req signal"); pos != std::string::npos;
         pos = log.find(" req signal", pos + 1)) {
      ++n;
    }
    return n;
  }

  // Each captured line must be a JSON object, since parse throws on anything else. A record
  // without "msg" compares as an empty string and is passed over.
  std::vector<json> records(const std::string& msg) {
    std::vector<json> out;
    for (const auto& line : logs.sink->Lines()) {
      auto r = json::parse(line);
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  // sink must stay declared before logger, whose initializer uses it. Assigning a fresh Logs{}
  // replaces both together.
  struct Logs {
    std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
    core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  } logs;
  config::SSHCfg cfg;
  std::map<std::string, std::string> env;

  static inline testutil::TempDir* tmp_ = nullptr;
  static inline testsupport::TestSshd* sshd_ = nullptr;
  static inline std::string startError_;
  // Static like the server, whose log keeps growing across the tests.
  static inline size_t signalRequests_ = 0;
};

TEST_F(SshExecutor, RunsACommandAndReturnsBothStreamsAndTheExitCode) {
  auto ex = executor();
  auto out = ex.Execute(core::Context::Background(),
                        {"local", "echo out; echo err 1>&2; exit 3", "30s"});
  // A non-zero exit code is still a result: the error branch is for runs that could not be
  // completed.
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Stdout, "out\n");
  EXPECT_EQ(out->Stderr, "err\n");
  EXPECT_EQ(out->ExitCode, 3);

  auto started = records("ssh_exec_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["target"], "local");
  EXPECT_EQ(started[0]["command"], "echo out; echo err 1>&2; exit 3");
  auto ended = records("ssh_exec_end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["exit_code"], 3);
  EXPECT_TRUE(ended[0].contains("duration_ms"));
}

TEST_F(SshExecutor, EachStreamKeepsItsFirst64KiBAndSaysHowMuchWasDropped) {
  struct Case {
    std::string command;
    std::string stdoutWant, stderrWant;
  };
  const std::string full(65536, 'x');
  // Exactly 65536 bytes pass without a notice, and one more byte brings it. The notice comes on
  // top of the kept bytes, and the streams are counted apart: 3000000 - 65536 = 2934464 and 70000
  // - 65536 = 4464.
  const std::vector<Case> cases = {
      {"head -c 65536 /dev/zero | tr '\\0' x", full, ""},
      {"head -c 65537 /dev/zero | tr '\\0' x", full + "\n... (truncated, 1 more bytes dropped)",
       ""},
      // Far more than the cap on both streams: the command still runs to its end.
      {"head -c 3000000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero | tr '\\0' x 1>&2",
       full + "\n... (truncated, 2934464 more bytes dropped)",
       full + "\n... (truncated, 4464 more bytes dropped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = executor().Execute(core::Context::Background(), {"local", c.command, "60s"});
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->Stdout, c.stdoutWant);
    EXPECT_EQ(out->Stderr, c.stderrWant);
    EXPECT_EQ(out->ExitCode, 0);
  }
}

TEST_F(SshExecutor, ACommandEndedByASignalKeepsItsOutputAndNamesTheSignal) {
  // $$ is the shell's own process id, so the shell itself dies by the signal instead of reporting
  // a child's death as an exit code.
  auto out = executor().Execute(core::Context::Background(),
                                {"local", "echo before; echo oops 1>&2; kill -9 $$", "30s"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Stdout, "before\n");
  EXPECT_EQ(out->Stderr, "oops\n");
  EXPECT_EQ(out->Signal, "KILL");
  // SSH reports either an exit status or a signal, so -1 marks that there was no status.
  EXPECT_EQ(out->ExitCode, -1);
  EXPECT_EQ(shell::effects::FormatSSHOutput(*out),
            "before\n\nstderr: oops\n\nended by signal KILL");
  // Death by signal is logged as a normal end at INFO level, not as an executor error.
  EXPECT_TRUE(records("ssh_exec_error").empty());
  auto ended = records("ssh_exec_end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["signal"], "KILL");
  EXPECT_EQ(ended[0]["level"], "INFO");
}

TEST_F(SshExecutor, LongCommandsAreCutInTheLog) {
  // The command has 5 + 90 = 95 characters, so the log keeps "echo " with 75 letters and adds the
  // dots.
  const std::string cmd = "echo " + std::string(90, 'a');
  ASSERT_TRUE(executor().Execute(core::Context::Background(), {"local", cmd, ""}).has_value());
  EXPECT_EQ(records("ssh_exec_start")[0]["command"], cmd.substr(0, 80) + "...");
}

TEST_F(SshExecutor, RefusalsAndFailures) {
  const std::string addr = "127.0.0.1:" + std::to_string(sshd_->Port());
  struct Case {
    std::string name;
    // The fixture's members are public for these callbacks: a TEST_F body belongs to a derived
    // class, which cannot reach protected instance members through a plain SshExecutor&.
    std::function<void(SshExecutor&)> setup;
    std::string target;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"unknown target", [](SshExecutor&) {}, "nope", "unknown SSH target: nope"},
      {"no hosts",
       [](SshExecutor& t) { t.cfg.targets["empty"] = config::SSHTargetCfg{}; },
       "empty", "no hosts for target: empty"},
      {"key variable unset", [](SshExecutor& t) { t.env.erase("TEST_SSH_KEY"); }, "local",
       "load SSH key: env var TEST_SSH_KEY not set"},
      {"key file missing",
       [](SshExecutor& t) { t.env["TEST_SSH_KEY"] = t.tmp_->Join("missing_key"); }, "local",
       "load SSH key: read key file "},
      {"no known_hosts configured",
       [](SshExecutor& t) { t.cfg.defaults.known_hosts.clear(); }, "local",
       "ssh dial " + addr + ": no known_hosts file configured"},
      {"changed host key",
       [](SshExecutor& t) { t.cfg.defaults.known_hosts = t.sshd_->ChangedKnownHosts(); },
       "local", "ssh dial " + addr + ": host key mismatch"},
      {"host not listed",
       [](SshExecutor& t) { t.cfg.defaults.known_hosts = t.sshd_->OtherHostKnownHosts(); },
       "local", "ssh dial " + addr + ": host key not found in known_hosts"},
      {"key not authorized",
       [](SshExecutor& t) { t.env["TEST_SSH_KEY"] = t.sshd_->OtherKey(); }, "local",
       "ssh dial " + addr + ": unable to authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's change to the defaults or the key. The order matters: reset,
    // empty log, then the case's own change, and executor() last so that it sees that change.
    SetUp();
    logs = Logs{};
    c.setup(*this);
    auto out = executor().Execute(core::Context::Background(), {c.target, "echo hi", "30s"});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Message().starts_with(c.errPrefix)) << out.error().Message();
    auto errs = records("ssh_exec_error");
    // Refusals made before any connection, such as an unknown target, must leave the same single
    // error record as failed dials.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["level"], "ERROR");
    EXPECT_EQ(errs[0]["target"], c.target);
    EXPECT_TRUE(records("ssh_exec_end").empty());
  }
}

TEST_F(SshExecutor, NoServerIsADialError) {
  // Both hosts are the same address, so the expected text holds whichever of them the error names.
  cfg.targets["down"] = config::SSHTargetCfg{{"127.0.0.1", "127.0.0.1"}, "", 1, "", ""};
  auto out = executor().Execute(core::Context::Background(), {"down", "echo hi", "30s"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with("ssh dial 127.0.0.1:1: ")) << out.error().Message();
  EXPECT_EQ(records("ssh_exec_error")[0]["host"], "127.0.0.1:1");
}

TEST_F(SshExecutor, TimeLimitSendsTermToTheRemoteCommand) {
  const std::string marker = tmp_->Join("got-term");
  std::filesystem::remove(marker);
  // The loop lasts about 10 seconds, well past the 1s limit. It sleeps in short steps because a
  // shell runs a trap only after its foreground command ends; one long sleep would hold the marker
  // back.
  const std::string cmd =
      "trap 'echo term > " + marker + "; exit 0' TERM; for i in $(seq 100); do sleep 0.1; done";
  auto out = executor().Execute(core::Context::Background(), {"local", cmd, "1s"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(core::ErrorKind::DeadlineExceeded)) << out.error().Message();
  EXPECT_EQ(out.error().Message(), "context deadline exceeded");
  EXPECT_EQ(records("ssh_exec_cancelled").size(), 1u);
  expectTermArrived(marker);
}

TEST_F(SshExecutor, CancelledContextSendsTermAndReturnsTheContextError) {
  const std::string started = tmp_->Join("started"), marker = tmp_->Join("got-term-2");
  std::filesystem::remove(started);
  std::filesystem::remove(marker);
  // The trap is set before the started file is touched, so once that file exists a TERM is sure to
  // write the marker.
  const std::string cmd = "trap 'echo term > " + marker + "; exit 0' TERM; touch " + started +
                          "; for i in $(seq 100); do sleep 0.1; done";
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // If the file does not appear within 20 seconds, cancel() is called all the same, so the thread
  // ends and join() returns.
  std::thread canceller([&, cancel = cancel] {
    testutil::WaitUntil([&] { return std::filesystem::exists(started); },
                        std::chrono::seconds(20));
    cancel();
  });
  auto out = executor().Execute(ctx, {"local", cmd, ""});
  // Joined before the first assertion that can return, because destroying a joinable thread
  // terminates the process.
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(core::ErrorKind::Cancelled)) << out.error().Message();
  expectTermArrived(marker);
}

}  // namespace
}  // namespace shell::ssh
