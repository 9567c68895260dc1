// Rule evaluation: which actions a message calls for.
#pragma once

#include <vector>

#include "pkg/decision/action.h"
#include "pkg/decision/message_context.h"
#include "pkg/decision/rule.h"

namespace pkg::decision {

// The actions of every rule that matches, rule by rule in list order, each rule's actions
// in their order. Empty when nothing matches. A rule without a predicate never matches.
std::vector<Action> Evaluate(const MessageContext& msg, const std::vector<Rule>& rules);

}  // namespace pkg::decision
