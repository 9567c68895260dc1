// The skill tools: search the skills by relevance, load one skill's instructions, read one
// of its files and run one of its scripts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/log.h"
#include "pkg/skills/skill.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::skilltools {

// categories: the categories searched (all when empty).
Tool NewSkillSearch(std::shared_ptr<const pkg::skills::Library> loader,
                    std::vector<std::string> categories);
Tool NewSkillLoad(std::shared_ptr<const pkg::skills::Library> loader);
Tool NewSkillReadResource(std::shared_ptr<const pkg::skills::Library> loader);
// The script must be one of the files the skill lists in scripts/; its output reaches the
// model also when it fails.
Tool NewSkillRunScript(std::shared_ptr<const pkg::skills::Library> loader,
                       std::shared_ptr<const pkg::skills::ScriptRunner> executor);

// The catalogue's step: the four tools when a loader exists (skill_run_script only with an
// executor).
void Register(Registry& reg, const config::AgentConfig& cfg,
              std::shared_ptr<const pkg::skills::Library> loader,
              std::shared_ptr<const pkg::skills::ScriptRunner> executor,
              const core::Logger& logger);

}  // namespace tools::skilltools
