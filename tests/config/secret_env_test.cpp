// Which environment variables a configuration names as secrets, and that loading a file
// makes them known to the process (children that must not see them are started without).
#include "config/secret_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr const char* kEveryEnvKey = R"(agent:
  id: a
llm:
  primary: {provider: anthropic, api_key_env: S_PRIMARY}
  fallback: {provider: openai, api_key_env: S_FALLBACK}
tools:
  imdb: {api_key_env: S_IMDB}
  exchange_rate: {api_key_env: S_EXCHANGE}
matrix:
  homeserver: http://hs
  user_id: "@a:hs"
  access_token_env: S_TOKEN
  encryption: {pickle_key_env: S_PICKLE, recovery_key_env: S_RECOVERY}
ssh:
  defaults: {key_file_env: S_SSH_DEFAULT}
  targets:
    web: {hosts: [w], key_file_env: S_SSH_WEB}
    db: {hosts: [d]}
device_mesh: {enabled: true, device_agent_url_env: S_DEVICE_URL}
)";

TEST(SecretEnv, EveryEnvKeyOfAnAgentAndOfASpecial) {
  testutil::TempDir dir;
  auto agent = config::Load(dir.Write("agents/a/config.yaml", kEveryEnvKey));
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::vector<std::string> want = {"S_PRIMARY", "S_FALLBACK", "S_IMDB", "S_EXCHANGE",
                                         "S_TOKEN", "S_PICKLE", "S_RECOVERY", "S_SSH_DEFAULT",
                                         "S_SSH_WEB", "S_DEVICE_URL"};
  EXPECT_EQ(config::SecretEnvNames(*agent), want);
  // Loading remembered them, and a special agent's model key beside them.
  auto special = config::LoadAgentOrSpecial(dir.Write(
      "agents/_specials/o/config.yaml",
      "special: {id: o, type: orchestrator}\nllm:\n  primary: {provider: openai, api_key_env: S_ORCH}\n"));
  ASSERT_TRUE(special) << special.error().Message();
  auto loaded = config::LoadedSecretEnvNames();
  for (const auto& name : want) EXPECT_TRUE(loaded.contains(name)) << name;
  EXPECT_TRUE(loaded.contains("S_ORCH"));
  EXPECT_FALSE(loaded.contains(""));
}

TEST(SecretEnv, NoneNamedNoneListed) {
  config::AgentConfig empty;
  EXPECT_TRUE(config::SecretEnvNames(empty).empty());
}

}  // namespace
