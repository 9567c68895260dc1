#include "devagents/data_dir.h"

#include <filesystem>

namespace devagents {

namespace {

// Joins and cleans like a path join ("a/" + "b" -> "a/b", no trailing separator). The name
// stays under the directory even when it starts with "/" (filesystem::path's operator/ would
// replace the directory with it).
std::string join(const std::string& dir, const std::string& name) {
  std::string out = std::filesystem::path(dir + "/" + name).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string resolveDataBase(const config::AgentConfig& cfg, const core::EnvLookup& lookup) {
  if (!cfg.storage.base_path.empty()) return cfg.storage.base_path;
  if (std::string env = lookup("AGENTS_DATA_DIR"); !env.empty()) return join(env, cfg.agent.id);
  if (!cfg.ConfigDir.empty()) return join(cfg.ConfigDir, "data");
  return join(join("agents", cfg.agent.id), "data");
}

}  // namespace devagents
