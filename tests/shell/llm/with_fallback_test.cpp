// The fallback wrapper: one switch per failed call, with the fallback section's overrides.
#include <gtest/gtest.h>

#include <mutex>

#include "core/context.h"
#include "shell/llm/from_config.h"
#include "shell/llm/with_fallback.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/support/fake_openai.h"

namespace {

using config::LLMProviderCfg;
using pkg::llm::CompleteFunc;
using pkg::llm::CompletionRequest;
using pkg::llm::CompletionResponse;

// A provider that records what it was asked and answers or fails as told.
struct ScriptedProvider {
  std::string answer;
  // Decides the outcome: while set, calls fail with this text and answer is ignored.
  std::optional<std::string> failWith;
  std::vector<CompletionRequest> seen;

  // The returned function keeps a pointer to this object, so the provider must outlive it and stay
  // in place.
  CompleteFunc Func() {
    return [this](const core::Context&,
                  const CompletionRequest& req) -> core::Result<CompletionResponse> {
      // Recorded before the outcome is decided, so failed calls are counted in seen too.
      seen.push_back(req);
      if (failWith) return core::Fail(*failWith);
      return CompletionResponse{.Content = answer, .FinishReason = "stop"};
    };
  }
};

// Fills in fields with recognisable values, so that one lost or altered on the way to the fallback
// shows up in the comparisons.
CompletionRequest sampleRequest() {
  return {.Model = "primary-model",
          .Messages = {{"user", "hola"}},
          .Tools = {{"current_time", "time", "{}"}},
          .MaxTokens = 500,
          .Temperature = 0.3,
          .SystemPrompt = "sys",
          .StreamFunc = [](const pkg::llm::StreamEvent&) {}};
}

TEST(WithFallback, PrimarySuccessNeverTouchesTheFallback) {
  llm_test::LogCapture logs;
  ScriptedProvider primary{.answer = "primero"};
  ScriptedProvider fallback{.answer = "respaldo"};
  auto fn = shell::llm::WithFallback(primary.Func(), fallback.Func(), {.model = "fb"}, logs.logger);
  auto res = fn(core::Context::Background(), sampleRequest());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Content, "primero");
  EXPECT_TRUE(fallback.seen.empty());
  EXPECT_TRUE(logs.WithMsg("llm_fallback_triggered").empty());
}

// The wrapper is expected to replace the model when the section names one and the token limit when
// it is above zero; the other fields reach the fallback as the caller set them.
TEST(WithFallback, FallbackRequestOverrides) {
  struct Case {
    const char* name;
    LLMProviderCfg fallbackCfg;
    std::string wantModel;
    int wantMaxTokens;
  };
  // Against the sample request's "primary-model", 500 and 0.3: a section with fb-model and 99
  // replaces the first two, while limits of 0 and -1 leave 500. A section temperature of 1.5 still
  // gives 0.3.
  const std::vector<Case> cases = {
      {"model and limit from the fallback section",
       {.provider = "openai", .model = "fb-model", .max_tokens = 99}, "fb-model", 99},
      {"empty model and zero limit reuse the request's", {.provider = "openai"}, "primary-model",
       500},
      {"negative limit reuses the request's", {.provider = "openai", .max_tokens = -1},
       "primary-model", 500},
      {"the section's temperature is not applied",
       {.provider = "openai", .model = "fb", .temperature = 1.5}, "fb", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm_test::LogCapture logs;
    ScriptedProvider primary{.failWith = "openai completion: status 500: boom"};
    ScriptedProvider fallback{.answer = "respaldo"};
    auto fn =
        shell::llm::WithFallback(primary.Func(), fallback.Func(), c.fallbackCfg, logs.logger);
    const CompletionRequest req = sampleRequest();
    auto res = fn(core::Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Content, "respaldo");
    ASSERT_EQ(primary.seen.size(), 1u);
    // The overrides must go into the fallback's request alone; the primary sees the model the
    // caller asked for.
    EXPECT_EQ(primary.seen[0].Model, "primary-model");
    ASSERT_EQ(fallback.seen.size(), 1u);
    const auto& got = fallback.seen[0];
    EXPECT_EQ(got.Model, c.wantModel);
    EXPECT_EQ(got.MaxTokens, c.wantMaxTokens);
    EXPECT_EQ(got.Messages, req.Messages);
    EXPECT_EQ(got.Tools, req.Tools);
    EXPECT_EQ(got.Temperature, req.Temperature);
    EXPECT_EQ(got.SystemPrompt, req.SystemPrompt);
    // Callables can't be compared with each other, so the test checks that one is still set.
    EXPECT_TRUE(static_cast<bool>(got.StreamFunc));

    auto warns = logs.WithMsg("llm_fallback_triggered");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    // primary_err is the sole field, holding the primary's error text unchanged; the fallback's
    // answer otherwise hides that error from the caller.
    EXPECT_EQ(llm_test::LogCapture::FieldKeys(warns[0]), std::vector<std::string>{"primary_err"});
    EXPECT_EQ(warns[0]["primary_err"], "openai completion: status 500: boom");
  }
}

// When both fail the caller gets the second error, and the first is left to the warning, which is
// still logged once.
TEST(WithFallback, BothFailingReturnsTheFallbackError) {
  llm_test::LogCapture logs;
  ScriptedProvider primary{.failWith = "primary down"};
  ScriptedProvider fallback{.failWith = "fallback down"};
  auto fn = shell::llm::WithFallback(primary.Func(), fallback.Func(), {}, logs.logger);
  auto res = fn(core::Context::Background(), sampleRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "fallback down");
  EXPECT_EQ(logs.WithMsg("llm_fallback_triggered").size(), 1u);
}

// The wrapper keeps no memory of a failure. The first call fails over; after the primary recovers,
// the second is answered by it, which gives two calls to the primary, one to the fallback and one
// warning.
TEST(WithFallback, EveryCallTriesThePrimaryFirst) {
  llm_test::LogCapture logs;
  ScriptedProvider primary{.failWith = "down"};
  ScriptedProvider fallback{.answer = "ok"};
  auto fn = shell::llm::WithFallback(primary.Func(), fallback.Func(), {}, logs.logger);
  ASSERT_TRUE(fn(core::Context::Background(), sampleRequest()));
  // Takes effect in the existing fn because the lambda from Func reads these members at call time.
  primary.failWith.reset();
  primary.answer = "back";
  auto res = fn(core::Context::Background(), sampleRequest());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Content, "back");
  EXPECT_EQ(primary.seen.size(), 2u);
  EXPECT_EQ(fallback.seen.size(), 1u);
  EXPECT_EQ(logs.WithMsg("llm_fallback_triggered").size(), 1u);
}

// Real providers on both sides: the primary's server fails, the fallback's answers.
TEST(WithFallback, OverHTTPBetweenTwoServers) {
  testsupport::FakeOpenAI primaryServer, fallbackServer;
  ASSERT_TRUE(primaryServer.Start());
  ASSERT_TRUE(fallbackServer.Start());
  primaryServer.Enqueue(testsupport::FakeChatReply::Error(500, "primary is down"));
  fallbackServer.Enqueue(testsupport::FakeChatReply::Text("respuesta de respaldo"));

  llm_test::LogCapture logs;
  LLMProviderCfg primaryCfg{.provider = "openai", .model = "gpt-main",
                            .base_url = primaryServer.BaseURL()};
  // The limit of 128 must replace the request's 1000, and llama3 must replace gpt-main, in the
  // JSON the second server receives.
  LLMProviderCfg fallbackCfg{.provider = "ollama", .model = "llama3", .base_url = fallbackServer.BaseURL(),
                             .max_tokens = 128};
  auto primary = shell::llm::FromConfig(primaryCfg, logs.logger);
  auto fallback = shell::llm::FromConfig(fallbackCfg, logs.logger);
  ASSERT_TRUE(primary && fallback);
  // fallbackCfg is used twice: FromConfig builds the provider from it, and WithFallback takes the
  // model and token limit from it.
  auto fn = shell::llm::WithFallback(*primary, *fallback, fallbackCfg, logs.logger);
  auto res = fn(core::Context::Background(),
                {.Model = "gpt-main", .Messages = {{"user", "hola"}}, .MaxTokens = 1000});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Content, "respuesta de respaldo");
  const auto received = fallbackServer.ChatRequests();
  ASSERT_EQ(received.size(), 1u);
  const auto& body = received[0].json;
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["max_tokens"], 128);
  auto warns = logs.WithMsg("llm_fallback_triggered");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0]["primary_err"].get<std::string>().find("status 500"), std::string::npos);
}

// A null fallback is accepted: the primary's error comes back as it is, with no second attempt to
// make.
TEST(WithFallback, WithoutAFallbackThePrimaryIsReturned) {
  ScriptedProvider primary{.failWith = "down"};
  auto fn = shell::llm::WithFallback(primary.Func(), nullptr, {}, core::Logger::Discard());
  auto res = fn(core::Context::Background(), sampleRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "down");
}

}  // namespace
