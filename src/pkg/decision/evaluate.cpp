#include "pkg/decision/evaluate.h"

namespace pkg::decision {

std::vector<Action> Evaluate(const MessageContext& msg, const std::vector<Rule>& rules) {
  std::vector<Action> out;
  for (const Rule& rule : rules) {
    // Every matching rule contributes: there is no first-match stop.
    if (rule.Match && rule.Match(msg)) {
      out.insert(out.end(), rule.Actions.begin(), rule.Actions.end());
    }
  }
  return out;
}

}  // namespace pkg::decision
