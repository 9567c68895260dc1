// The skills of one agent: the loader over skills.path and the script executor, set up when
// skills.enabled.
#pragma once

#include <memory>

#include "config/agent_config.h"
#include "core/log.h"
#include "shell/skills/executor.h"
#include "shell/skills/loader.h"

namespace shell::skills {

struct AgentSkills {
  std::shared_ptr<Loader> loader;
  std::shared_ptr<Executor> executor;
};

// Both null unless skills.enabled. Logs "skills enabled" with path and categories, and warns
// when the skills directory cannot be read (the tools then report it at every call).
AgentSkills SetUpSkills(const config::AgentConfig& cfg, const core::Logger& logger);

}  // namespace shell::skills
