/*
 * Supplies the configuration records' effective values: an accessor returns the stored field when
 * it is set, else a default, and leaves the record unchanged. Durations and API keys go through
 * two shared helpers, while the paths are built in place. Callers that read a raw field directly
 * see no default.
 */
#include "config/agent_config.h"

#include <chrono>
#include <filesystem>

namespace config {

using namespace std::chrono_literals;

namespace {

// A configured -5s comes back as -5s; testing for <= 0 here would hide it behind the default.
core::Duration orDefault(core::Duration d, core::Duration def) {
  return d == core::Duration::zero() ? def : d;
}

std::string resolvedKey(const std::string& key, const std::string& env,
                        const core::EnvLookup& lookup) {
  if (!key.empty()) return key;
  // With neither a key nor a variable name the result is empty, and lookup isn't called with an
  // empty name.
  if (env.empty()) return {};
  return lookup(env);
}

}  // namespace

core::Duration SSHToolCfg::Timeout() const { return orDefault(timeout, 30s); }
core::Duration HTTPToolCfg::Timeout() const { return orDefault(timeout, 30s); }
core::Duration IMDbToolCfg::Timeout() const { return orDefault(timeout, 10s); }
core::Duration ExchangeRateToolCfg::Timeout() const { return orDefault(timeout, 10s); }
core::Duration SkillsCfg::Timeout() const { return orDefault(timeout, 60s); }

std::string IMDbToolCfg::ResolvedAPIKey(const core::EnvLookup& lookup) const {
  return resolvedKey(api_key, api_key_env, lookup);
}

std::string ExchangeRateToolCfg::ResolvedAPIKey(const core::EnvLookup& lookup) const {
  return resolvedKey(api_key, api_key_env, lookup);
}

std::string KnowledgeToolCfg::Dir(std::string_view agent_id) const {
  if (!dir.empty()) return dir;
  std::string out = "agents/";
  out.append(agent_id).append("/knowledge");
  return out;
}

std::string MatrixEncryptionCfg::StoreFile() const {
  // Normalizing drops the "./" of the default, giving "crypto.db"; "data/x/.." gives
  // "data/crypto.db".
  return (std::filesystem::path(store_path.empty() ? "." : store_path) / "crypto.db")
      .lexically_normal()
      .string();
}

std::string SharedKnowledgeToolCfg::Dir() const { return dir.empty() ? "knowledges" : dir; }

std::string SharedKnowledgeToolCfg::DbPath() const {
  return db_path.empty() ? "knowledges/data/knowledge.db" : db_path;
}

std::vector<std::string> SkillsToolCfg::AllowedInterpreters() const {
  if (allowed_interpreters.empty()) return {"bash", "sh"};
  return allowed_interpreters;
}

core::Duration ToolRateLimitCfg::CleanupInterval() const {
  // Unlike the timeouts above, a negative interval also falls back: -5 gives 60 s.
  return std::chrono::seconds(cleanup_interval_s <= 0 ? 60 : cleanup_interval_s);
}

std::string MemoryCfg::DbPath(std::string_view data_dir) const {
  if (!db_path.empty()) return db_path;
  std::string out(data_dir);
  // "data" and "data/" both give "data/memory.db"; an empty data_dir gives "memory.db", not a file
  // at the root.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append("memory.db");
  return out;
}

}  // namespace config
