// Orchestration across launchers against a real broker: each "launcher" is a NatsBus of its
// own with its agents answering on it; the orchestrators' model is a script in this process.
#include "shell/orchestration/fleet_coordinator.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/task_group.h"
#include "shell/bus/nats_bus.h"
#include "shell/bus/nats_stream.h"
#include "shell/orchestration/orchestrator.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/tcp_relay.h"

namespace shell::orchestration {
namespace {

using namespace std::chrono_literals;
using pkg::decision::MessageContext;
namespace orch = pkg::orchestration;

// An agent of one launcher: answers every task on its launcher's bus and counts the
// questions it was asked.
class FleetTestAgent {
 public:
  // answers false: takes the tasks and never answers them.
  FleetTestAgent(bus::NatsBus& b, std::string id, bool answers = true)
      : bus_(b), id_(std::move(id)) {
    auto q = bus_.Subscribe(id_);
    tasks_.Go([this, q, answers] {
      while (auto m = q->Recv(core::Context::Background())) {
        auto ev = orch::UnmarshalTaskEvent(m->Payload.at("task_json"));
        if (!ev) continue;
        {
          std::lock_guard lock(mu_);
          asked_[ev->OriginalQuestion]++;
        }
        if (!answers) continue;
        orch::TaskResult r{ev->TaskID, id_, id_ + " answers " + ev->OriginalQuestion, ""};
        (void)bus_.Reply(ev->TaskID, {id_, m->From, "task_result",
                                      {{"result_json", orch::MarshalTaskResult(r)}}});
      }
    });
  }
  ~FleetTestAgent() {
    bus_.Unsubscribe(id_);
    tasks_.Wait();
  }
  int Asked(const std::string& question) {
    std::lock_guard lock(mu_);
    return asked_[question];
  }

 private:
  bus::NatsBus& bus_;
  std::string id_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  core::TaskGroup tasks_;
};

// One launcher: its bus, its agents' coordinator and (optionally) orchestrator.
struct FleetTestLauncher {
  std::string name;
  std::unique_ptr<bus::NatsBus> bus;
  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<Orchestrator> orchestrator;
  std::unique_ptr<FleetCoordinator> coordinator;

  int Logged(const std::string& msg) const {
    int n = 0;
    for (const auto& line : log->Lines()) n += line.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
};

class FleetCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    url = broker.URL();
    fleet = broker.NewFleet();
    dir.Write("prompts/routing.md", "ROUTING {{PARTICIPANTS}}");
    dir.Write("prompts/quality.md", "QUALITY");
    dir.Write("prompts/refinement.md", "REFINEMENT {{PARTICIPANTS}} {{LAST_RESPONSE}}");
  }

  // The model of every orchestrator: always agent "a", and every answer is good.
  static core::Result<pkg::llm::CompletionResponse> scriptedModel(
      const core::Context&, const pkg::llm::CompletionRequest& req) {
    pkg::llm::CompletionResponse r;
    r.Content = req.SystemPrompt.starts_with("QUALITY")
                    ? R"({"score":1,"continue":false,"reason":"ok"})"
                    : R"({"bot_id":"a","confidence":0.9,"reason":"a"})";
    return r;
  }

  // A launcher on the broker (or at brokerURL, a relay in front of it).
  std::unique_ptr<FleetTestLauncher> launcher(const std::string& name, bool withOrchestrator,
                                              const std::string& brokerURL = "") {
    auto l = std::make_unique<FleetTestLauncher>();
    l->name = name;
    auto b = bus::NatsBus::Connect({brokerURL.empty() ? url : brokerURL, fleet},
                                   core::Logger::Discard());
    EXPECT_TRUE(b.has_value());
    if (!b) return nullptr;
    l->bus = std::move(*b);
    auto logger = core::Logger::JSON(l->log, core::LogLevel::Debug);
    if (withOrchestrator) {
      config::SpecialConfig c;
      c.special.id = "orchestrator";
      c.special.enabled = true;
      c.orchestration.rooms = {{"!static", {"a", "b"}}};
      // Only a cancellation ends a wait for an agent.
      c.orchestration.delegation_timeout = std::chrono::minutes(10);
      auto o = Orchestrator::New(std::move(c), std::shared_ptr<bus::AgentBus>(l->bus.get(), [](auto*) {}),
                                 logger, dir.Path() + "/prompts", &scriptedModel);
      EXPECT_TRUE(o.has_value());
      if (!o) return nullptr;
      l->orchestrator = std::move(*o);
    }
    FleetCoordinatorOptions opts;
    opts.launcherID = name;
    opts.participants = [] {
      return std::vector<orch::ParticipantInfo>{{"a", "@a:x", "A", {}}, {"b", "@b:x", "B", {}}};
    };
    opts.leaseTTL = 2s;
    opts.leaseRenew = 400ms;
    opts.refreshEvery = 200ms;
    opts.ackWait = 3s;
    auto c = FleetCoordinator::Start(*l->bus, l->orchestrator, std::move(opts), logger);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    l->coordinator = std::move(*c);
    return l;
  }

  static MessageContext message(const std::string& eventID, const std::string& text,
                                const std::string& sender = "@alice:x",
                                const std::string& room = "!static") {
    MessageContext m;
    m.SenderID = sender;
    m.RoomID = room;
    m.EventID = eventID;
    m.Content = text;
    return m;
  }

  // Which launcher leads, once exactly one does.
  FleetTestLauncher* leader(const std::vector<FleetTestLauncher*>& all) {
    FleetTestLauncher* found = nullptr;
    EXPECT_TRUE(testutil::WaitUntil([&] {
      int n = 0;
      for (auto* l : all) {
        if (l->coordinator && l->coordinator->Leading()) {
          found = l;
          ++n;
        }
      }
      return n == 1;
    }, 15s));
    return found;
  }

  // What is left in the fleet's message stream for the leader's consumer.
  std::vector<std::string> leftInStream() {
    auto b = bus::NatsBus::Connect({url, fleet}, core::Logger::Discard());
    EXPECT_TRUE(b.has_value());
    auto st = bus::NatsStream::Open(**b, {.name = "room_messages"}, core::Logger::Discard());
    EXPECT_TRUE(st.has_value());
    std::vector<std::string> out;
    auto got = (*st)->Fetch("leader", 16, 500ms, 3s);  // the coordinators' consumer settings
    EXPECT_TRUE(got.has_value());
    if (got) {
      for (auto& m : *got) out.push_back(m->Data());
    }
    return out;
  }

  std::string url, fleet;
  testutil::TempDir dir;
};

TEST_F(FleetCoordinatorTest, WhatTheAgentsLeaveToTheOrchestrator) {
  auto one = launcher("one", true);
  ASSERT_TRUE(one);
  struct Case {
    const char* what;
    MessageContext msg;
    bool intercepted;
  } cases[] = {
      {"a person in a managed room", message("$p", "hola"), true},
      {"an agent of the fleet in a managed room", message("$b", "hola", "@b:x"), true},
      {"a room nobody manages", message("$u", "hola", "@alice:x", "!other"), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(one->coordinator->Intercept(core::Context::Background(), c.msg), c.intercepted)
        << c.what;
  }
}

// The same Matrix event seen by agents of two launchers is routed once; an agent's answer in
// the room is not routed at all.
TEST_F(FleetCoordinatorTest, TheSameEventFromTwoLaunchersIsRoutedOnce) {
  auto one = launcher("one", true);
  auto two = launcher("two", true);
  ASSERT_TRUE(one && two);
  FleetTestAgent a(*one->bus, "a");
  FleetTestAgent b(*two->bus, "b");
  ASSERT_NE(leader({one.get(), two.get()}), nullptr);

  auto ctx = core::Context::Background();
  for (int copy = 0; copy < 3; ++copy) {
    EXPECT_TRUE(one->coordinator->Intercept(ctx, message("$e1", "primera")));
    EXPECT_TRUE(two->coordinator->Intercept(ctx, message("$e1", "primera")));
  }
  EXPECT_TRUE(two->coordinator->Intercept(ctx, message("$e2", "segunda")));
  EXPECT_TRUE(one->coordinator->Intercept(ctx, message("$ans", "a answers primera", "@a:x")));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return one->Logged("routed message acknowledged") + two->Logged("routed message acknowledged") ==
           2;
  }, 20s));
  // Every publish and routing ends with the coordinators; a copy the broker kept would still
  // be routed by then or be left in the stream.
  one->coordinator.reset();
  two->coordinator.reset();
  EXPECT_EQ(a.Asked("primera"), 1);
  EXPECT_EQ(a.Asked("segunda"), 1);
  EXPECT_EQ(a.Asked("a answers primera"), 0);
  EXPECT_EQ(b.Asked("primera"), 0);
  EXPECT_TRUE(leftInStream().empty());
  EXPECT_EQ(one->Logged("orchestrating message") + two->Logged("orchestrating message"), 2);
}

// Messages wait in the stream while nobody leads; a launcher without an orchestrator hands
// them on like any other; the first orchestrator to lead routes them, and after it stops the
// next one goes on with new messages.
TEST_F(FleetCoordinatorTest, MessagesWaitForALeaderAndTheNextLeaderGoesOn) {
  auto plain = launcher("plain", false);
  ASSERT_TRUE(plain);
  FleetTestAgent a(*plain->bus, "a");
  // Without an orchestrator the launcher only learns of managed rooms from the fleet: none yet.
  EXPECT_FALSE(plain->coordinator->Intercept(core::Context::Background(), message("$0", "antes")));

  auto one = launcher("one", true);
  ASSERT_TRUE(one);
  ASSERT_EQ(leader({one.get()}), one.get());
  // The room the orchestrator manages reaches the other launcher through the bucket.
  ASSERT_TRUE(testutil::WaitUntil([&] { return plain->coordinator->Rooms().contains("!static"); }, 15s));
  one.reset();

  EXPECT_TRUE(plain->coordinator->Intercept(core::Context::Background(), message("$w", "espera")));
  auto two = launcher("two", true);
  ASSERT_TRUE(two);
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Asked("espera") == 1; }, 20s));
  EXPECT_TRUE(two->coordinator->Leading());
  EXPECT_EQ(two->Logged("orchestrator leader"), 1);

  auto three = launcher("three", true);
  ASSERT_TRUE(three);
  two.reset();
  ASSERT_EQ(leader({three.get()}), three.get());
  EXPECT_TRUE(plain->coordinator->Intercept(core::Context::Background(), message("$n", "nueva")));
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Asked("nueva") == 1; }, 20s));
  EXPECT_EQ(a.Asked("espera"), 1);
  EXPECT_EQ(a.Asked("antes"), 0);
}

// A leader cut off from the broker in the middle of a routing stops leading and gives the
// message up unacknowledged; the launcher that leads next routes it from the start.
TEST_F(FleetCoordinatorTest, ALeaderCutOffHandsItsUnfinishedMessageToTheNext) {
  testsupport::TcpRelay relay(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_NE(relay.Port(), 0);
  auto one = launcher("one", true, "nats://127.0.0.1:" + std::to_string(relay.Port()));
  ASSERT_TRUE(one);
  ASSERT_EQ(leader({one.get()}), one.get());
  auto two = launcher("two", true);
  ASSERT_TRUE(two);
  auto agentBus = bus::NatsBus::Connect({url, fleet}, core::Logger::Discard());
  ASSERT_TRUE(agentBus.has_value());
  FleetTestAgent a(**agentBus, "a", /*answers=*/false);

  EXPECT_TRUE(two->coordinator->Intercept(core::Context::Background(), message("$slow", "lenta")));
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Asked("lenta") == 1; }, 20s));
  relay.Cut();
  ASSERT_TRUE(testutil::WaitUntil([&] { return two->coordinator->Leading(); }, 20s));
  EXPECT_FALSE(one->coordinator->Leading());
  // The old leader's pipeline was cancelled, not left waiting for the agent.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return one->Logged("orchestration cut off, left to the next leader") == 1;
  }, 20s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Asked("lenta") == 2; }, 30s));
  EXPECT_EQ(two->Logged("orchestrating message"), 1);
}

}  // namespace
}  // namespace shell::orchestration
