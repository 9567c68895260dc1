/*
 * Covers answering an elicitation request with nobody to ask: AnswerWithDefaults takes the raw
 * params and returns the reply as JSON text. It accepts with the defaults from the schema when
 * they satisfy every required field, and declines otherwise. Input that cannot be read as a form
 * is declined too, so the caller gets a usable reply in those cases as well.
 */
#include "pkg/mcp/elicitation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(ElicitationDefaults, AcceptsWithDefaultsOnlyWhenEveryRequiredFieldHasOne) {
  // A default counts only if it fits its own field: 1.5 does not serve an integer, nor "b" an enum
  // that holds just "a". An optional field without a default is left out and does not block
  // acceptance, so a form without fields is accepted with empty content.
  struct Case {
    const char* name;
    const char* params;
    const char* want;
  } cases[] = {
      {"every kind of default",
       R"({"message":"m","requestedSchema":{"type":"object","properties":{
           "name":{"type":"string","default":"John Doe"},"age":{"type":"integer","default":30},
           "score":{"type":"number","default":95.5},
           "status":{"type":"string","enum":["active","inactive"],"default":"active"},
           "verified":{"type":"boolean","default":true}},"required":[]}})",
       R"({"action":"accept","content":{"name":"John Doe","age":30,"score":95.5,"status":"active","verified":true}})"},
      {"an optional field without default is left out",
       R"({"requestedSchema":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","default":2}},"required":["b"]}})",
       R"({"action":"accept","content":{"b":2}})"},
      {"a required field without default",
       R"({"requestedSchema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})",
       R"({"action":"decline"})"},
      {"a required field whose default does not fit its type",
       R"({"requestedSchema":{"type":"object","properties":{"n":{"type":"integer","default":"x"}},"required":["n"]}})",
       R"({"action":"decline"})"},
      {"a number where an integer is asked",
       R"({"requestedSchema":{"type":"object","properties":{"n":{"type":"integer","default":1.5}},"required":["n"]}})",
       R"({"action":"decline"})"},
      {"a required field whose default is not one of its values",
       R"({"requestedSchema":{"type":"object","properties":{"s":{"type":"string","enum":["a"],"default":"b"}},"required":["s"]}})",
       R"({"action":"decline"})"},
      {"a required name that is not a property",
       R"({"requestedSchema":{"type":"object","properties":{},"required":["ghost"]}})", R"({"action":"decline"})"},
      {"a form without fields", R"({"requestedSchema":{"type":"object","properties":{}}})",
       R"({"action":"accept","content":{}})"},
      {"url mode", R"({"mode":"url","url":"https://example.org/x","elicitationId":"1"})", R"({"action":"decline"})"},
      {"no schema", R"({"message":"m"})", R"({"action":"decline"})"},
      {"params not an object", "[]", R"({"action":"decline"})"},
      {"not JSON", "not json", R"({"action":"decline"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are parsed, so key order and spacing do not matter; a reply that is not JSON
    // would throw and fail the test.
    EXPECT_EQ(json::parse(pkg::mcp::AnswerWithDefaults(c.params)), json::parse(c.want));
  }
}

}  // namespace
