/*
 * Covers both directions of a sampling exchange: SamplingRequest turns the params into a
 * completion request, with a cap on the tokens, and SamplingResult turns the model's response back
 * into reply JSON. Neither step calls a model, so the tests work on plain values.
 */
#include "pkg/mcp/sampling.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(Sampling, RequestFromParams) {
  struct Case {
    const char* name;
    // A content list is joined into one text without separators, and a part that is not text
    // leaves a note naming its type: "mira " and an image give "mira [non-text content: image]".
    const char* params;
    std::string wantErr;            // "" = ok
    std::vector<std::string> want;  // "role:text" per message
    int wantMaxTokens;
    std::string wantSystem;
  } cases[] = {
      {"text messages, tokens under the cap",
       R"({"messages":[{"role":"user","content":{"type":"text","text":"hola"}},
                       {"role":"assistant","content":{"type":"text","text":"¿sí?"}}],
           "systemPrompt":"Sé breve.","maxTokens":50})",
       "", {"user:hola", "assistant:¿sí?"}, 50, "Sé breve."},
      {"tokens over the cap are cut",
       R"({"messages":[{"role":"user","content":{"type":"text","text":"x"}}],"maxTokens":100000})", "", {"user:x"}, 200, ""},
      {"no maxTokens: the cap", R"({"messages":[{"role":"user","content":{"type":"text","text":"x"}}]})", "", {"user:x"},
       200, ""},
      {"content lists and other kinds",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"mira "},{"type":"image","data":"AA=="}]}],"maxTokens":10})",
       "", {"user:mira [non-text content: image]"}, 10, ""},
      {"no messages", R"({"maxTokens":10})", "sampling: the request has no messages", {}, 0, ""},
      {"a system role among the messages", R"({"messages":[{"role":"system","content":{"type":"text","text":"x"}}]})",
       "sampling: a message's role must be user or assistant", {}, 0, ""},
      {"not an object", "[]", "sampling: the request has no messages", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a cap of 200, a wish for 50 stays 50, 100000 is cut to 200, and a missing maxTokens
    // also gives 200.
    auto req = pkg::mcp::SamplingRequest(c.params, 200);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), c.wantErr);
      EXPECT_TRUE(req.error().Is(core::ErrorKind::InvalidArgument));
      // A refused request has no value to inspect, so the remaining expectations of such a case
      // are placeholders that are not compared.
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    std::vector<std::string> got;
    for (const auto& m : req->Messages) got.push_back(m.Role + ":" + m.Content);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(req->MaxTokens, c.wantMaxTokens);
    EXPECT_EQ(req->SystemPrompt, c.wantSystem);
    EXPECT_TRUE(req->Tools.empty());
  }
}

TEST(Sampling, ResultOfTheModelsAnswer) {
  pkg::llm::CompletionResponse r;
  r.Content = "Hola.";
  r.FinishReason = "stop";
  EXPECT_EQ(json::parse(pkg::mcp::SamplingResult(r, "m1")),
            json({{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "Hola."}}}, {"model", "m1"}, {"stopReason", "endTurn"}}));
  // Both spellings of the length limit must map to the same stop reason, while "stop" above maps
  // to "endTurn". Only FinishReason changes between the rounds.
  for (const char* limit : {"length", "max_tokens"}) {
    r.FinishReason = limit;
    EXPECT_EQ(json::parse(pkg::mcp::SamplingResult(r, "m1"))["stopReason"], "maxTokens") << limit;
  }
}

}  // namespace
