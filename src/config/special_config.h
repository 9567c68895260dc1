// The records of a special agent's file (agents/_specials/<id>/config.yaml), such as the
// orchestrator's.
#pragma once

#include <string>
#include <vector>

#include "config/llm_config.h"
#include "core/signal.h"  // core::Duration

namespace config {

struct SpecialMeta {
  std::string id;
  std::string type;
  bool enabled = false;     // the orchestrator starts only when true
  std::string description;  // no effect
};

// orchestration.rooms[]: a room managed from the start.
struct OrchestrationRoomCfg {
  std::string room_id;  // entries with an empty room_id are skipped
  std::vector<std::string> participants;  // agent ids
};

// Values as written; the accessors apply the defaults.
struct OrchestrationCfg {
  int max_iterations = 0;
  double quality_threshold = 0;
  core::Duration delegation_timeout{};
  double repetition_threshold = 0;
  // Off by default, as a managed room always was: every message is routed.
  bool commands_as_commands = false;  // commands are answered by every agent as commands
  bool route_mentions = false;        // a mention of one participant goes to that participant
  std::vector<OrchestrationRoomCfg> rooms;

  // Answer iterations per routed message: max_iterations, or 3 when it is below 1.
  int MaxIterations() const { return max_iterations < 1 ? 3 : max_iterations; }
  // Wait for one participant: delegation_timeout, or 30 s when it is 0 or less.
  core::Duration DelegationTimeout() const;
  // repetition_threshold, or 0.6 when it is 0 or less.
  double RepetitionThreshold() const {
    return repetition_threshold <= 0 ? 0.6 : repetition_threshold;
  }
};

struct SpecialConfig {
  SpecialMeta special;
  LLMCfg llm;  // the orchestrator uses llm.primary only
  OrchestrationCfg orchestration;
};

}  // namespace config
