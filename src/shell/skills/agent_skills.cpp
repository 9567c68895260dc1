#include "shell/skills/agent_skills.h"

#include <filesystem>

namespace shell::skills {

AgentSkills SetUpSkills(const config::AgentConfig& cfg, const core::Logger& logger) {
  AgentSkills out;
  if (!cfg.skills.enabled) return out;
  const std::string path = cfg.skills.Path();
  out.loader = std::make_shared<Loader>(path);
  ExecutorOptions opts;
  opts.allowedInterpreters = cfg.tools.skills.AllowedInterpreters();
  opts.timeout = cfg.skills.Timeout();
  out.executor = std::make_shared<Executor>(std::move(opts));
  logger.Info("skills enabled", {{"path", path}, {"categories", cfg.skills.categories}});
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    logger.Warn("skills directory not readable", {{"path", path}, {"err", ec ? ec.message() : "not a directory"}});
  }
  return out;
}

}  // namespace shell::skills
