// Building an agent (fatal and optional steps, their log records) and running it against
// the test homeserver: answers through the sync loop, Stop, Done, presence.
#include <gtest/gtest.h>

#include <thread>

#include "core/task_group.h"
#include "tests/devagents/agent_fixture.h"

namespace {

using agenttest::AgentFixture;
using namespace std::chrono_literals;

// Adds to the shared fixture a construction that hands back the whole Result, so a test can
// examine an agent that failed to build as well as one that was built but never run.
class AgentLifecycle : public AgentFixture {
 protected:
  // The agent gets its own const copy of cfg, made at the moment of the call. Tests therefore
  // change cfg before calling this; later edits do not reach an agent that exists.
  core::Result<std::unique_ptr<devagents::Agent>> Try() {
    return devagents::Agent::New(std::make_shared<const config::AgentConfig>(cfg), {}, {}, logger);
  }
};

// Each case breaks one construction step and expects New to return an error whose prefix names the
// step, followed by the cause.
TEST_F(AgentLifecycle, FatalSteps) {
  struct Case {
    std::string name;
    std::function<void(config::AgentConfig&)> configure;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no token", [](config::AgentConfig& c) { c.matrix.access_token_env = "AGENT_TEST_UNSET_VAR"; },
       "matrix client: env var AGENT_TEST_UNSET_VAR is not set"},
      {"non-hexadecimal pickle key",
       [](config::AgentConfig& c) {
         ::setenv("AGENT_TEST_PICKLE_KEY", "00zz", 1);
         c.matrix.encryption.enabled = true;
         c.matrix.encryption.store_path = "crypto";
         // "00" decodes as one byte and the first 'z' is at index 2, which gives the offset in the
         // expected message.
         c.matrix.encryption.pickle_key_env = "AGENT_TEST_PICKLE_KEY";
       },
       "e2ee init: decode pickle_key_env: invalid hexadecimal character at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits the fixture's cfg in place. The copy puts it back so that one case's broken
    // setting cannot cause the next case's error.
    config::AgentConfig saved = cfg;
    c.configure(cfg);
    auto a = Try();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), c.error);
    cfg = saved;
  }
}

TEST_F(AgentLifecycle, EncryptionStartsAndKeepsTheSyncPositionInItsStore) {
  cfg.matrix.encryption.enabled = true;
  cfg.matrix.encryption.store_path = (workDir / "crypto").string();
  auto a = Try();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(Logged("initializing e2ee"));
  EXPECT_TRUE(Logged("e2ee ready"));
  EXPECT_TRUE(std::filesystem::exists(workDir / "crypto" / "crypto.db"));
  // The mask drops set-user-ID, set-group-ID and sticky bits and leaves the nine access bits,
  // which must be exactly 0700: nobody but the owner may enter the key store's directory.
  EXPECT_EQ(std::filesystem::status(workDir / "crypto").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The crypto store holds the sync position: no position file in the data directory.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workDir)) {
    EXPECT_NE(entry.path().filename(), "matrix_sync.json") << entry.path();
  }
}

TEST_F(AgentLifecycle, OptionalStepsLogWhatTheyEnable) {
  cfg.security.sanitize.enabled = true;
  cfg.security.sanitize.mode = "STRIP";
  // The two settings come back differently: the mode "STRIP" is logged in lower case as "strip",
  // while "HIGH" is expected in the record as "medium".
  cfg.security.sanitize.min_severity = "HIGH";
  // Only the switch is set in this test; the limit of 10 expected in the record is not chosen
  // here.
  cfg.security.tool_rate_limit.enabled = true;
  // Written in the order b, a, while the record must list a, b: the names are sorted and lose
  // their .md ending.
  WriteFile(workDir / "prompts" / "b.md", "B");
  WriteFile(workDir / "prompts" / "a.md", "A");
  // Calls New directly because Try passes an empty ACL, and the ACL record is expected only when
  // there is a policy.
  auto a = devagents::Agent::New(std::make_shared<const config::AgentConfig>(cfg), {},
                                 agenttest::MakeACL({{{"*"}, {"ask"}}}), logger);
  ASSERT_TRUE(a.has_value()) << a.error().Message();

  auto san = LogRecords("input sanitization enabled");
  // Stops the test on a wrong count, since reading san[0] of an empty vector would be undefined.
  // The other record lists below are guarded in the same way.
  ASSERT_EQ(san.size(), 1u);
  EXPECT_EQ(san[0]["mode"], "strip");
  EXPECT_EQ(san[0]["min_severity"], "medium");
  auto rl = LogRecords("tool rate limiting enabled");
  ASSERT_EQ(rl.size(), 1u);
  EXPECT_EQ(rl[0]["max_calls_per_min"], 10);
  auto prompts = LogRecords("prompt-commands loaded");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["count"], 2);
  EXPECT_EQ(prompts[0]["names"], nlohmann::json::array({"a", "b"}));
  EXPECT_TRUE(Logged("acl enabled (centralized security policy)"));
  EXPECT_TRUE(Logged("no LLM configured, running as command-only bot"));
  auto path = LogRecords("data base path");
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0]["path"], cfg.storage.base_path);
}

// The counterpart of the test above: a part that is left out must not log that it is enabled.
// Having no prompt files must not be reported as a loading failure either.
TEST_F(AgentLifecycle, QuietWithoutOptionalParts) {
  auto a = Try();
  ASSERT_TRUE(a.has_value());
  for (const char* msg : {"input sanitization enabled", "tool rate limiting enabled",
                          "prompt-commands loaded", "acl enabled (centralized security policy)",
                          "failed to load prompt-commands"}) {
    EXPECT_FALSE(Logged(msg)) << msg;
  }
}

TEST_F(AgentLifecycle, StopBeforeRunClosesNothingButEndsTheRunThatFollows) {
  auto a = Try();
  ASSERT_TRUE(a.has_value());
  (*a)->Stop();
  // Done reports the end of Run, not the request to stop, so it must still be open here, where Run
  // has not been called.
  EXPECT_FALSE((*a)->Done().WaitFor(50ms));
  // A reload's stop can come before the runner's task calls Run: that Run ends at once.
  // (Bounded, so that a lost stop shows as a deadline instead of a hang.)
  auto [bounded, cancelBounded] = core::WithTimeout(core::Context::Background(), 30s);
  auto st = (*a)->Run(bounded);
  // Called after Run has returned, so this cancel cannot be what produced the "context canceled"
  // checked below.
  cancelBounded();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_TRUE((*a)->Done().Closed());
}

TEST_F(AgentLifecycle, RegisterCommandMapsNameAndAliases) {
  auto& agent = Build();
  // The handler is registered once with two aliases. The message further down uses "hi", so the
  // answer proves that an alias leads to the same handler; the log record keeps the aliases in the
  // order given.
  agent.RegisterCommand({"saluda", {"s", "hi"}, "Saluda", "", false},
                        [](const core::Context&, const pkg::decision::MessageContext& m) {
                          return "hola " + m.SenderID;
                        });
  auto reg = LogRecords("command_registered");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["command"], "saluda");
  EXPECT_EQ(reg[0]["aliases"], nlohmann::json::array({"s", "hi"}));
  // Neither a direct message nor a mention: a command in a room is answered without either.
  Handle(Message("!hi", false, false, "hi"));
  EXPECT_EQ(PostBodies(), std::vector<std::string>{"hola " + alice});
}

TEST_F(AgentLifecycle, RunAnswersUntilStopped) {
  // With no provider and no test model, the only possible source of the answer is the ping
  // handler.
  cfg.llm.primary.provider = "";
  auto& agent = Build({}, {}, /*withModel=*/false);
  agent.RegisterCommand({"ping", {}, "Alive", "", false},
                        [](const core::Context&, const pkg::decision::MessageContext&) {
                          return "pong";
                        });
  // Written by the task and read only after tasks.Wait(), which is why it needs no lock.
  core::Status result;
  core::TaskGroup tasks;
  tasks.Go([&] { result = agent.Run(core::Context::Background()); });

  // Messages written before the first sync are history; wait until it is done.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms for at most 10 s. Running out of time only ends the loop; the assertions
  // that follow report the failure.
  while (hs.Requests("/_matrix/client/v3/sync").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto presence = hs.Presence(agentUser);
  ASSERT_TRUE(presence.has_value());
  EXPECT_EQ(presence->presence, "online");

  auto sent = hs.SendText(room, "alice", "!ping");
  ASSERT_TRUE(sent.has_value());
  auto answer = hs.WaitForEvent(
      room, [&](const testsupport::Event& ev) { return ev.sender == agentUser; }, 10s, *sent);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Body(), "pong");
  // The answer must be a reply to the very event that carried the command.
  EXPECT_EQ(answer->content["m.relates_to"]["m.in_reply_to"]["event_id"], *sent);

  EXPECT_FALSE(agent.Done().Closed());
  agent.Stop();
  // The bounded wait comes first, so that a Stop without effect fails here instead of blocking for
  // good in tasks.Wait().
  ASSERT_TRUE(agent.Done().WaitFor(10s));
  tasks.Wait();
  // Run returns an error even after a requested Stop; callers cannot read an error as a crash.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(hs.Presence(agentUser)->presence, "offline");
  auto start = LogRecords("agent starting");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["id"], "test-agent");
  EXPECT_EQ(start[0]["name"], "Test Agent");
  EXPECT_TRUE(start[0]["tools"].is_array());
  // The sync position is kept in the data directory for the next run.
  EXPECT_TRUE(std::filesystem::exists(workDir / "data" / "matrix_sync.json"));

  // A stopped agent is rebuilt, never run again.
  auto again = agent.Run(core::Context::Background());
  EXPECT_FALSE(again.has_value());
}

// The context is cancelled before Run starts. Run must still do its closing work: close Done and
// set the presence to offline, which therefore cannot depend on the cancelled context.
TEST_F(AgentLifecycle, CancelledParentEndsRunWithPresenceOffline) {
  auto& agent = Build({}, {}, false);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto st = agent.Run(ctx);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(agent.Done().Closed());
  // Checked first because the next line dereferences the optional.
  ASSERT_TRUE(hs.Presence(agentUser).has_value());
  EXPECT_EQ(hs.Presence(agentUser)->presence, "offline");
}

}  // namespace
