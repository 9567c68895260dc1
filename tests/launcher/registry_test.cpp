#include "launcher/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "launcher/hangup.h"
#include "tests/common/wait.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// A runner that runs until its context ends or Stop is called; a stubborn one ignores Stop.
class FakeRunner final : public devagents::Runner {
 public:
  explicit FakeRunner(std::string id, bool stubborn, std::atomic<int>* alive,
                      std::string name = "")
      : id_(std::move(id)), name_(std::move(name)), stubborn_(stubborn), alive_(alive) {
    ++*alive_;
  }
  ~FakeRunner() override { --*alive_; }

  core::Status Run(const core::Context& ctx) override {
    running_ = true;
    auto reg = ctx.OnCancel([this] { stop_.Close(); });
    stop_.Wait();
    running_ = false;
    done_.Close();
    return core::Fail(core::Error::Cancelled());
  }
  void Stop() override {
    if (!stubborn_) stop_.Close();
  }
  // Ends Run on its own, as a sync failure would.
  void Finish() { stop_.Close(); }
  core::Signal Done() const override { return done_; }
  void RegisterCommand(devagents::Spec, devagents::CommandHandler) override {}

  std::string id_;
  std::string name_;  // agent.name of the file it was built from
  bool stubborn_;
  std::atomic<bool> running_{false};

 private:
  std::atomic<int>* alive_;
  core::Signal stop_;
  core::Signal done_;
};

// The process manager's side as the registry sees it: cancel functions of running agents
// and the failures it is told of.
class FakeManager final : public ProcManagerHook {
 public:
  void RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel) override {
    std::lock_guard lock(mu);
    cancels[id] = std::move(cancel);
  }
  void UnregisterUnifiedAgent(const std::string& id) override {
    std::lock_guard lock(mu);
    cancels.erase(id);
  }
  core::Status StopUnifiedAgent(const std::string& id) override {
    core::CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      auto it = cancels.find(id);
      if (it == cancels.end()) return core::Fail("agent \"" + id + "\" is not registered");
      cancel = it->second;
      cancels.erase(it);
    }
    cancel();
    return core::Ok();
  }
  void SetUnifiedAgentFailure(const std::string& id, const std::string& error) override {
    std::lock_guard lock(mu);
    if (error.empty()) {
      failures.erase(id);
    } else {
      failures[id] = error;
    }
  }
  bool Running(const std::string& id) {
    std::lock_guard lock(mu);
    return cancels.contains(id);
  }
  std::string Failure(const std::string& id) {
    std::lock_guard lock(mu);
    return failures.contains(id) ? failures[id] : "";
  }

  std::mutex mu;
  std::map<std::string, core::CancelFunc> cancels;
  std::map<std::string, std::string> failures;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "registry-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    ctx = c;
    cancelAll = cancel;
  }
  void TearDown() override {
    cancelAll();
    registry.reset();
    made.clear();
    EXPECT_EQ(alive.load(), 0) << "every runner is released";
    std::filesystem::remove_all(dir);
  }

  // A robot configuration file; extra lines go into the agent section.
  std::string writeConfig(const std::string& name, const std::string& id,
                          const std::string& agentExtra = "enabled: true") {
    auto p = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "agent:\n  id: " << id << "\n  type: robot\n  " << agentExtra
                     << "\nmatrix:\n  homeserver: http://127.0.0.1:1\n  user_id: \"@" << id
                     << ":localhost\"\n";
    return p.string();
  }

  void makeRegistry() {
    LaunchDeps deps;
    deps.parentCtx = ctx;
    deps.launcherLogger = core::Logger::JSON(launcherSink);
    deps.processLogger = core::Logger::JSON(processSink);
    deps.stopTimeout = 200ms;
    deps.backoff = 50ms;
    deps.builders = builders;
    deps.procMgr = &manager;
    deps.discover = discover;
    deps.newLog = [this](const std::string& id) -> core::Result<AgentLog> {
      if (failLogFor == id) return core::Fail("disk full");
      return AgentLog{core::Logger::JSON(agentSink).With("agent", id), [this] {
                        ++cleanups;
                        std::lock_guard lock(mu);
                        endLinesAtCleanup.push_back(countEndLines());
                      }};
    };
    deps.build = [this](const BuildRequest& req) -> core::Result<std::shared_ptr<devagents::Runner>> {
      int now = ++building;
      for (int seen = maxBuilding; now > seen && !maxBuilding.compare_exchange_weak(seen, now);) {
      }
      if (gather > 0) {
        (void)testutil::WaitUntil([&] { return maxBuilding.load() >= gather; }, 10s);
      }
      std::this_thread::sleep_for(req.cfg.agent.name == "slow" ? 200ms : buildDelay);
      --building;
      std::lock_guard lock(mu);
      builds.push_back({req.cfg.agent.id, req.reload});
      if (req.cfg.agent.name == "broken") return core::Fail("create robot: no homeserver");
      auto r = std::make_shared<FakeRunner>(req.cfg.agent.id, req.cfg.agent.name == "stubborn",
                                            &alive, req.cfg.agent.name);
      made.push_back(r);
      return std::shared_ptr<devagents::Runner>(r);
    };
    if (withClaims) {
      deps.claim = [this](const config::AgentConfig& cfg) -> core::Status {
        std::lock_guard lock(mu);
        if (heldElsewhere.contains(cfg.agent.id)) {
          return core::Fail("agent \"" + cfg.agent.id + "\" already runs on launcher \"other\"",
                            core::ErrorKind::AlreadyExists);
        }
        claimed.push_back(cfg.agent.id);
        return core::Ok();
      };
      deps.release = [this](const std::string& id) {
        std::lock_guard lock(mu);
        released.push_back(id);
      };
    }
    registry = std::make_unique<Registry>(std::move(deps));
  }

  std::shared_ptr<FakeRunner> runnerOf(const std::string& id) {
    return std::static_pointer_cast<FakeRunner>(registry->RunnerOf(id));
  }
  static bool logged(const core::MemoryLogSink& sink, const std::string& msg) {
    return sink.Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
  }
  // How many runner tasks have logged the end of their runner so far.
  int countEndLines() const {
    std::string text = agentSink->Text();
    int n = 0;
    for (size_t at = 0; (at = text.find("\"msg\":\"runner stopped", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  static void waitRunning(const std::shared_ptr<FakeRunner>& r) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return r->running_.load(); }, 10s));
  }

  std::string dir;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancelAll;
  std::shared_ptr<core::MemoryLogSink> launcherSink = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::MemoryLogSink> processSink = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::MemoryLogSink> agentSink = std::make_shared<core::MemoryLogSink>();
  std::atomic<int> alive{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> building{0};
  std::atomic<int> maxBuilding{0};
  std::chrono::milliseconds buildDelay{0};
  size_t builders = 1;
  // A build waits (at most 10 s) until this many builds were under way at once.
  int gather = 0;
  std::string failLogFor;
  FakeManager manager;
  std::function<std::vector<std::string>()> discover;  // empty: the start-up's files
  std::mutex mu;  // guards builds and made, written by concurrent reloads
  std::vector<std::pair<std::string, bool>> builds;  // (id, reload)
  std::vector<std::shared_ptr<FakeRunner>> made;
  std::vector<int> endLinesAtCleanup;  // countEndLines() when each log clean-up ran
  // The fleet's claims: on when withClaims; ids in heldElsewhere are refused.
  bool withClaims = false;
  std::set<std::string> heldElsewhere;
  std::vector<std::string> claimed, released;
  std::unique_ptr<Registry> registry;
};

TEST_F(RegistryTest, BuildAndLaunchSkipsWhatCannotRunAndStartsTheRest) {
  makeRegistry();
  auto p = [&](const std::string& f) { return (std::filesystem::path(dir) / f).string(); };
  writeConfig("off/config.yaml", "off", "enabled: false");
  writeConfig("absent/config.yaml", "absent", "name: x");
  writeConfig("tmpl/config.yaml", "tmpl", "enabled: true\n  template: true");
  writeConfig("broken/config.yaml", "broken", "enabled: true\n  name: broken");
  std::ofstream(p("bad.yaml")) << "agent: [not, a, map\n";
  std::filesystem::create_directories(p("_specials/orchestrator"));
  std::ofstream(p("_specials/orchestrator/config.yaml"))
      << "special:\n  id: orchestrator\n  type: orchestrator\n  enabled: true\n"
         "llm:\n  primary:\n    provider: openai\n";
  writeConfig("ok/config.yaml", "ok");
  failLogFor = "ok";

  for (auto f : {"off/config.yaml", "absent/config.yaml", "tmpl/config.yaml",
                 "broken/config.yaml", "bad.yaml", "missing.yaml",
                 "_specials/orchestrator/config.yaml", "ok/config.yaml"})
    registry->BuildAndLaunch(p(f));

  EXPECT_EQ(registry->Size(), 1u);
  ASSERT_TRUE(registry->Has("ok"));
  waitRunning(runnerOf("ok"));
  std::string text = launcherSink->Text();
  EXPECT_EQ(launcherSink->Lines().size(), 7u) << text;
  for (auto msg : {"agent disabled, skipping", "agent is template, skipping",
                   "failed to load config", "agent file logger failed, using launcher logger"})
    EXPECT_TRUE(logged(*launcherSink, msg)) << msg;
  EXPECT_NE(text.find("\"msg\":\"agent disabled, skipping\",\"id\":\"absent\""), std::string::npos)
      << "an absent agent.enabled means disabled";
  // The agent whose log failed logs through the launcher logger, tagged with its id.
  EXPECT_NE(text.find("\"msg\":\"runner started\",\"agent\":\"ok\",\"type\":\"robot\""),
            std::string::npos) << text;
  // Only the broken and the good file reached the factory; the broken one's log was closed.
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(RegistryTest, DuplicateIdsBothStartAndTheRegistryKeepsTheLaterOne) {
  makeRegistry();
  registry->BuildAndLaunch(writeConfig("a/config.yaml", "dup"));
  registry->BuildAndLaunch(writeConfig("b/config.yaml", "dup"));
  ASSERT_EQ(made.size(), 2u);
  waitRunning(made[0]);
  waitRunning(made[1]);
  EXPECT_EQ(registry->RunnerOf("dup"), made[1]);

  registry->Reload("dup");
  EXPECT_TRUE(made[1]->Done().Closed());
  EXPECT_FALSE(made[0]->Done().Closed()) << "the earlier runner is not the registered one";
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(registry->RunnerOf("dup"), made[2]);

  cancelAll();
  registry->Supervise();
  registry->Shutdown();
  EXPECT_TRUE(made[0]->Done().Closed());
  EXPECT_EQ(cleanups.load(), 3) << "every agent log is closed: the replaced one at shutdown";
}

// The start-up builds several files at once: each build below waits until all three
// builders are busy, which only happens when they really overlap. What is skipped or fails
// is logged as with one file at a time, in the order of the files.
TEST_F(RegistryTest, BuildAndLaunchAllBuildsSeveralAtOnceAndLaunchesEach) {
  builders = 3;
  gather = 3;
  makeRegistry();
  auto p = [&](const std::string& f) { return (std::filesystem::path(dir) / f).string(); };
  std::vector<std::string> paths;
  for (auto id : {"a", "b", "c", "d", "e"}) paths.push_back(writeConfig(std::string(id) + "/config.yaml", id));
  paths.push_back(writeConfig("broken/config.yaml", "broken", "enabled: true\n  name: broken"));
  paths.insert(paths.begin() + 2, writeConfig("off/config.yaml", "off", "enabled: false"));
  std::ofstream(p("bad.yaml")) << "agent: [not, a, map\n";
  paths.insert(paths.begin() + 4, p("bad.yaml"));
  paths.push_back(p("missing.yaml"));

  registry->BuildAndLaunchAll(paths);
  EXPECT_EQ(maxBuilding.load(), 3);
  EXPECT_EQ(builds.size(), 6u) << "every enabled file reached the factory once";
  EXPECT_EQ(registry->Size(), 5u);
  for (auto id : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(registry->Has(id)) << id;
    waitRunning(runnerOf(id));
  }
  EXPECT_FALSE(registry->Has("broken"));
  EXPECT_EQ(cleanups.load(), 1) << "the broken agent's log was closed";
  std::string text = launcherSink->Text();
  auto disabled = text.find("\"msg\":\"agent disabled, skipping\",\"id\":\"off\"");
  auto bad = text.find("\"path\":\"" + p("bad.yaml") + "\"");
  auto missing = text.find("\"path\":\"" + p("missing.yaml") + "\"");
  ASSERT_NE(disabled, std::string::npos) << text;
  ASSERT_NE(bad, std::string::npos) << text;
  ASSERT_NE(missing, std::string::npos) << text;
  EXPECT_LT(disabled, bad);
  EXPECT_LT(bad, missing);
}

// Two files with one id are built one after the other in file order, even when the first
// build is the slow one: both start, and the later file's runner stays registered.
TEST_F(RegistryTest, BuildAndLaunchAllKeepsTheLaterFileOfAnIdWhateverTheBuildTimes) {
  builders = 4;
  makeRegistry();
  registry->BuildAndLaunchAll({writeConfig("a/config.yaml", "dup", "enabled: true\n  name: slow"),
                               writeConfig("b/config.yaml", "dup", "enabled: true\n  name: later"),
                               writeConfig("c/config.yaml", "other")});
  ASSERT_EQ(made.size(), 3u);
  for (const auto& r : made) waitRunning(r);
  EXPECT_EQ(runnerOf("dup")->name_, "later");
  EXPECT_TRUE(registry->Has("other"));
  cancelAll();
  registry->Supervise();
  registry->Shutdown();
  EXPECT_EQ(cleanups.load(), 3) << "the replaced runner's log is closed at shutdown";
}

// A reload of every agent reloads several at once, each exactly once.
TEST_F(RegistryTest, ReloadAllReloadsSeveralAgentsAtOnce) {
  builders = 3;
  makeRegistry();
  std::vector<std::string> paths;
  for (auto id : {"a", "b", "c"}) paths.push_back(writeConfig(std::string(id) + "/config.yaml", id));
  registry->BuildAndLaunchAll(paths);
  std::map<std::string, std::shared_ptr<FakeRunner>> before;
  for (auto id : {"a", "b", "c"}) {
    before[id] = runnerOf(id);
    waitRunning(before[id]);
  }
  gather = 3;
  maxBuilding = 0;
  registry->ReloadAll();
  EXPECT_EQ(maxBuilding.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(builds.begin(), builds.end(), [](const auto& b) { return b.second; }), 3);
  for (auto id : {"a", "b", "c"}) {
    EXPECT_TRUE(before[id]->Done().Closed()) << id;
    EXPECT_NE(registry->RunnerOf(id), before[id]) << id;
  }
}

TEST_F(RegistryTest, ReloadFollowsTheFile) {
  makeRegistry();
  auto path = writeConfig("bot/config.yaml", "bot");
  registry->BuildAndLaunch(path);
  auto first = runnerOf("bot");
  waitRunning(first);

  // A changed file gives a fresh runner; the old one is stopped first.
  registry->Reload("bot");
  EXPECT_TRUE(first->Done().Closed());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(endLinesAtCleanup, std::vector<int>{1}) << "the old log closes after its end line";
  }
  auto second = runnerOf("bot");
  ASSERT_NE(second, first);
  waitRunning(second);
  EXPECT_EQ(builds.back(), std::make_pair(std::string("bot"), true));
  EXPECT_TRUE(logged(*agentSink, "agent_reload_start"));
  EXPECT_TRUE(logged(*agentSink, "runner_reloaded"));

  // An invalid file leaves the stopped entry registered; fixing it brings the agent back.
  std::ofstream(path) << "agent: {id: bot, type: robot, enabled: true}\n";
  registry->Reload("bot");
  EXPECT_TRUE(second->Done().Closed());
  EXPECT_TRUE(registry->Has("bot"));
  EXPECT_EQ(runnerOf("bot"), second);
  EXPECT_TRUE(logged(*processSink, "reload: failed to load config"));
  writeConfig("bot/config.yaml", "bot");
  registry->Reload("bot");
  waitRunning(runnerOf("bot"));
  EXPECT_NE(runnerOf("bot"), second);

  // Disabled: removed, and each start says why it does not run.
  writeConfig("bot/config.yaml", "bot", "enabled: false");
  auto st = registry->Reload("bot");
  EXPECT_FALSE(registry->Has("bot"));
  EXPECT_TRUE(logged(*processSink, "reload: agent is disabled, not restarting"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"bot\" is disabled");
  st = registry->StartUnifiedAgent("bot");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"bot\" is disabled");
  EXPECT_FALSE(registry->FailureOf("bot")) << "disabled is not a failure";
  // Enabled again, it starts without a launcher restart.
  writeConfig("bot/config.yaml", "bot");
  ASSERT_TRUE(registry->StartUnifiedAgent("bot"));
  waitRunning(runnerOf("bot"));
}

// What a start or reload answers, and what the listings are told, when the agent cannot run.
TEST_F(RegistryTest, AStartThatCannotRunSaysWhyAndTheFailureIsKept) {
  makeRegistry();
  auto path = writeConfig("bot/config.yaml", "bot");
  registry->BuildAndLaunch(path);
  waitRunning(runnerOf("bot"));
  struct Case {
    const char* name;
    std::string file;  // the new content of bot/config.yaml
    std::string err;   // how the error begins
    bool failed;       // kept as the agent's failure
  } cases[] = {
      {"unparsable", "agent: [not, a, map\n", "parse config " + path, true},
      {"invalid", "agent: {id: bot, type: robot, enabled: true}\n", "invalid config " + path, true},
      {"build fails",
       "agent: {id: bot, type: robot, enabled: true, name: broken}\n"
       "matrix: {homeserver: http://127.0.0.1:1, user_id: \"@bot:localhost\"}\n",
       "create robot: no homeserver", true},
      {"template",
       "agent: {id: bot, type: robot, enabled: true, template: true}\n"
       "matrix: {homeserver: http://127.0.0.1:1, user_id: \"@bot:localhost\"}\n",
       "agent \"bot\" is a template", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.file;
    auto st = registry->StartUnifiedAgent("bot");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(manager.Running("bot")) << c.name;
    if (c.failed) {
      EXPECT_EQ(registry->FailureOf("bot"), st.error().Message()) << c.name;
      EXPECT_EQ(manager.Failure("bot"), st.error().Message()) << c.name;
    } else {
      EXPECT_FALSE(registry->FailureOf("bot")) << c.name;
      EXPECT_EQ(manager.Failure("bot"), "") << c.name;
    }
    // Each case starts from a running agent.
    writeConfig("bot/config.yaml", "bot");
    ASSERT_TRUE(registry->StartUnifiedAgent("bot")) << c.name;
    EXPECT_FALSE(registry->FailureOf("bot")) << c.name;
    EXPECT_EQ(manager.Failure("bot"), "") << c.name;
    ASSERT_TRUE(testutil::WaitUntil([&] { return manager.Running("bot"); }, 10s)) << c.name;
  }
}

// The fleet decides before a build whether an id may start here; what does not run here after
// a claim is given back, and nothing else is.
TEST_F(RegistryTest, AnIdTheFleetRefusesIsNotBuiltAndWhatDoesNotRunIsReleased) {
  withClaims = true;
  heldElsewhere = {"taken"};
  makeRegistry();
  const std::string refusal = "agent \"taken\" already runs on launcher \"other\"";
  registry->BuildAndLaunch(writeConfig("taken/config.yaml", "taken"));
  EXPECT_FALSE(registry->Has("taken"));
  EXPECT_EQ(registry->FailureOf("taken"), refusal);
  EXPECT_EQ(manager.Failure("taken"), refusal);
  EXPECT_TRUE(logged(*launcherSink, "agent refused"));
  auto st = registry->StartUnifiedAgent("taken");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), refusal);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::AlreadyExists));
  EXPECT_TRUE(builds.empty()) << "a refused agent is never built";

  {
    std::lock_guard lock(mu);
    heldElsewhere.clear();
  }
  ASSERT_TRUE(registry->StartUnifiedAgent("taken"));
  EXPECT_EQ(registry->FailureOf("taken"), std::nullopt);
  waitRunning(runnerOf("taken"));
  EXPECT_TRUE(registry->Running("taken"));

  // Two files of one id, the later one broken: the earlier runner still holds the id.
  registry->BuildAndLaunchAll({writeConfig("dup/config.yaml", "dup"),
                               writeConfig("dup2/config.yaml", "dup", "enabled: true\n  name: broken")});
  registry->BuildAndLaunch(writeConfig("bad/config.yaml", "bad", "enabled: true\n  name: broken"));
  writeConfig("taken/config.yaml", "taken", "enabled: true\n  template: true");
  EXPECT_FALSE(registry->StartUnifiedAgent("taken"));
  EXPECT_FALSE(registry->Running("taken"));
  std::lock_guard lock(mu);
  EXPECT_EQ(claimed, (std::vector<std::string>{"taken", "dup", "dup", "bad"}));
  EXPECT_EQ(released, (std::vector<std::string>{"bad", "taken"}));
}

// An agent whose start failed, or whose file came after the start-up, starts by its id.
TEST_F(RegistryTest, StartBuildsAgentsTheStartUpDidNotRun) {
  auto p = [&](const std::string& f) { return (std::filesystem::path(dir) / f).string(); };
  discover = [&] {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (std::filesystem::exists(e.path() / "config.yaml")) paths.push_back((e.path() / "config.yaml").string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  makeRegistry();
  registry->BuildAndLaunchAll({writeConfig("a/config.yaml", "a"),
                               writeConfig("b/config.yaml", "b", "enabled: true\n  name: broken")});
  waitRunning(runnerOf("a"));
  EXPECT_FALSE(registry->Has("b"));
  EXPECT_EQ(registry->FailureOf("b"), "create robot: no homeserver");
  EXPECT_EQ(manager.Failure("b"), "create robot: no homeserver");

  // Fixed on disk: a start builds it.
  writeConfig("b/config.yaml", "b");
  ASSERT_TRUE(registry->StartUnifiedAgent("b"));
  waitRunning(runnerOf("b"));
  EXPECT_FALSE(registry->FailureOf("b"));

  // Added after the start-up, in a directory named otherwise: found by its agent.id.
  writeConfig("later/config.yaml", "c");
  ASSERT_TRUE(registry->Reload("c"));
  waitRunning(runnerOf("c"));
  EXPECT_TRUE(logged(*agentSink, "runner_reloaded"));

  // Added after the start-up and broken: its directory names it, its error answers.
  std::filesystem::create_directories(p("d"));
  std::ofstream(p("d/config.yaml")) << "agent: [not, a, map\n";
  auto st = registry->StartUnifiedAgent("d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("parse config " + p("d/config.yaml"), 0), 0u)
      << st.error().Message();
  EXPECT_EQ(registry->FailureOf("d"), st.error().Message());

  // No file names it.
  st = registry->StartUnifiedAgent("nobody");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"nobody\" not found");
  EXPECT_TRUE(logged(*processSink, "reload: agent not found"));

  // A reload of everything tries the failed ones again.
  std::ofstream(p("d/config.yaml")) << "agent: {id: d, type: robot, enabled: true}\n"
                                       "matrix: {homeserver: http://127.0.0.1:1, user_id: \"@d:localhost\"}\n";
  registry->ReloadAll();
  ASSERT_TRUE(registry->Has("d"));
  waitRunning(runnerOf("d"));
  EXPECT_FALSE(registry->FailureOf("d"));
}

TEST_F(RegistryTest, ARunnerThatIgnoresStopIsForcedAndReleased) {
  makeRegistry();
  registry->BuildAndLaunch(writeConfig("s/config.yaml", "s", "enabled: true\n  name: stubborn"));
  std::weak_ptr<FakeRunner> old = runnerOf("s");
  waitRunning(old.lock());
  // The new build is a well-behaved runner.
  writeConfig("s/config.yaml", "s");

  registry->Reload("s");
  EXPECT_TRUE(logged(*agentSink, "runner did not stop within 10s, forcing"));
  // Its own task context was cancelled, so it ends; nothing keeps it once it has.
  ASSERT_TRUE(old.lock()->Done().WaitFor(2s));
  made.clear();
  EXPECT_TRUE(testutil::WaitUntil([&] { return old.expired(); }, 10s));
  EXPECT_EQ(registry->Stragglers(), 0u);
  waitRunning(runnerOf("s"));
}

TEST_F(RegistryTest, ReloadsOfOneAgentNeverOverlap) {
  makeRegistry();
  registry->BuildAndLaunch(writeConfig("a/config.yaml", "a"));
  registry->BuildAndLaunch(writeConfig("b/config.yaml", "b"));
  buildDelay = 30ms;
  maxBuilding = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { registry->Reload("a"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxBuilding.load(), 1);
  EXPECT_EQ(builds.size(), 6u);
  // Different agents may reload at the same time.
  buildDelay = 200ms;
  maxBuilding = 0;
  std::thread ta([&] { registry->Reload("a"); });
  std::thread tb([&] { registry->Reload("b"); });
  ta.join();
  tb.join();
  EXPECT_EQ(maxBuilding.load(), 2);
}

TEST_F(RegistryTest, SupervisorRestartsAFleetThatEndedAndReturnsOnCancel) {
  makeRegistry();
  registry->BuildAndLaunch(writeConfig("a/config.yaml", "a"));
  registry->BuildAndLaunch(writeConfig("b/config.yaml", "b"));
  std::thread supervisor([&] { registry->Supervise(); });
  waitRunning(runnerOf("a"));
  made[0]->Finish();
  made[1]->Finish();
  auto count = [&] {
    std::lock_guard lock(mu);
    return made.size();
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return count() >= 4; }, 10s))
      << "both agents rebuilt after the back-off";
  EXPECT_NE(launcherSink->Text().find(
                "\"msg\":\"all agents stopped while launcher active — restarting after backoff\","
                "\"backoff\":\"50ms\""),
            std::string::npos);
  cancelAll();
  supervisor.join();
  registry->Shutdown();
  for (const auto& r : made) EXPECT_TRUE(r->Done().Closed());
}

// A reload stops the old runner on purpose: the fleet has not stopped (even when the agent
// is the only one) and the end of the old runner is no error.
TEST_F(RegistryTest, ReloadingTheOnlyAgentIsNeitherAnErrorNorAFleetRestart) {
  makeRegistry();
  buildDelay = 20ms;  // widens the moment between the old runner's end and the new start
  registry->BuildAndLaunch(writeConfig("solo/config.yaml", "solo"));
  std::thread supervisor([&] { registry->Supervise(); });
  waitRunning(runnerOf("solo"));
  for (int i = 0; i < 5; ++i) {
    registry->Reload("solo");
    waitRunning(runnerOf("solo"));
  }
  // The back-off is 50 ms: a restart would have happened well within this wait for it.
  EXPECT_FALSE(testutil::WaitUntil([&] { return logged(*launcherSink, "all agents stopped while launcher active — restarting after backoff"); }, 500ms));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(builds.size(), 6u) << "one start and five reloads, nothing more";
  }
  EXPECT_FALSE(logged(*agentSink, "runner stopped with error")) << agentSink->Text();
  EXPECT_EQ(countEndLines(), 5);

  // A runner that ends on its own still counts as an error and, the only one, as the fleet
  // stopping.
  runnerOf("solo")->Finish();
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(*launcherSink, "all agents stopped while launcher active — restarting after backoff"); }, 10s));
  EXPECT_TRUE(logged(*agentSink, "runner stopped with error"));
  cancelAll();
  supervisor.join();
  registry->Shutdown();
}

// An operator's stop is a decision: the supervisor leaves such agents stopped, also when
// they were the last ones running, and a start brings one back.
TEST_F(RegistryTest, TheSupervisorLeavesAgentsTheOperatorStopped) {
  makeRegistry();
  registry->BuildAndLaunch(writeConfig("a/config.yaml", "a"));
  registry->BuildAndLaunch(writeConfig("b/config.yaml", "b"));
  std::thread supervisor([&] { registry->Supervise(); });
  auto a = runnerOf("a"), b = runnerOf("b");
  waitRunning(a);
  waitRunning(b);
  ASSERT_TRUE(testutil::WaitUntil([&] { return manager.Running("a") && manager.Running("b"); }, 10s));

  ASSERT_TRUE(registry->StopUnifiedAgent("a"));
  ASSERT_TRUE(registry->StopUnifiedAgent("b"));
  ASSERT_TRUE(a->Done().WaitFor(10s));
  ASSERT_TRUE(b->Done().WaitFor(10s));
  // The back-off is 50 ms: a restart would have happened well within this wait for it.
  EXPECT_FALSE(testutil::WaitUntil([&] { return logged(*launcherSink, "all agents stopped while launcher active — restarting after backoff"); }, 500ms));
  EXPECT_EQ(runnerOf("a"), a);
  EXPECT_EQ(runnerOf("b"), b);
  EXPECT_FALSE(logged(*agentSink, "runner stopped with error")) << agentSink->Text();
  EXPECT_TRUE(registry->Has("a")) << "a stopped agent stays registered";

  auto st = registry->StopUnifiedAgent("a");
  ASSERT_FALSE(st) << "a stopped agent cannot be stopped again";

  ASSERT_TRUE(registry->StartUnifiedAgent("a"));
  waitRunning(runnerOf("a"));
  EXPECT_NE(runnerOf("a"), a);

  // The started agent ending on its own is the fleet stopping: it comes back, b does not.
  runnerOf("a")->Finish();
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(*launcherSink, "all agents stopped while launcher active — restarting after backoff"); }, 10s));
  auto buildsOf = [&](const std::string& id) {
    std::lock_guard lock(mu);
    return std::count_if(builds.begin(), builds.end(), [&](const auto& x) { return x.first == id; });
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return buildsOf("a") == 3; }, 10s));
  EXPECT_EQ(buildsOf("b"), 1);
  // Stopped again, then the launcher ends: the supervisor returns though nothing was running.
  ASSERT_TRUE(testutil::WaitUntil([&] { return manager.Running("a"); }, 10s));
  ASSERT_TRUE(registry->StopUnifiedAgent("a"));
  ASSERT_TRUE(runnerOf("a")->Done().WaitFor(10s));
  cancelAll();
  supervisor.join();
  registry->Shutdown();
}

TEST(ReloadTarget, TrimsTreatsStarAsAllAndAlwaysDeletesTheFile) {
  auto file = std::filesystem::temp_directory_path() / ("reload-" + std::to_string(::getpid()));
  struct Case {
    std::optional<std::string> content;
    std::string want;
  } cases[] = {{"  test-bot \n", "test-bot"}, {"*\n", ""}, {"", ""}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    if (c.content) std::ofstream(file) << *c.content;
    EXPECT_EQ(TakeReloadTarget(file), c.want);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace launcher
