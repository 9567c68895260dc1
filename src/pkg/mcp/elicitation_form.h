// An MCP server's elicitation form asked of a person in chat: the form read from the
// request, the question text posted in the room, and the person's reply read back into the
// request's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pkg::mcp {

// One field of the requested schema, in the server's order.
struct FormField {
  std::string name;
  std::string type;                  // "string", "number", "integer" or "boolean"
  std::string label;                 // the field's title, else its description ("" for none)
  std::vector<std::string> choices;  // the texts a string field may take (empty: any)
  std::string defaultJSON;           // the default as JSON text when it fits the field, else ""
  bool required = false;
  std::optional<double> minimum, maximum;          // numbers
  std::optional<int64_t> minLength, maxLength;     // strings, in characters
};

struct ElicitationForm {
  std::string message;
  std::vector<FormField> fields;
};

// The form of elicitation/create params (JSON text). Fails (InvalidArgument) for what a
// chat reply cannot fill: a url mode request, a missing or malformed schema, a field that is
// not a string, number, integer or boolean.
core::Result<ElicitationForm> ParseElicitationForm(const std::string& paramsJSON);

// The Markdown question for the room: server's name, its message, how to answer (one
// field: the value alone; several: one "name: value" line each, with type, choices,
// defaults and which are required), how to decline or cancel, and the time left (limit,
// printed as given).
std::string FormQuestion(const ElicitationForm& form, const std::string& server,
                         const std::string& limit);

// What a person's reply makes of the form.
struct FormReply {
  enum class Kind { Accept, Decline, Cancel, Invalid };
  Kind kind = Kind::Invalid;
  std::string result;   // the elicitation result (JSON text) unless Invalid
  std::string problem;  // Invalid: what is wrong, for the person
};

// Reads a reply: "rechazar"/"decline" declines, "cancelar"/"cancel" cancels; otherwise the
// value (one field) or the "name: value" lines (several; a field left out takes its
// default) checked against the fields' types, choices, limits and required marks. A
// quoted reply's fallback lines ("> ...") are skipped.
FormReply ReadFormReply(const ElicitationForm& form, std::string_view text);

}  // namespace pkg::mcp
