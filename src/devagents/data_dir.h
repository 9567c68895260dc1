// Where an agent keeps its data on disk (memory database, knowledge index, sync position).
#pragma once

#include <string>

#include "config/agent_config.h"
#include "core/env.h"

namespace devagents {

// The agent's data directory, first rule that applies:
//   1. storage.base_path, unchanged;
//   2. $AGENTS_DATA_DIR/<agent id>, when the variable is set and not empty;
//   3. <ConfigDir>/data, beside the configuration file;
//   4. agents/<agent id>/data, for a configuration that carries no directory.
// Nothing is created here.
std::string resolveDataBase(const config::AgentConfig& cfg,
                            const core::EnvLookup& lookup = core::GetEnv);

}  // namespace devagents
