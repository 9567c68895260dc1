// The test robot "test-bot": no rules (it answers commands only) and two test commands.
#include <mutex>
#include <random>
#include <string>

#include "rules/known_agents.h"

namespace rules::test_bot {
namespace {

std::string echo(const core::Context&, const pkg::decision::MessageContext& m) {
  if (m.Args.empty()) return "Uso: !echo <texto>";
  std::string out;
  for (std::size_t i = 0; i < m.Args.size(); ++i) {
    if (i > 0) out += ' ';
    out += m.Args[i];
  }
  return out;
}

std::string dice(const core::Context&, const pkg::decision::MessageContext&) {
  // Shared, not thread-local: a generator's state would be part of every thread's stack.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> roll(1, 6);
  std::lock_guard lock(mu);
  return std::to_string(roll(gen));
}

}  // namespace

std::vector<pkg::decision::Rule> Rules() { return {}; }

std::vector<pkg::command::CommandEntry> Commands() {
  return {
      {{"echo", {}, "Repite el texto recibido", "!echo <texto>", false}, echo},
      {{"dice", {"dado"}, "Lanza un dado (1-6)", "!dice", false}, dice},
  };
}

}  // namespace rules::test_bot
