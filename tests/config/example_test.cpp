// The reference configuration shipped for new users must keep loading.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/load.h"

namespace {

using namespace std::chrono_literals;

// Runs with no variables set: the lookup answers each name with empty text, so a required key that
// depended on a variable would expand to nothing and fail validation here.
TEST(ExampleConfig, AssistantLoadsWithoutAnyEnvironment) {
  const std::string path =
      std::string(LAUNCHER_SOURCE_DIR) + "/examples/agents/assistant/config.yaml";
  auto cfg = config::Load(path, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const config::AgentConfig& c = *cfg;

  EXPECT_EQ(c.agent.id, "assistant");
  EXPECT_FALSE(c.agent.enabled);  // shipped off: it names the sandbox and a public model
  EXPECT_FALSE(c.agent.IsRobot());
  EXPECT_EQ(c.ConfigDir, std::string(LAUNCHER_SOURCE_DIR) + "/examples/agents/assistant");
  EXPECT_TRUE(c.personality.behavior.typing_indicator);
  EXPECT_EQ(c.llm.primary.provider, "openai");
  EXPECT_EQ(c.llm.primary.api_key_env, "OPENAI_API_KEY");
  EXPECT_EQ(c.llm.primary.claude_code.timeout, 5min);
  EXPECT_EQ(c.llm.fallback.provider, "ollama");
  EXPECT_EQ(c.llm.tool_use.MaxIterations(), 5);
  EXPECT_EQ(c.tools.ssh.Timeout(), 30s);
  // ASSERT rather than EXPECT, because the next lines index servers[0] and servers[1] and would
  // read past the end of a shorter list.
  ASSERT_EQ(c.tools.mcp.servers.size(), 2u);
  EXPECT_EQ(c.tools.mcp.servers[1].transport, "sse");
  EXPECT_EQ(c.tools.mcp.servers[0].env.at("NODE_ENV"), "production");
  EXPECT_EQ(c.matrix.user_id, "@assistant:localhost");
  EXPECT_EQ(c.matrix.access_token_env, "ASSISTANT_MATRIX_TOKEN");
  EXPECT_EQ(c.matrix.filters.command_prefix, "!");
  EXPECT_EQ(c.ssh.targets.at("web").port, 2222);
  EXPECT_EQ(c.ssh.defaults.keepalive_interval, 30s);
  // The extra parentheses keep the macro from splitting its arguments at commas inside the braces,
  // should the list ever grow.
  EXPECT_EQ(c.security.roles.at("admins").actions, (std::vector<std::string>{"*"}));
  EXPECT_EQ(c.security.sanitize.mode, "warn");
  ASSERT_EQ(c.schedules.size(), 2u);
  EXPECT_EQ(c.schedules[1].action.kind, "llm_prompt");
  EXPECT_EQ(c.storage.history.retention, 720h);
  EXPECT_EQ(c.memory.WindowSize(), 20);
  EXPECT_EQ(c.skills.Timeout(), 60s);
  ASSERT_TRUE(c.device_mesh.has_value());
  EXPECT_FALSE(config::ShouldExposeViaMCP(c.device_mesh));  // present but disabled
  EXPECT_EQ(config::ResolvedTimeoutSeconds(c.device_mesh), 30);
  EXPECT_EQ(config::ResolvedHost(c.device_mesh), "workstation");

  // Listings read the same file without expansion.
  auto meta = config::LoadMeta(path);
  ASSERT_TRUE(meta) << meta.error().Message();
  // Load expands dollar references and LoadMeta does not, so the two descriptions agree only while
  // the shipped description contains no such reference.
  EXPECT_EQ(meta->agent.description, c.agent.description);
}

// The lookup supplies the two Matrix values and answers any other name with empty text. The file
// must therefore load without its API keys: the names in api_key_env are checked, while api_key
// itself has to stay empty.
TEST(ExampleConfig, LibrarianShowsKnowledgeSkillsAndServiceTools) {
  const std::string path =
      std::string(LAUNCHER_SOURCE_DIR) + "/examples/agents/librarian/config.yaml";
  auto cfg = config::Load(path, [](std::string_view name) {
    if (name == "MATRIX_HOMESERVER") return std::string("http://localhost:8008");
    if (name == "MATRIX_SERVER_NAME") return std::string("localhost");
    return std::string();
  });
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->tools.knowledge.enabled);
  // This path and the one from DbPath below are relative. They are not joined to
  // LAUNCHER_SOURCE_DIR or to the directory of the configuration file.
  EXPECT_EQ(cfg->tools.knowledge.Dir("librarian"), "agents/librarian/knowledge");
  EXPECT_TRUE(cfg->tools.shared_knowledge.enabled);
  EXPECT_EQ(cfg->tools.shared_knowledge.DbPath(), "knowledges/data/knowledge.db");
  EXPECT_TRUE(cfg->skills.enabled);
  EXPECT_EQ(cfg->skills.Timeout(), 30s);
  EXPECT_EQ(cfg->tools.skills.AllowedInterpreters(), std::vector<std::string>{"bash"});
  EXPECT_EQ(cfg->tools.imdb.api_key_env, "OMDB_API_KEY");
  EXPECT_TRUE(cfg->tools.imdb.api_key.empty());
  EXPECT_EQ(cfg->tools.exchange_rate.api_key_env, "EXCHANGE_RATE_API_KEY");
  EXPECT_TRUE(cfg->tools.exchange_rate.api_key.empty());
}

}  // namespace
