// The broker-backed bus between launchers: what only it can get wrong (two launchers, fleet
// names, subjects, the broker going away). What both bus forms share is in bus_test.cpp.
#include "shell/bus/nats_bus.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/task_group.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/nats_test_bus.h"
#include "tests/support/tcp_relay.h"

namespace shell::bus {
namespace {

using namespace std::chrono_literals;

// Answers every task queued on q with the task's "n", until q closes. While the broker
// comes and goes an answer may find its waiter gone (strict = false).
void answerTasksOn(AgentBus& bus, const std::shared_ptr<Queue>& q, const AgentID& self,
                   bool strict = true) {
  while (auto task = q->Recv(core::Context::Background())) {
    auto n = task->Payload.find("n");
    ASSERT_NE(n, task->Payload.end()) << "a message that was refused arrived after all";
    AgentMessage out{self, task->From, "task_result", {{"n", n->second}}};
    auto st = bus.Reply(n->second, out);
    if (strict) {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

core::Result<AgentMessage> askTask(AgentBus& bus, const AgentID& to, const std::string& task,
                                   core::Duration timeout = 60s) {
  return bus.SendAndWait(core::Context::Background(),
                         AgentMessage{"orchestrator", to, "task", {{"n", task}}}, task, timeout);
}

// Two launchers on one broker: "sender" holds the orchestrator's side, "owner" the agents.
class NatsBusPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    url = broker.URL();
    fleet = broker.NewFleet();
    sender = connect(fleet);
    owner = connect(fleet);
  }

  std::unique_ptr<NatsBus> connect(const std::string& name) {
    return testsupport::ConnectTestBus(url, name);
  }

  std::string url, fleet;
  std::unique_ptr<NatsBus> sender, owner;
};

TEST_F(NatsBusPairTest, TaskToAnAgentOfAnotherLauncherIsAnsweredThere) {
  auto q = owner->Subscribe("a");
  core::TaskGroup agent;
  agent.Go([&] { answerTasksOn(*owner, q, "a"); });
  auto got = askTask(*sender, "a", "t1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->From, "a");
  EXPECT_EQ(got->Payload.at("n"), "t1");
  EXPECT_EQ(sender->Waiters(), 0u);
  // The sender sees the agent through the broker; asking queues nothing.
  EXPECT_TRUE(owner->Subscribed("a"));
  EXPECT_TRUE(sender->Subscribed("a"));
  EXPECT_FALSE(sender->Subscribed("b"));
  EXPECT_EQ(q->Size(), 0u);
  owner->Unsubscribe("a");
  agent.Wait();
  EXPECT_FALSE(sender->Subscribed("a"));
}

TEST_F(NatsBusPairTest, AgentLeavingWakesTheWaiterOnTheOtherLauncher) {
  auto q = owner->Subscribe("a");
  std::optional<core::Result<AgentMessage>> got;
  core::TaskGroup waiter;
  waiter.Go([&] { got = askTask(*sender, "a", "t1", 600s); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return q->Size() == 1; }));
  owner->Unsubscribe("a");
  waiter.Wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "task t1: agent \"a\" left the bus before answering");
  EXPECT_TRUE(got->error().Is(core::ErrorKind::Closed));
  EXPECT_EQ(sender->Waiters(), 0u);

  auto again = sender->Send(AgentMessage{"orchestrator", "a", "task", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "agent \"a\" not registered on bus");
}

// The launcher that holds the agent dies with the task taken (its connection is gone, nobody
// says goodbye): the sender's wait ends at its time-out with the usual error, and nothing
// stays registered.
TEST_F(NatsBusPairTest, ATaskOnALauncherThatDiesEndsAtItsTimeOut) {
  testsupport::TcpRelay relay(std::stoi(url.substr(url.rfind(':') + 1)));
  // A short wait for the broker: the dead launcher's own teardown gets no answer.
  auto dead = NatsBus::Connect(
      {"nats://127.0.0.1:" + std::to_string(relay.Port()), fleet, 200ms}, core::Logger::Discard());
  ASSERT_TRUE(dead.has_value()) << dead.error().Message();
  auto& doomed = *dead;
  ASSERT_TRUE(testutil::WaitUntil([&] { return doomed->Connected(); }, 10s));
  auto q = doomed->Subscribe("a");
  // The sender logs once the task is taken on the other side and it waits for the answer.
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto asker = NatsBus::Connect({url, fleet}, core::Logger::JSON(sink, core::LogLevel::Debug));
  ASSERT_TRUE(asker.has_value()) << asker.error().Message();
  std::optional<core::Result<AgentMessage>> got;
  core::TaskGroup waiter;
  waiter.Go([&] { got = askTask(**asker, "a", "t1", 2s); });
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return sink->Text().find("bus_send_and_wait") != std::string::npos; }));
  EXPECT_EQ(q->Size(), 1u);
  relay.Cut();
  waiter.Wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "task t1: delegation timeout after 2s");
  EXPECT_TRUE(got->error().Is(core::ErrorKind::DeadlineExceeded));
  EXPECT_EQ((*asker)->Waiters(), 0u);
}

TEST_F(NatsBusPairTest, AnotherFleetOnTheSameBrokerSeesNone) {
  auto q = owner->Subscribe("a");
  auto stranger = connect(fleet + "-other");
  ASSERT_TRUE(stranger);
  auto st = stranger->Send(AgentMessage{"orchestrator", "a", "task", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent \"a\" not registered on bus");
  EXPECT_EQ(q->Size(), 0u);
}

TEST_F(NatsBusPairTest, AnyAgentIDIsOneAddress) {
  // Ids with the broker's separators and wildcards reach their own agent and no other.
  const std::vector<AgentID> ids = {"team.lead", "team", "a b", "*", ">", "x.*.>", "ñandú", "%2E"};
  std::vector<std::shared_ptr<Queue>> queues;
  for (const auto& id : ids) queues.push_back(owner->Subscribe(id));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(sender->Send(AgentMessage{"orchestrator", ids[i], "task", {{"n", ids[i]}}}));
    for (size_t j = 0; j < ids.size(); ++j) {
      EXPECT_EQ(queues[j]->Size(), i == j ? 1u : 0u) << ids[j];
    }
    auto m = queues[i]->TryRecv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Payload.at("n"), ids[i]);
    EXPECT_EQ(m->To, ids[i]);
  }
}

TEST(NatsBusNames, FleetNamesBrokerAddressesAndSubjects) {
  struct Case {
    std::string fleet, url;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"default", "nats://127.0.0.1:4222", ""},
           {"team-1_b", "nats://a:4222,nats://b:4222,tls://c", ""},
           {"", "nats://h:1", "fleet name \"\" must be letters, digits, '-' or '_'"},
           {"a.b", "nats://h:1", "fleet name \"a.b\" must be letters, digits, '-' or '_'"},
           {"a*", "nats://h:1", "fleet name \"a*\" must be letters, digits, '-' or '_'"},
           {"f", "http://h:1",
            "broker address \"http://h:1\" must be nats://host:port or tls://host:port"},
           {"f", "nats://", "broker address \"nats://\" must be nats://host:port or tls://host:port"},
           {"f", "nats://a:1,", "broker address \"\" must be nats://host:port or tls://host:port"},
           {"f", "h:4222", "broker address \"h:4222\" must be nats://host:port or tls://host:port"},
           {"f", "nats://u:secret@h 1",
            "broker address \"nats://***@h 1\" must be nats://host:port or tls://host:port"},
       }) {
    SCOPED_TRACE(c.fleet + " " + c.url);
    core::Status st = CheckFleetName(c.fleet);
    if (st) st = CheckBrokerURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(st.error().Is(core::ErrorKind::InvalidArgument));
    // Connect refuses the same options before touching the network.
    auto bus = NatsBus::Connect({c.url, c.fleet}, core::Logger::Discard());
    ASSERT_FALSE(bus.has_value());
    EXPECT_EQ(bus.error().Message(), c.error);
  }
  struct Redacted {
    const char* url;
    const char* logged;
  };
  for (const auto& c : {Redacted{"nats://h:4222", "nats://h:4222"},
                        Redacted{"nats://user:p%40ss@h:4222", "nats://***@h:4222"},
                        Redacted{"tls://s3cr3t-token@h", "tls://***@h"},
                        Redacted{"nats://a@b@h:1,nats://h2:2,u:p@h3", "nats://***@h:1,nats://h2:2,***@h3"}}) {
    EXPECT_EQ(RedactBrokerURL(c.url), c.logged);
  }
  EXPECT_EQ(TaskSubject("prod", "sabio"), "prod.agent.sabio.task");
  EXPECT_EQ(TaskSubject("prod", "a.b c"), "prod.agent.a%2Eb%20c.task");
  EXPECT_EQ(TaskSubject("prod", "%2E"), "prod.agent.%252E.task");
}

// A broker address with credentials connects and never shows them in the log.
TEST(NatsBusBroker, CredentialsInTheAddressAreNeverLogged) {
  auto* shared = testsupport::SharedNatsServer::ForTest();
  if (!shared) return;
  auto& broker = *shared;
  auto sink = std::make_shared<core::MemoryLogSink>();
  std::string url = broker.URL();
  url.replace(0, 7, "nats://operator:hunter2-secret@");
  auto bus = NatsBus::Connect({url, broker.NewFleet()}, core::Logger::JSON(sink));
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] { return (*bus)->Connected(); }, 10s));
  EXPECT_NE(sink->Text().find("nats://***@127.0.0.1"), std::string::npos) << sink->Text();
  EXPECT_EQ(sink->Text().find("hunter2"), std::string::npos) << sink->Text();
}

// A broker that wants a user and password, or a token: the address carries them.
TEST(NatsBusBroker, ABrokerWithAuthenticationTakesCredentialsFromTheAddress) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string good, bad;  // what goes between nats:// and the host
  } cases[] = {
      {"user and password", {"--user", "fleet", "--pass", "pa55-word"}, "fleet:pa55-word@", "fleet:wrong@"},
      {"token", {"--auth", "t0ken-123"}, "t0ken-123@", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir{"nats-auth"};
    testsupport::TestNatsServer server(dir.Path());
    server.extraArgs = c.serverArgs;
    ASSERT_EQ(server.Start(), "");
    auto at = [&](const std::string& creds) {
      return "nats://" + creds + "127.0.0.1:" + std::to_string(server.Port());
    };
    auto sink = std::make_shared<core::MemoryLogSink>();
    auto ok = NatsBus::Connect({at(c.good), "auth"}, core::Logger::JSON(sink));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    ASSERT_TRUE(testutil::WaitUntil([&] { return (*ok)->Connected(); }, 10s)) << sink->Text();
    auto q = (*ok)->Subscribe("echo");
    EXPECT_TRUE((*ok)->Send({"me", "echo", "note", {}})) << "a round trip through the broker";
    EXPECT_EQ(sink->Text().find(c.good.substr(0, c.good.size() - 1)), std::string::npos)
        << sink->Text();

    // Without them, or with wrong ones, the broker never lets the launcher in.
    auto refused = NatsBus::Connect({at(c.bad), "auth"}, core::Logger::Discard());
    if (refused.has_value()) {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE((*refused)->Connected());
    }
  }
}

// A broker that is not up when the launchers start, then restarted under them: the buses
// connect in the background and come back with their agents' subscriptions.
TEST(NatsBusBroker, LateStartAndRestartAreSurvived) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  testutil::TempDir dir("nats-restart");
  testsupport::TestNatsServer server(dir.Path());
  ASSERT_EQ(server.Start(), "");
  const std::string url = server.URL();
  server.Stop();

  auto sink = std::make_shared<core::MemoryLogSink>();
  auto log = core::Logger::JSON(sink, core::LogLevel::Debug);
  auto sender = NatsBus::Connect({url, "late", 3s}, log);
  auto owner = NatsBus::Connect({url, "late", 3s}, log);
  ASSERT_TRUE(sender.has_value()) << sender.error().Message();
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  EXPECT_FALSE((*sender)->Connected());
  EXPECT_NE(sink->Text().find("agent bus broker unreachable, connecting in the background"),
            std::string::npos);

  // Meanwhile an agent starts and sends fail with the broker's absence, not a crash.
  auto q = (*owner)->Subscribe("a");
  auto down = (*sender)->Send(AgentMessage{"orchestrator", "a", "task", {}});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(core::ErrorKind::Unavailable)) << down.error().Message();
  EXPECT_EQ(down.error().Message(), "agent \"a\" unreachable on bus: broker not connected");

  core::TaskGroup agent;
  agent.Go([&] { answerTasksOn(**owner, q, "a", false); });
  for (const char* round : {"late start", "restart"}) {
    SCOPED_TRACE(round);
    if (std::string(round) == "restart") {
      server.Stop(SIGKILL);
      ASSERT_TRUE(testutil::WaitUntil([&] { return !(*sender)->Connected(); }, 20s));
    }
    ASSERT_EQ(server.Start(), "");
    ASSERT_EQ(server.URL(), url);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return (*sender)->Connected() && (*owner)->Connected(); }, 20s));
    // The owner's subscription is renewed on reconnect; the first sends may still race it.
    std::optional<core::Result<AgentMessage>> got;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          got = askTask(**sender, "a", std::string("t-") + round, 10s);
          return got->has_value();
        },
        20s))
        << got->error().Message();
    EXPECT_EQ((*got)->Payload.at("n"), std::string("t-") + round);
  }
  EXPECT_NE(sink->Text().find("agent bus broker unreachable, reconnecting in the background"),
            std::string::npos);
  (*owner)->Unsubscribe("a");
  agent.Wait();
}

}  // namespace
}  // namespace shell::bus
