// The orchestrator's own cost per routed message, model calls excluded: the model answers
// at once from memory, two agents on the real bus answer at once, so what is measured is the
// prompt building, JSON encoding and decoding, the bus round trips (two task handovers between
// threads per delegation), the repetition check and the bookkeeping of one message. Arguments:
// answers = 1 (routed, answered, judged good: one delegation, two model calls) or 2 (judged
// weak, refined by the other agent, judged good: two delegations, four model calls); logs = 0
// (records discarded before rendering) or 1 (every info record rendered as a JSON line, as the
// launcher writes them, into a sink that only counts bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/task_group.h"
#include "pkg/orchestration/records.h"
#include "pkg/orchestration/similarity.h"
#include "shell/bus/bus.h"
#include "shell/orchestration/orchestrator.h"

namespace {

namespace orch = pkg::orchestration;

// Counts what it is given; the rendering cost stays, the disk is left out.
class CountingSink final : public core::LogSink {
 public:
  core::Status Write(std::string_view line) override {
    bytes += line.size();
    return core::Ok();
  }
  std::atomic<size_t> bytes{0};
};

void BM_Route(benchmark::State& state) {
  const bool refine = state.range(0) == 2;
  auto sink = std::make_shared<CountingSink>();
  core::Logger logger = state.range(1) == 1 ? core::Logger::JSON(sink, core::LogLevel::Info)
                                            : core::Logger::Discard();
  auto dir = std::filesystem::temp_directory_path() / "orchestration-bench-prompts";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "routing.md") << "ROUTING\n{{PARTICIPANTS}}\nAnswer with JSON.";
  std::ofstream(dir / "quality.md") << "QUALITY\nAnswer with JSON.";
  std::ofstream(dir / "refinement.md") << "REFINEMENT\n{{PARTICIPANTS}}\n{{LAST_RESPONSE}}";

  std::atomic<int> quality{0};
  pkg::llm::CompleteFunc model = [&](const core::Context&, const pkg::llm::CompletionRequest& r)
      -> core::Result<pkg::llm::CompletionResponse> {
    pkg::llm::CompletionResponse resp;
    if (r.SystemPrompt.starts_with("ROUTING")) {
      resp.Content = R"({"bot_id":"a","confidence":0.9,"reason":"first"})";
    } else if (r.SystemPrompt.starts_with("REFINEMENT")) {
      resp.Content = R"({"bot_id":"b","confidence":0.9,"reason":"second"})";
    } else {
      resp.Content = refine && quality++ % 2 == 0
                         ? R"({"score":0.2,"continue":true,"reason":"weak"})"
                         : R"({"score":0.9,"continue":false,"reason":"good"})";
    }
    return resp;
  };

  auto bus = std::make_shared<shell::bus::Bus>(core::Logger::Discard());
  core::TaskGroup agents;
  for (const char* id : {"a", "b"}) {
    auto q = bus->Subscribe(id);
    agents.Go([bus, q, id = std::string(id)] {
      while (auto m = q->Recv(core::Context::Background())) {
        auto ev = orch::UnmarshalTaskEvent(m->Payload.at("task_json"));
        orch::TaskResult r{ev->TaskID, id,
                           id == "a" ? "The sky is blue because of Rayleigh scattering."
                                     : "Shorter wavelengths scatter more in the atmosphere, "
                                       "so blue light reaches the eye from every direction.",
                           ""};
        (void)bus->Reply(ev->TaskID, {id, m->From, "task_result",
                                      {{"result_json", orch::MarshalTaskResult(r)}}});
      }
    });
  }

  config::SpecialConfig cfg;
  cfg.special.id = "orchestrator";
  cfg.orchestration.quality_threshold = 0.7;
  cfg.orchestration.rooms = {{"!room:bench", {"a", "b"}}};
  auto o = shell::orchestration::Orchestrator::New(cfg, bus, logger.With("component", "orchestrator"),
                                                   dir.string(), model);
  (*o)->RegisterParticipant({"a", "@a:bench", "Knows science", {"science"}});
  (*o)->RegisterParticipant({"b", "@b:bench", "Knows everything else", {}});

  pkg::decision::MessageContext msg;
  msg.SenderID = "@alice:bench";
  msg.RoomID = "!room:bench";
  msg.Content = "Why is the sky blue?";
  for (auto _ : state) {
    auto st = (*o)->Route(core::Context::Background(), msg);
    benchmark::DoNotOptimize(st);
  }
  state.counters["log_bytes_per_message"] =
      static_cast<double>(sink->bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  bus->Unsubscribe("a");
  bus->Unsubscribe("b");
  agents.Wait();
}
BENCHMARK(BM_Route)
    ->ArgNames({"answers", "logs"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Repetition check of one new answer against two earlier ones, typical chat lengths.
void BM_DetectRepetition(benchmark::State& state) {
  std::vector<orch::BotResponse> r = {
      {"a", std::string(400, 'x') + " the sky is blue because of Rayleigh scattering"},
      {"b", "Shorter wavelengths scatter more in the atmosphere, so blue light reaches the eye "
            "from every direction; at sunset the light crosses more air and reds remain."},
      {"c", "Blue light is scattered more than red light by the molecules of the air, which "
            "is why the sky looks blue during the day and reddish at sunset."}};
  for (auto _ : state) benchmark::DoNotOptimize(orch::DetectRepetition(r, 0.6));
}
BENCHMARK(BM_DetectRepetition);

}  // namespace

BENCHMARK_MAIN();
