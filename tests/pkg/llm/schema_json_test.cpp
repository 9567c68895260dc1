/*
 * Checks that a tool's schema text becomes a JSON object even when the text is broken, and that a
 * fresh completion request starts with neutral values.
 */
#include "pkg/llm/schema_json.h"

#include <gtest/gtest.h>

#include "pkg/llm/completion.h"

namespace {

using pkg::llm::InputSchemaObject;
using pkg::llm::ToolSpec;

TEST(InputSchemaObject, ParsesObjectsAndFallsBackToEmptyObject) {
  struct Case {
    const char* schema;
    const char* want;  // compact JSON
  };
  // The dump is compared as text, and nlohmann keeps object keys sorted, so "properties" precedes
  // "type" in the expected strings. Valid JSON that is not an object, such as [1,2] or null, gives
  // {} just like unparsable text.
  const Case cases[] = {
      {R"({"type":"object","properties":{"city":{"type":"string","description":"City"}},"required":["city"]})",
       R"({"properties":{"city":{"description":"City","type":"string"}},"required":["city"],"type":"object"})"},
      {R"({"type":"object","properties":{}})", R"({"properties":{},"type":"object"})"},
      {"", "{}"},
      {"{not json", "{}"},
      {"[1,2]", "{}"},
      {"\"text\"", "{}"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    ToolSpec tool{"t", "d", c.schema};
    EXPECT_EQ(InputSchemaObject(tool).dump(), c.want) << c.schema;
  }
}

TEST(CompletionRequest, DefaultsMeanProviderDefaultsAndNoStreaming) {
  pkg::llm::CompletionRequest req;
  EXPECT_EQ(req.MaxTokens, 0);
  EXPECT_EQ(req.Temperature, 0.0);
  EXPECT_FALSE(req.Stream);
  EXPECT_FALSE(static_cast<bool>(req.StreamFunc));
  EXPECT_TRUE(req.Tools.empty());
}

}  // namespace
