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
  // The tree is read at each use, so the tools stay; say now why they will find nothing.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  std::string why;
  if (ec) {
    why = ec.message();
  } else if (!std::filesystem::exists(st)) {
    why = std::make_error_code(std::errc::no_such_file_or_directory).message();
  } else if (!std::filesystem::is_directory(st)) {
    why = "not a directory";
  } else if (std::filesystem::directory_iterator it(path, ec); ec) {
    why = ec.message();
  }
  if (!why.empty()) logger.Warn("skills directory not readable", {{"path", path}, {"err", why}});
  return out;
}

}  // namespace shell::skills
