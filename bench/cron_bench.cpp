// Cron expressions: parsing, and the next activation of 10,000 different expressions (the
// work a scheduler with that many entries does once per firing round).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "shell/cron/expression.h"

namespace {

// Times cron parsing and next-activation lookup over generated expressions. The generator cycles
// through ten shapes and fills their placeholders from the index, so the same n gives the same
// list: index 12 takes the third shape with minute 84 % 60 = 24 and hour 60 % 24 = 12, giving "24
// 12 * * 1-5". One benchmark parses inside the timed loop; the other parses beforehand and times
// only Next.
std::vector<std::string> expressions(size_t n) {
  const char* shapes[] = {"{m} {h} * * *",        "*/{s} * * * *",   "{m} {h} * * 1-5",
                          "{m} {h} {d} * *",      "{m} */{s} * * *", "{m} {h} 13 * 5",
                          "{m} {h} 29 2 *",       "@hourly",         "CRON_TZ=Europe/Madrid {m} {h} * * *",
                          "{m} {h} * jan,jul sun"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = shapes[i % std::size(shapes)];
    auto put = [&](const std::string& key, int v) {
      for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), std::to_string(v));
    };
    put("{m}", static_cast<int>(i * 7 % 60));
    put("{h}", static_cast<int>(i * 5 % 24));
    put("{d}", static_cast<int>(1 + i * 3 % 28));
    put("{s}", static_cast<int>(2 + i % 13));
    out.push_back(s);
  }
  return out;
}

void BM_ParseExpression(benchmark::State& state) {
  auto specs = expressions(1000);
  size_t i = 0;
  for (auto _ : state) {
    auto e = shell::cron::Expression::Parse(specs[i++ % specs.size()]);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ParseExpression);

void BM_NextOf10000Expressions(benchmark::State& state) {
  std::vector<shell::cron::Expression> parsed;
  for (const auto& s : expressions(10000)) parsed.push_back(*shell::cron::Expression::Parse(s));
  // Half an hour before Madrid's clocks go forward, which the CRON_TZ entries have to cope with.
  auto now = *core::ParseRFC3339("2025-03-30T00:30:00Z");
  for (auto _ : state) {
    for (const auto& e : parsed) benchmark::DoNotOptimize(e.Next(now));
  }
  // An inverted rate is time per item: a 20 ms pass over 10,000 expressions shows as 2 µs.
  state.counters["per_expression"] = benchmark::Counter(
      10000.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NextOf10000Expressions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
