// Answers to an MCP server's elicitation/create requests that need no person: the fields of
// the requested form filled with the defaults the server gave them.
#pragma once

#include <string>

namespace pkg::mcp {

// The result of elicitation/create (JSON text) for params (the request's params as JSON
// text): {"action":"accept","content":{...}} with every field of params.requestedSchema that
// has a default set to it, when each required field has one; {"action":"decline"} otherwise,
// and for anything but a form (a "url" mode request, a missing or malformed schema).
std::string AnswerWithDefaults(const std::string& paramsJSON);

// The result that declines an elicitation.
std::string DeclineElicitation();

}  // namespace pkg::mcp
