/*
 * Runs a table of settings through resolveDataBase to fix the order of its sources: the configured
 * base path unchanged, then the environment's directory plus the agent's id, then "data" below the
 * configuration directory, then a path built from the id alone. The lookup is passed in, so the
 * process's real environment plays no part.
 */
#include "devagents/data_dir.h"

#include <gtest/gtest.h>

namespace devagents {
namespace {

TEST(ResolveDataBaseTest, FirstRuleThatAppliesWins) {
  struct Case {
    // The id stands last so that most rows can leave it out.
    std::string basePath, env, configDir, want, id = "bot";
  };
  std::vector<Case> cases = {
      {"/srv/bot-data/", "/data", "agents/bot", "/srv/bot-data/"},  // unchanged
      {"", "/data", "agents/bot", "/data/bot"},
      {"", "/data/", "agents/bot", "/data/bot"},
      {"", "", "agents/bot", "agents/bot/data"},
      {"", "", "/etc/agents/bot/", "/etc/agents/bot/data"},
      {"", "", ".", "data"},
      {"", "", "", "agents/bot/data"},
      // An id that starts with "/" stays under the base.
      {"", "/data", "agents/x", "/data/etc", "/etc"},
      {"", "", "", "agents/etc/data", "/etc"},
  };
  for (const auto& c : cases) {
    config::AgentConfig cfg;
    cfg.agent.id = c.id;
    cfg.storage.base_path = c.basePath;
    cfg.ConfigDir = c.configDir;
    auto lookup = [&](std::string_view name) {
      return name == "AGENTS_DATA_DIR" ? c.env : std::string();
    };
    EXPECT_EQ(resolveDataBase(cfg, lookup), c.want)
        << c.basePath << "|" << c.env << "|" << c.configDir;
  }
}

}  // namespace
}  // namespace devagents
