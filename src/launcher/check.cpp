/*
 * Goes through the steps of a start and prints what it would trip over. RunCheck passes each agent
 * file through a key check, a load and checkAgent, then loads the security policy, and last checks
 * the orchestrator's file. Findings go through one Report, whose error count decides the exit
 * status. checkAgent also fills a map from agent id to file and enabled state; checkOrchestrator
 * reads that map, so it has to run after the agent files.
 */
#include "launcher/check.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include "config/keys.h"
#include "config/load.h"
#include "core/env.h"
#include "launcher/fleet.h"
#include "shell/orchestration/orchestrator.h"
#include "shell/security/load.h"

namespace launcher {
namespace {

// Writes each finding at once and counts errors and warnings as it goes; Ok lines are printed but
// not counted. It holds a reference to the stream, which must outlive it.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Error(const std::string& where, const std::string& text) {
    out_ << where << ": error: " << text << "\n";
    ++errors_;
  }
  void Warning(const std::string& where, const std::string& text) {
    out_ << where << ": warning: " << text << "\n";
    ++warnings_;
  }
  void Ok(const std::string& where, const std::string& text) {
    out_ << where << ": " << text << "\n";
  }
  // The key findings of one file: an unknown provider fails the agent's start, the rest is
  // ignored or read as a default by the start.
  void Keys(const std::string& path, const std::vector<config::KeyFinding>& found) {
    for (const auto& f : found) {
      std::string where = f.line > 0 ? path + ":" + std::to_string(f.line) : path;
      // A bad value at llm.primary.provider is an error, while one at secrets.provider, or an
      // unknown key, is just a warning.
      bool fatal = f.kind == config::KeyFinding::Kind::BadValue &&
                   f.path.ends_with("provider") && !f.path.ends_with("secrets.provider");
      if (fatal) {
        Error(where, config::Describe(f));
      } else {
        Warning(where, config::Describe(f));
      }
    }
  }
  int Errors() const { return errors_; }
  int Warnings() const { return warnings_; }

 private:
  std::ostream& out_;
  int errors_ = 0;
  int warnings_ = 0;
};

// An error while looking, such as a directory that may not be read, counts as absent instead of
// throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Compares the files themselves, so agents/x.yaml and ./agents/x.yaml match; a path that does not
// exist matches nothing.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// An environment variable a started agent reads at once: unset or empty fails it.
void needEnv(Report& r, const std::string& path, const std::string& key, const std::string& name) {
  if (name.empty()) {
    r.Error(path, key + " is empty: it must name the environment variable that holds the secret");
  } else if (core::GetEnv(name).empty()) {
    r.Error(path, "env var " + name + " is not set (" + key + ")");
  }
}

// A variable read later, at the first call that needs it.
void wantEnv(Report& r, const std::string& path, const std::string& key, const std::string& name,
             const std::string& consequence) {
  if (!name.empty() && core::GetEnv(name).empty()) {
    r.Warning(path, "env var " + name + " is not set (" + key + "): " + consequence);
  }
}

struct AgentSeen {
  std::string path;
  bool enabled;
};

void checkAgent(Report& r, const std::string& path, const config::AgentConfig& cfg,
                std::map<std::string, AgentSeen>& seen) {
  const std::string& id = cfg.agent.id;
  if (auto it = seen.find(id); it != seen.end()) {
    r.Warning(path, "agent.id " + id + " is also the id of " + it->second.path +
                        "; both start and this later file stays registered");
  }
  bool runs = cfg.agent.enabled && !cfg.agent.template_;
  // Recorded even for an agent that does not run, so that a later file with the same id is
  // noticed. A repeated id overwrites the earlier entry: enabled in the first file and disabled in
  // the second ends up as not enabled.
  seen[id] = {path, runs};
  // Secrets and prompts of an agent that will not start are not looked at.
  if (!runs) {
    r.Ok(path, "agent " + id + (cfg.agent.template_ ? " is a template" : " is disabled") +
                   " (not started)");
    return;
  }
  needEnv(r, path, "matrix.access_token_env", cfg.matrix.access_token_env);
  if (!cfg.agent.IsRobot()) {
    for (const auto* p : {&cfg.llm.primary, &cfg.llm.fallback}) {
      const char* key = p == &cfg.llm.primary ? "llm.primary" : "llm.fallback";
      // Only these two providers get the key check; another value passes without a word here.
      if (p->provider == "openai" || p->provider == "anthropic") {
        wantEnv(r, path, std::string(key) + ".api_key_env", p->api_key_env,
                "model calls send no key (or the placeholder key)");
      }
    }
    const auto& prompt = cfg.llm.reasoning.system_prompt_file;
    if (!prompt.empty() && !exists(cfg.ConfigDir + "/" + prompt)) {
      r.Warning(path, "llm.reasoning.system_prompt_file " + prompt + " does not exist beside the file");
    }
  }
  // Outside the robot test above, so a robot with encryption is asked for its recovery key too.
  if (cfg.matrix.encryption.enabled) {
    wantEnv(r, path, "matrix.encryption.recovery_key_env", cfg.matrix.encryption.recovery_key_env,
            "the agent's device is not cross-signed");
  }
  r.Ok(path, "agent " + id + " ok (" + (cfg.agent.IsRobot() ? "robot" : "agent") + ")");
}

// Each early end says why in one line: a missing file or a disabled orchestrator is fine, a file
// that fails to load is an error.
void checkOrchestrator(Report& r, const std::map<std::string, AgentSeen>& agents) {
  const std::string path = kOrchestratorPath;
  if (!exists(path)) {
    r.Ok(path, "absent: no orchestrator");
    return;
  }
  if (auto found = config::CheckFileKeys(path)) r.Keys(path, *found);
  auto special = config::LoadSpecial(path);
  if (!special) {
    r.Error(path, special.error().Message());
    return;
  }
  if (!special->special.enabled) {
    r.Ok(path, "orchestrator disabled");
    return;
  }
  for (const char* name : {"routing.md", "quality.md", "refinement.md"}) {
    std::string prompt = std::string(shell::orchestration::kPromptDir) + "/" + name;
    if (!exists(prompt)) r.Error(path, "orchestrator prompt " + prompt + " does not exist");
  }
  const auto& primary = special->llm.primary;
  if (primary.provider == "openai" || primary.provider == "anthropic") {
    wantEnv(r, path, "llm.primary.api_key_env", primary.api_key_env,
            "routing calls send no key (or the placeholder key)");
  }
  for (const auto& room : special->orchestration.rooms) {
    for (const auto& id : room.participants) {
      // An id with no loaded file and an id whose agent is disabled or a template get the same
      // warning, repeated for each room that names it.
      auto it = agents.find(id);
      if (it == agents.end() || !it->second.enabled) {
        r.Warning(path, "room " + room.room_id + " names " + id +
                            ", which is not an enabled agent: messages routed to it fail");
      }
    }
  }
  r.Ok(path, "orchestrator ok");
}

}  // namespace

int RunCheck(const Options& opts, std::ostream& out) {
  Report r(out);
  auto paths = opts.configs.empty() ? DiscoverConfigs() : opts.configs;
  std::map<std::string, AgentSeen> agents;
  size_t files = 0;
  for (const auto& path : paths) {
    if (sameFile(path, kOrchestratorPath)) continue;  // checked below, as the start reads it
    ++files;
    auto found = config::CheckFileKeys(path);
    // The file is already counted but does not enter agents, so an orchestrator room naming its
    // agent can be warned about as well.
    if (!found) {
      r.Error(path, found.error().Message());
      continue;
    }
    r.Keys(path, *found);
    auto loaded = config::LoadAgentOrSpecial(path);
    if (!loaded) {
      r.Error(path, loaded.error().Message());
      continue;
    }
    if (auto* cfg = std::get_if<config::AgentConfig>(&*loaded)) {
      checkAgent(r, path, *cfg, agents);
    } else {
      r.Ok(path, "special agent file (only the orchestrator's is read)");
    }
  }
  if (paths.empty()) r.Warning("agents", "no agent files (agents/*/config.yaml): nothing would start");

  if (auto policy = shell::security::Load("security"); !policy) {
    r.Error("security", policy.error().Message());
  } else {
    r.Ok("security", "policy ok (" + std::to_string(policy->UserGroups.size()) + " user groups, " +
                         std::to_string(policy->AgentGroups.size()) + " agent groups, " +
                         std::to_string(policy->Policies.size()) + " policies)");
  }
  checkOrchestrator(r, agents);

  // With two agent files and one unset token as the sole finding this reads "2 agent files, 1
  // errors, 0 warnings", and the result is 1.
  out << "launcher check: " << files << " agent files, " << r.Errors() << " errors, "
      << r.Warnings() << " warnings\n";
  return r.Errors() > 0 ? 1 : 0;
}

}  // namespace launcher
