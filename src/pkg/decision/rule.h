// A rule: when its predicate holds for a message, its actions are taken.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/decision/action.h"
#include "pkg/decision/message_context.h"

namespace pkg::decision {

// Reads the message only; may run on several message tasks at once.
using MatchFunc = std::function<bool(const MessageContext&)>;

struct Rule {
  std::string Name;  // for logs
  MatchFunc Match;
  std::vector<Action> Actions;
};

}  // namespace pkg::decision
