/*
 * Builds the reply to an elicitation request from the defaults in its form schema. Defaults that
 * fit their field are gathered first, then the required names are checked against what was
 * gathered; a gap there or a malformed request leads to a decline.
 */
#include "pkg/mcp/elicitation.h"

#include <nlohmann/json.hpp>

namespace pkg::mcp {

namespace {

using json = nlohmann::json;

// A default counts only when it is a value the field may take: a scalar of the field's type
// (an integer for "integer"), one of its enumerated values when it has some.
bool fits(const json& prop, const json& value) {
  // The enum test comes on top of the type test below, so a listed value of the wrong type still
  // fails.
  if (prop.contains("enum") && prop["enum"].is_array()) {
    bool listed = false;
    for (const auto& v : prop["enum"]) listed = listed || v == value;
    if (!listed) return false;
  }
  const std::string type = prop.contains("type") && prop["type"].is_string() ? prop["type"].get<std::string>() : "";
  if (type == "string") return value.is_string();
  // 3 fits, but 3.0 is parsed as a float and does not.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  return value.is_primitive() && !value.is_null();
}

}  // namespace

std::string DeclineElicitation() { return R"({"action":"decline"})"; }

std::string AnswerWithDefaults(const std::string& paramsJSON) {
  // Parsing without exceptions gives a discarded value for bad text, which the object test then
  // turns into a decline.
  const json params = json::parse(paramsJSON, nullptr, false);
  if (!params.is_object()) return DeclineElicitation();
  // A request without a mode counts as a form.
  if (params.contains("mode") && params["mode"] != "form") return DeclineElicitation();
  if (!params.contains("requestedSchema") || !params["requestedSchema"].is_object()) return DeclineElicitation();
  const json& schema = params["requestedSchema"];
  const json props = schema.contains("properties") ? schema["properties"] : json::object();
  if (!props.is_object()) return DeclineElicitation();
  json content = json::object();
  for (const auto& [name, prop] : props.items()) {
    // An unfit default is left out and leads to a decline only if the field is required.
    if (prop.is_object() && prop.contains("default") && fits(prop, prop["default"])) content[name] = prop["default"];
  }
  if (schema.contains("required")) {
    if (!schema["required"].is_array()) return DeclineElicitation();
    for (const auto& name : schema["required"]) {
      if (!name.is_string() || !content.contains(name.get<std::string>())) return DeclineElicitation();
    }
  }
  // With age as an integer defaulting to 30, the content is {"age":30}. With no defaults and
  // nothing required, an empty form is accepted.
  return json{{"action", "accept"}, {"content", content}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pkg::mcp
