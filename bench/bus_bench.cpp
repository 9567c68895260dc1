// A task's round trip on the agent bus: the orchestrator's SendAndWait to an agent that
// answers at once, on the in-process bus and between two launchers through a NATS broker
// (two connections in this process, as two launchers would have; a real nats-server with
// JetStream on loopback). The difference is what a fleet on several machines pays per
// delegated task, before the network between the machines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/task_group.h"
#include "shell/bus/bus.h"
#include "shell/bus/nats_bus.h"
#include "tests/support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using shell::bus::AgentBus;
using shell::bus::AgentMessage;

// Answers every task on the agent's queue until the queue closes.
void answerAll(AgentBus& bus, const std::shared_ptr<shell::bus::Queue>& q) {
  while (auto task = q->Recv(core::Context::Background())) {
    const std::string id = task->Payload.at("task_id");
    (void)bus.Reply(id, AgentMessage{"agent", task->From, "task_result", {{"task_id", id}}});
  }
}

void roundTrips(benchmark::State& state, AgentBus& sender, AgentBus& owner) {
  auto q = owner.Subscribe("agent");
  core::TaskGroup agent;
  agent.Go([&] { answerAll(owner, q); });
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "t" + std::to_string(++n);
    auto got = sender.SendAndWait(core::Context::Background(),
                                  AgentMessage{"orchestrator", "agent", "task", {{"task_id", id}}},
                                  id, 30s);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
  }
  owner.Unsubscribe("agent");
  agent.Wait();
}

void BM_TaskRoundTripInProcess(benchmark::State& state) {
  shell::bus::Bus bus(core::Logger::Discard());
  roundTrips(state, bus, bus);
}
BENCHMARK(BM_TaskRoundTripInProcess)->UseRealTime();

void BM_TaskRoundTripAcrossLaunchers(benchmark::State& state) {
  if (!testsupport::TestNatsServer::Available()) {
    state.SkipWithError(testsupport::TestNatsServer::kMissing);
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "bus-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeAtEnd{dir};
  testsupport::TestNatsServer server(dir);
  if (auto err = server.Start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto sender = shell::bus::NatsBus::Connect({server.URL(), "bench"}, core::Logger::Discard());
  auto owner = shell::bus::NatsBus::Connect({server.URL(), "bench"}, core::Logger::Discard());
  if (!sender || !owner) {
    state.SkipWithError("could not connect to the broker");
    return;
  }
  roundTrips(state, **sender, **owner);
}
BENCHMARK(BM_TaskRoundTripAcrossLaunchers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
