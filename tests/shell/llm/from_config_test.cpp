// Provider selection: names, key variables (read on every call), base URLs and the
// placeholder key.
#include <gtest/gtest.h>

#include "core/context.h"
#include "shell/llm/from_config.h"
#include "shell/llm/openai_complete.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_openai.h"

namespace {

using config::LLMProviderCfg;
using testsupport::FakeChatReply;

// Checks how a provider configuration becomes a completion function: which names are accepted,
// which key ends up in the Authorization header, and where requests go. The key tests share a
// fixture that runs one real call against the fake server and returns the header it saw.
// Environment variables are set through scoped objects, so each value holds only for its block.
// The last test stands apart because it needs the fixed default port.
TEST(FromConfig, ProviderNames) {
  struct Case {
    std::string provider;
    bool ok;
    std::string wantErr;  // exact, or a part of it for the providers not built in
    bool exact;
  };
  // Names are matched with case: "openai" is accepted and "OpenAI" is refused, with the name
  // repeated unchanged in the error.
  const std::vector<Case> cases = {
      {"openai", true, "", false},
      {"ollama", true, "", false},
      {"anthropic", true, "", false},
      {"claude-code", true, "", false},
      {"OpenAI", false, "unknown LLM provider: OpenAI", true},
      {"gemini", false, "unknown LLM provider: gemini", true},
      {"", false, "unknown LLM provider: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A fresh capture per case, so the count of one init record below is not disturbed by earlier
    // cases.
    llm_test::LogCapture logs;
    LLMProviderCfg cfg;
    cfg.provider = c.provider;
    cfg.model = "model-" + c.provider;
    auto fn = shell::llm::FromConfig(cfg, logs.logger);
    EXPECT_EQ(fn.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(static_cast<bool>(*fn));
    } else {
      EXPECT_EQ(fn.error().Message(), c.wantErr);
    }
    // Checked for accepted and refused names alike: the record is written even when no provider
    // results.
    auto init = logs.WithMsg("llm_provider_init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["level"], "INFO");
    EXPECT_EQ(llm_test::LogCapture::FieldKeys(init[0]),
              (std::vector<std::string>{"provider", "model"}));
    EXPECT_EQ(init[0]["provider"], c.provider);
    EXPECT_EQ(init[0]["model"], cfg.model);
  }
}

// Holds a running fake server, a log capture shared by all calls of a test, and a cleared
// placeholder setting.
class ProviderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // The Authorization header of one call through a provider built from cfg.
  std::string authorizationOf(const LLMProviderCfg& cfg) {
    auto fn = shell::llm::FromConfig(cfg, logs.logger);
    // The helper returns a string, so the fatal ASSERT macros cannot be used here. It records the
    // failure and leaves by hand.
    EXPECT_TRUE(fn);
    if (!fn) return "";
    // Drops requests of earlier calls, so the size check at the end sees this call alone.
    server.ClearRequests();
    server.Enqueue(FakeChatReply::Text("ok"));
    auto res = (*fn)(core::Context::Background(), {.Model = "m", .Messages = {{"user", "x"}}});
    EXPECT_TRUE(res) << res.error().Message();
    auto reqs = server.ChatRequests();
    // The marker text can equal no expected header, so a missing or repeated request fails the
    // caller's comparison.
    return reqs.size() == 1 ? reqs[0].Header("Authorization") : "<no request>";
  }

  testsupport::FakeOpenAI server;
  llm_test::LogCapture logs;
  // Cleared for every test, so a value in the developer's own environment cannot replace the
  // default "qubrit".
  llm_test::ScopedEnv placeholder{"LAUNCHER_PLACEHOLDER_API_KEY", std::nullopt};
};

TEST_F(ProviderKeyTest, OpenAIReadsItsKeyVariableOnEveryCall) {
  LLMProviderCfg cfg{.provider = "openai", .model = "m", .api_key_env = "LLM_TEST_OPENAI_KEY",
                     .base_url = server.BaseURL()};
  {
    llm_test::ScopedEnv key("LLM_TEST_OPENAI_KEY", "sk-first");
    EXPECT_EQ(authorizationOf(cfg), "Bearer sk-first");
  }
  // Built once, outside the loop and after the first key has gone. Every header below must
  // therefore come from a lookup at call time, not from one at construction.
  auto fn = shell::llm::FromConfig(cfg, logs.logger);
  ASSERT_TRUE(fn);
  for (const auto& [value, want] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"sk-second", "Bearer sk-second"}, {"", "Bearer qubrit"}, {std::nullopt, "Bearer qubrit"}}) {
    // Lives for one pass of the loop, so each value is undone before the next is set.
    llm_test::ScopedEnv key("LLM_TEST_OPENAI_KEY", value);
    server.ClearRequests();
    server.Enqueue(FakeChatReply::Text("ok"));
    ASSERT_TRUE((*fn)(core::Context::Background(), {.Model = "m"}));
    ASSERT_EQ(server.ChatRequests().size(), 1u);
    EXPECT_EQ(server.ChatRequests()[0].Header("Authorization"), want);
  }
}

TEST_F(ProviderKeyTest, PlaceholderKeyIsASetting) {
  EXPECT_EQ(shell::llm::PlaceholderAPIKey(), "qubrit");
  LLMProviderCfg cfg{.provider = "openai", .api_key_env = "LLM_TEST_UNSET_KEY",
                     .base_url = server.BaseURL()};
  llm_test::ScopedEnv unset("LLM_TEST_UNSET_KEY", std::nullopt);
  // Overrides the fixture's cleared setting until the test ends. The key variable above must be
  // unset, or its value would be sent instead.
  llm_test::ScopedEnv setting("LAUNCHER_PLACEHOLDER_API_KEY", "local-demo");
  EXPECT_EQ(authorizationOf(cfg), "Bearer local-demo");
  // No key in any log line, placeholder or not.
  EXPECT_EQ(logs.sink->Text().find("local-demo"), std::string::npos);
}

TEST_F(ProviderKeyTest, OllamaUsesItsOwnKeyVariable) {
  LLMProviderCfg cfg{.provider = "ollama", .model = "llama3", .api_key_env = "LLM_TEST_OTHER_KEY",
                     .base_url = server.BaseURL()};
  // Set on purpose, although the configuration names it: the ollama provider must ignore
  // api_key_env and read OLLAMA_API_KEY.
  llm_test::ScopedEnv other("LLM_TEST_OTHER_KEY", "sk-not-for-ollama");
  {
    llm_test::ScopedEnv ollama("OLLAMA_API_KEY", std::nullopt);
    EXPECT_EQ(authorizationOf(cfg), "Bearer qubrit");
  }
  llm_test::ScopedEnv ollama("OLLAMA_API_KEY", "ollama-key");
  EXPECT_EQ(authorizationOf(cfg), "Bearer ollama-key");
  // Requests of Ollama are logged as the openai provider.
  auto reqs = logs.WithMsg("llm_request");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["provider"], "openai");
}

TEST(FromConfigOllama, DefaultsToTheLocalServer) {
  testsupport::FakeOpenAI local;
  // The configuration below gives no base URL, so the server has to listen on the default port
  // itself. A real Ollama may already hold it, hence a skip and not a failure.
  if (!local.Start(11434)) GTEST_SKIP() << "port 11434 is in use on this machine";
  llm_test::ScopedEnv ollama("OLLAMA_API_KEY", std::nullopt);
  // This test has no fixture, so it clears the placeholder setting itself before expecting
  // "qubrit".
  llm_test::ScopedEnv placeholder("LAUNCHER_PLACEHOLDER_API_KEY", std::nullopt);
  auto fn = shell::llm::FromConfig({.provider = "ollama", .model = "llama3"},
                                   core::Logger::Discard());
  ASSERT_TRUE(fn);
  local.Enqueue(FakeChatReply::Text("hola"));
  auto res = (*fn)(core::Context::Background(), {.Model = "llama3", .Messages = {{"user", "x"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "hola");
  auto reqs = local.ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer qubrit");
}

}  // namespace
