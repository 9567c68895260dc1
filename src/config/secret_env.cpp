/*
 * Collects the variable names held in a configuration's *_env fields, and keeps a process-wide set
 * of such names under one mutex. Collecting does not touch the set; names enter it only through
 * RememberSecretEnvNames.
 */
#include "config/secret_env.h"

#include <mutex>

namespace config {

namespace {

std::mutex& loadedMu() {
  static std::mutex mu;
  return mu;
}
// Hold loadedMu() for as long as the returned reference is used.
std::set<std::string>& loaded() {
  static std::set<std::string> names;
  return names;
}

void add(std::vector<std::string>& out, const std::string& name) {
  if (!name.empty()) out.push_back(name);
}

void addLLM(std::vector<std::string>& out, const LLMCfg& llm) {
  add(out, llm.primary.api_key_env);
  add(out, llm.fallback.api_key_env);
}

}  // namespace

std::vector<std::string> SecretEnvNames(const AgentConfig& cfg) {
  std::vector<std::string> out;
  addLLM(out, cfg.llm);
  add(out, cfg.tools.imdb.api_key_env);
  add(out, cfg.tools.exchange_rate.api_key_env);
  add(out, cfg.matrix.access_token_env);
  add(out, cfg.matrix.encryption.pickle_key_env);
  add(out, cfg.matrix.encryption.recovery_key_env);
  add(out, cfg.ssh.defaults.key_file_env);
  // Two targets that share a variable yield its name twice; the set in loaded() keeps it once.
  for (const auto& [name, target] : cfg.ssh.targets) add(out, target.key_file_env);
  if (cfg.device_mesh) add(out, cfg.device_mesh->device_agent_url_env);
  return out;
}

std::vector<std::string> SecretEnvNames(const SpecialConfig& cfg) {
  std::vector<std::string> out;
  addLLM(out, cfg.llm);
  return out;
}

std::set<std::string> LoadedSecretEnvNames() {
  std::lock_guard lock(loadedMu());
  // The copy is made before the lock is released, so callers can iterate it without locking.
  return loaded();
}

void RememberSecretEnvNames(const std::vector<std::string>& names) {
  std::lock_guard lock(loadedMu());
  loaded().insert(names.begin(), names.end());
}

}  // namespace config
