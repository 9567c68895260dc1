/*
 * Exercises a process manager in two ways: by launching real child processes from a shell script,
 * and by swapping in a fake prober so that in-process (unified) agents can be checked without any
 * launcher running. The fixture builds a fresh tree of agent configurations for each test and
 * points the manager's run directory, glob and program path into it. Tests of real processes start
 * an agent, poll until the child has visibly acted, then stop it and look at the PID file. Unified
 * tests register cancel callbacks instead and compare the reported states with the registry.
 */
#include "shell/process/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace shell::process {
namespace {
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before chmod runs. That matters for the launcher script, since a file still open for
// writing cannot be executed on Linux.
void writeFile(const fs::path& p, const std::string& text, int mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// A file that cannot be opened yields an empty string rather than a failure, so callers compare
// against non-empty text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The version is quoted so that YAML holds it as the string "1.2" and not as a floating-point
// number.
std::string agentYaml(const std::string& id, bool enabled) {
  return "agent:\n  id: " + id + "\n  name: Agent " + id + "\n  version: \"1.2\"\n" +
         "  description: does " + id + "\n  enabled: " + (enabled ? "true" : "false") + "\n";
}

// A working directory with agents and a stand-in for the launcher program: a shell script
// that prints its arguments and $GREETING, then sleeps (and ignores SIGTERM when the
// configuration path contains "stubborn").
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    writeFile(root_ / "agents/alpha/config.yaml", agentYaml("alpha", true));
    writeFile(root_ / "agents/beta/config.yaml", agentYaml("beta", false));
    writeFile(root_ / "agents/stubborn/config.yaml", agentYaml("stubborn", true));
    writeFile(root_ / "agents/noid/config.yaml", "agent:\n  name: nameless\n");
    writeFile(root_ / "agents/_specials/orchestrator/config.yaml",
              "special:\n  id: orchestrator\n");
    writeFile(root_ / "bin/launcher",
              "#!/bin/sh\n"
              "case \"$*\" in *stubborn*) trap '' TERM;; esac\n"
              "echo \"args: $*\"\necho \"greeting: $GREETING\"\n"
              "while :; do sleep 0.05; done\n",
              0755);
    mgr_.runDir = (root_ / "run").string();
    mgr_.agentsGlob = (root_ / "agents/*/config.yaml").string();
    mgr_.binPath = (root_ / "bin/launcher").string();
  }
  // The script loops forever, so a test that returns early from a failed ASSERT would leave its
  // child running. Killing by id is harmless for agents that were not started, which is why the
  // result is dropped.
  void TearDown() override {
    for (const char* id : {"alpha", "beta", "stubborn"}) (void)mgr_.Kill(id);
  }

  // ASSERT macros need a function returning void, so an unknown id is recorded with ADD_FAILURE
  // and an empty AgentInfo lets the caller go on to its own checks.
  AgentInfo info(const std::string& id) {
    auto all = mgr_.Scan();
    for (const auto& a : *all)
      if (a.ID == id) return a;
    ADD_FAILURE() << "no agent " << id;
    return {};
  }

  testutil::TempDir dir_{"process-manager"};
  fs::path root_;
  Manager mgr_;
};

TEST_F(ManagerTest, ScanListsAgentsWithAnIdInLexicalOrder) {
  auto all = mgr_.Scan();
  ASSERT_TRUE(all) << all.error().what();
  // Of the four files the glob matches, alpha, beta and stubborn have an id; noid is left out
  // without making the scan fail.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "alpha");
  EXPECT_EQ((*all)[0].Name, "Agent alpha");
  EXPECT_EQ((*all)[0].Version, "1.2");
  EXPECT_EQ((*all)[0].Desc, "does alpha");
  EXPECT_TRUE((*all)[0].Enabled);
  EXPECT_EQ((*all)[1].ID, "beta");
  EXPECT_FALSE((*all)[1].Enabled);
  EXPECT_EQ((*all)[2].ID, "stubborn");

  // The bracket is left unclosed on purpose: even a malformed pattern has to give a successful
  // scan.
  mgr_.agentsGlob = (root_ / "agents/[/config.yaml").string();
  EXPECT_TRUE(mgr_.Scan()) << "a pattern that matches nothing is no error";
}

TEST_F(ManagerTest, StartStatusLogAndStopOfASeparateProcess) {
  ::setenv("GREETING", "inherited", 1);
  // Covers the forms the reader must cope with: a comment, a blank line, padding around an entry,
  // an empty name and a line without "=". The padded GREETING must arrive trimmed and win over the
  // value set in this process's environment above.
  writeFile(root_ / ".env",
            "# comment\n\n  GREETING=from-env-file  \n=nope\nNOEQUALS\nOTHER=1\n");
  mgr_.envFile = (root_ / ".env").string();

  ASSERT_TRUE(mgr_.Start(info("alpha")));
  ASSERT_TRUE(testutil::WaitUntil([&] { return mgr_.IsRunning("alpha"); }));
  int pid = mgr_.ReadPID("alpha");
  EXPECT_GT(pid, 0);
  // The PID file holds bare digits with no trailing newline, because the comparison is exact.
  EXPECT_EQ(readFile(mgr_.PidPath("alpha")), std::to_string(pid));

  auto again = mgr_.Start(info("alpha"));
  ASSERT_FALSE(again);
  EXPECT_EQ(std::string(again.error().what()),
            "agent \"alpha\" is already running (PID " + std::to_string(pid) + ")");

  auto st = mgr_.Status(info("alpha"));
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.PID, pid);
  EXPECT_EQ(st.Instances, 1);
  EXPECT_FALSE(mgr_.Status(info("beta")).Running);

  std::vector<std::string> lines;
  // Running does not mean the script has printed yet, so the log is polled until both echo lines
  // are there. The last good tail is kept in lines for the checks below.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto t = mgr_.LogTail("alpha", 10);
    if (t) lines = *t;
    return lines.size() >= 2;
  }));
  // The script echoes its arguments, which shows that an agent is started with -c and its
  // configuration path. The same path is what the script searches for "stubborn".
  EXPECT_EQ(lines[0], "args: -c " + (root_ / "agents/alpha/config.yaml").string());
  EXPECT_EQ(lines[1], "greeting: from-env-file");
  auto last = mgr_.LogTail("alpha", 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::vector<std::string>{"greeting: from-env-file"});

  auto stats = mgr_.Stats("alpha");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->PID, pid);
  EXPECT_GT(stats->MemRSSKB, 0);
  EXPECT_GT(stats->LogBytes, 0);

  ASSERT_TRUE(mgr_.Stop("alpha"));
  EXPECT_FALSE(fs::exists(mgr_.PidPath("alpha")));
  EXPECT_FALSE(mgr_.IsRunning("alpha"));
  ::unsetenv("GREETING");
}

TEST_F(ManagerTest, StopKillsAProcessThatIgnoresTerm) {
  ASSERT_TRUE(mgr_.Start(info("stubborn")));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto t = mgr_.LogTail("stubborn", 5);
    return t && !t->empty();  // the trap is set before the first line
  }));
  // The PID is read before Stop, because stopping removes the PID file.
  int pid = mgr_.ReadPID("stubborn");
  ASSERT_TRUE(mgr_.Stop("stubborn"));
  // Signal 0 only tests for existence. It still succeeds for a zombie, so this passes once the
  // child has been both killed and reaped.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ManagerTest, StopAndStatsOfAnAgentThatDoesNotRun) {
  // 999999999 is above the highest PID Linux can assign (4194304), so the file is certain to be
  // stale. Stop reports "not running" and leaves it in place; resolveRunningPID is the call that
  // deletes it and returns 0.
  writeFile(mgr_.PidPath("beta"), "999999999");
  auto st = mgr_.Stop("beta");
  ASSERT_FALSE(st);
  EXPECT_EQ(std::string(st.error().what()), "agent \"beta\" is not running");
  EXPECT_TRUE(fs::exists(mgr_.PidPath("beta"))) << "the stale file stays until it is resolved";
  EXPECT_EQ(mgr_.resolveRunningPID("beta"), 0);
  EXPECT_FALSE(fs::exists(mgr_.PidPath("beta")));
  EXPECT_FALSE(mgr_.Stats("beta"));
  auto tail = mgr_.LogTail("nobody", 5);
  ASSERT_FALSE(tail);
  EXPECT_EQ(std::string(tail.error().what()).rfind("open log: ", 0), 0u);
}

TEST_F(ManagerTest, ToggleEnabledRewritesTheFirstEnabledLineKeepingItsIndentation) {
  fs::path cfg = root_ / "agents/beta/config.yaml";
  // The three-space indentation must survive while the trailing comment is dropped. The second
  // enabled key, under memory, already reads true and must stay as it is.
  writeFile(cfg, "agent:\n   id: beta\n   enabled: false   # off for now\nmemory:\n  enabled: true\n");
  ASSERT_TRUE(mgr_.ToggleEnabled("beta", true));
  EXPECT_EQ(readFile(cfg),
            "agent:\n   id: beta\n   enabled: true\nmemory:\n  enabled: true\n");
  auto missing = mgr_.ToggleEnabled("ghost", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::string(missing.error().what()), "agent \"ghost\" not found");
}

// A prober that sees one launcher with --log-level and nothing else.
class FakeProber : public ProcessProber {
 public:
  bool isAlive(int pid) override { return pid == 4242; }
  std::vector<int> pgrepPIDs(const std::string& pattern) override {
    // Only this exact pattern finds the process, so the test also pins down the command-line
    // search the manager makes.
    if (pattern == "launcher.*--log-level") return {4242};
    return {};
  }
  std::string processComm(int) override { return "launcher"; }
};

TEST_F(ManagerTest, UnifiedStatusFollowsTheRegistryOnceAnAgentIsRegistered) {
  mgr_.prober = std::make_shared<FakeProber>();
  auto all = mgr_.StatusAllUnified();
  ASSERT_TRUE(all);
  // With an empty registry, a launcher found by the prober is taken to run every enabled agent:
  // alpha and stubborn report PID 4242, while beta reports 0.
  for (const auto& st : *all) {
    EXPECT_EQ(st.Running, st.Enabled) << st.ID;
    EXPECT_EQ(st.PID, st.Enabled ? 4242 : 0) << st.ID;
    EXPECT_EQ(st.Instances, st.Enabled ? 1 : 0) << st.ID;
  }

  std::atomic<int> cancelled{0};
  mgr_.RegisterUnifiedAgent("beta", [&] { ++cancelled; });
  all = mgr_.StatusAllUnified();
  ASSERT_TRUE(all);
  // One registration is enough to switch the source of truth. Beta now runs although its file
  // disables it, and alpha and stubborn no longer count as running.
  for (const auto& st : *all) EXPECT_EQ(st.Running, st.ID == "beta") << st.ID;

  ASSERT_TRUE(mgr_.StopUnifiedAgent("beta"));
  // The callback has run by the time StopUnifiedAgent returns, and the entry is gone, so the
  // second stop below is an error rather than another cancel.
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_FALSE(mgr_.IsUnifiedAgentRunning("beta"));
  auto again = mgr_.StopUnifiedAgent("beta");
  ASSERT_FALSE(again);
  EXPECT_EQ(std::string(again.error().what()),
            "agent \"beta\" is not registered in unified mode (not running)");
}

TEST_F(ManagerTest, InsideALauncherTheUnifiedLauncherIsThisProcess) {
  mgr_.prober = std::make_shared<FakeProber>();
  mgr_.selfIsUnified = true;
  EXPECT_TRUE(mgr_.IsUnifiedRunning());
  // The fake prober would offer 4242; the manager must report its own PID instead.
  EXPECT_EQ(mgr_.UnifiedPID(), static_cast<int>(::getpid()));
  auto stats = mgr_.UnifiedStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->PID, static_cast<int>(::getpid()));
  EXPECT_GT(stats->MemRSSKB, 0);
}

// Inside a launcher its registry is the whole truth, also before (or after) any agent runs;
// every agent has a state, and one whose file does not load is listed under its directory.
TEST_F(ManagerTest, InsideALauncherEveryAgentHasAStateFromTheRegistry) {
  mgr_.prober = std::make_shared<FakeProber>();
  mgr_.selfIsUnified = true;
  writeFile(root_ / "agents/broken/config.yaml", "agent: [not, a, map\n");
  auto states = [&] {
    std::map<std::string, std::string> out;
    auto all = mgr_.StatusAllUnified();
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& st : *all) {
        EXPECT_EQ(st.Running, st.State == "running") << st.ID;
        // State and error are folded into one string, such as "failed: agent.id is required", so a
        // single comparison covers both.
        out[st.ID] = st.State + (st.Error.empty() ? "" : ": " + st.Error);
      }
    }
    return out;
  };
  auto st = states();
  EXPECT_EQ(st["alpha"], "stopped") << "nothing registered is nothing running";
  EXPECT_EQ(st["beta"], "disabled");
  EXPECT_EQ(st["noid"], "failed: agent.id is required");
  EXPECT_EQ(st["broken"].rfind("failed: ", 0), 0u) << st["broken"];
  // The five are alpha, beta, stubborn, noid and broken. Unlike Scan, the status list keeps files
  // that have no id or do not parse.
  EXPECT_EQ(st.size(), 5u);

  mgr_.RegisterUnifiedAgent("alpha", [] {});
  mgr_.SetUnifiedAgentFailure("stubborn", "create agent: no homeserver");
  st = states();
  EXPECT_EQ(st["alpha"], "running");
  EXPECT_EQ(st["stubborn"], "failed: create agent: no homeserver");
  // An empty message clears the failure, and the enabled but unregistered agent falls back to
  // "stopped".
  mgr_.SetUnifiedAgentFailure("stubborn", "");
  EXPECT_EQ(states()["stubborn"], "stopped");

  // Separate processes: the same states.
  mgr_.selfIsUnified = false;
  auto sep = mgr_.StatusAll();
  ASSERT_TRUE(sep);
  for (const auto& a : *sep) {
    if (a.ID == "broken") {
      EXPECT_EQ(a.State, "failed");
    } else if (a.ID == "beta") {
      EXPECT_EQ(a.State, "disabled");
    }
  }
}

// Starts and stops of in-process agents reach the observer once each, in order.
TEST_F(ManagerTest, TheObserverHearsEveryStartAndStopOnce) {
  std::vector<std::string> heard;
  mgr_.SetUnifiedObserver([&](const std::string& id, bool running) {
    heard.push_back(id + (running ? " up" : " down"));
  });
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  mgr_.RegisterUnifiedAgent("alpha", [] {});  // a replacement changes nothing
  ASSERT_TRUE(mgr_.StopUnifiedAgent("alpha"));
  mgr_.UnregisterUnifiedAgent("alpha");  // the runner's own end, after the stop
  mgr_.RegisterUnifiedAgent("alpha", [] {});
  // The observer captures the local vector by reference while mgr_ outlives it, so it is removed
  // before the test returns. The unregister that follows must therefore leave no "alpha down" in
  // the list.
  mgr_.SetUnifiedObserver(nullptr);
  mgr_.UnregisterUnifiedAgent("alpha");
  EXPECT_EQ(heard, (std::vector<std::string>{"alpha up", "alpha down", "alpha up"}));
}

}  // namespace
}  // namespace shell::process
