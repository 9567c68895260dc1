// Tool names as the model APIs accept them. The OpenAI and Anthropic APIs take only letters,
// digits, '_' and '-' (at most 64 characters) in a tool name, while our tools are named
// freely ("fs.read", prefixes of MCP servers). A provider offers each tool under a wire name
// and maps the model's calls back, so the registry, the logs and the audit see real names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/llm/tool_spec.h"

namespace pkg::llm {

// Longest tool name the model APIs accept.
inline constexpr size_t kMaxWireToolNameLen = 64;

// Whether name is accepted as it is: 1 to 64 letters, digits, '_' or '-'.
bool IsWireSafeToolName(const std::string& name);

// The mapping for one request, built from the tools it offers. Deterministic: the same tool
// set gives the same wire names on every call, so earlier calls in the conversation's history
// are sent under the names the model saw for them.
class ToolNameMap {
 public:
  static ToolNameMap For(const std::vector<ToolSpec>& tools);

  // The name sent to the API: the real name when it is accepted, otherwise each refused
  // character becomes '_', and a name that is then still too long or taken by another tool
  // is cut and given a short hash of the real name.
  std::string Wire(const std::string& real) const;
  // The real name of a name the model used; names of no offered tool pass unchanged.
  std::string Real(const std::string& wire) const;

 private:
  std::map<std::string, std::string> toWire_;
  std::map<std::string, std::string> toReal_;
};

}  // namespace pkg::llm
