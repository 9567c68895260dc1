// The set of tools one agent's model may call: described to the model as JSON-schema tool
// specs, executed by name with the model's argument text, timed, logged, audited and,
// optionally, rate limited per room.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/llm/tool_spec.h"
#include "tools/tool.h"

namespace tools {

class RateLimiter;

// Called after every execution that reached the tool (not for unknown tools or bad
// arguments), with the tool name, whole milliseconds and the tool's error if it failed.
using AuditFunc = std::function<void(const std::string& name, int64_t durationMs,
                                     const std::optional<core::Error>& err)>;

// The audit detail of a tool execution: "tool=<name> duration_ms=<ms>", followed by
// " error=<message>" when the tool failed.
std::string ToolExecAuditDetail(const std::string& name, int64_t durationMs,
                                const std::optional<core::Error>& err);

// Filled while the agent is built and not changed once it runs: Execute reads the map
// without a lock, from any number of tasks at once.
class Registry {
 public:
  // An empty registry logging through logger with component=tools.
  explicit Registry(core::Logger logger = core::Logger::Discard());

  // Stores the tool under its name, replacing one of the same name.
  void Register(Tool tool);
  std::optional<Tool> Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All names, sorted ascending by bytes.
  std::vector<std::string> Names() const;
  // The definitions in Names() order (for listings such as `!tools`).
  std::vector<Def> Defs() const;
  int Len() const { return static_cast<int>(tools_.size()); }

  // Install the optional parts; the last call wins, nullptr/empty removes.
  void SetRateLimiter(std::shared_ptr<RateLimiter> limiter) { rateLimiter_ = std::move(limiter); }
  void SetAuditFunc(AuditFunc fn) { auditFn_ = std::move(fn); }
  const std::shared_ptr<RateLimiter>& GetRateLimiter() const { return rateLimiter_; }

  // Runs the named tool with argsJSON: empty or "null" means no arguments; anything else
  // must be a JSON object.
  Result Execute(const core::Context& ctx, std::string_view name, std::string_view argsJSON) const;
  // Execute under the room's rate limit (when a limiter is installed and room is not empty).
  // The limit is checked before the lookup, so even an unknown tool takes a slot.
  Result ExecuteForRoom(const core::Context& ctx, std::string_view name,
                        std::string_view argsJSON, std::string_view roomID) const;

  // One spec per tool, in Names() order. The input schema is
  // {"type":"object","properties":{<p>:{"type":..,"description":..},..},"required":[..]},
  // "required" only when a parameter is required.
  std::vector<pkg::llm::ToolSpec> ToLLMSpecs() const;

 private:
  std::map<std::string, Tool, std::less<>> tools_;
  core::Logger logger_;
  std::shared_ptr<RateLimiter> rateLimiter_;
  AuditFunc auditFn_;
};

// The input schema of one definition as JSON text (see ToLLMSpecs).
std::string InputSchemaJSON(const Def& def);

}  // namespace tools
