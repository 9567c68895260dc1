/*
 * Keeps an agent's tools in a map ordered by name, describes them to the model and runs them on
 * request. A call for a room first passes the rate limiter, then the lookup, then argument
 * decoding, and only then reaches the tool. Refusals at each stage come back as a failed Result,
 * the same form a tool's own failure takes. Limiter and audit function are optional and skipped
 * when unset. Registration has to be finished before calls begin, since the map is read without a
 * lock.
 */
#include "tools/registry.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "tools/json_text.h"
#include "tools/rate_limiter.h"

namespace tools {

namespace {

// The argument object of one call: {} for an empty text or null, the object itself, or an
// error for anything that is not a JSON object.
core::Result<nlohmann::json> decodeArgs(std::string_view argsJSON) {
  // Handled before parsing because empty text is not valid JSON, yet stands for a call without
  // arguments.
  if (argsJSON.empty()) return nlohmann::json::object();
  auto decoded = ParseJSON(argsJSON);
  if (!decoded) return core::Fail(decoded.error());
  nlohmann::json parsed = std::move(*decoded);
  if (parsed.is_null()) return nlohmann::json::object();
  if (!parsed.is_object()) {
    return core::Fail(fmt::format("expected a JSON object, got {}", JSONTypeName(parsed)),
                      core::ErrorKind::InvalidArgument);
  }
  return parsed;
}

}  // namespace

std::string ToolExecAuditDetail(const std::string& name, int64_t durationMs,
                                const std::optional<core::Error>& err) {
  std::string detail = fmt::format("tool={} duration_ms={}", name, durationMs);
  if (err) detail += " error=" + err->Message();
  return detail;
}

Registry::Registry(core::Logger logger) : logger_(logger.With("component", "tools")) {}

void Registry::Register(Tool tool) {
  // Copied out first, because the tool itself is moved into the map in the same call that takes
  // the name.
  std::string name = tool.Def.Name;
  logger_.Debug("tool_registered", {{"name", name}});
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::optional<Tool> Registry::Get(std::string_view name) const {
  // The map's transparent comparator, std::less<>, lets a string_view be looked up without
  // building a std::string.
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  // Returns a copy, so the caller's tool is unaffected if the registry later replaces the entry.
  return it->second;
}

bool Registry::Has(std::string_view name) const { return tools_.find(name) != tools_.end(); }

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::vector<Def> Registry::Defs() const {
  std::vector<Def> defs;
  defs.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) defs.push_back(tool.Def);
  return defs;
}

Result Registry::Execute(const core::Context& ctx, std::string_view name,
                         std::string_view argsJSON) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    logger_.Warn("tool_not_found", {{"tool", name}});
    return Result::Fail(
        core::Error(fmt::format("tool {} not found", core::Quote(name)), core::ErrorKind::NotFound));
  }
  // A reference, not a copy. It stays valid during the call only because nothing registers tools
  // while the agent runs.
  const Tool& tool = it->second;

  auto args = decodeArgs(argsJSON);
  if (!args) {
    logger_.Warn("tool_args_invalid", {{"tool", name}, {"err", args.error()}});
    return Result::Fail(
        core::Error::Wrap(fmt::format("parse args for {}", core::Quote(name)), args.error()));
  }

  logger_.Info("tool_exec_start", {{"tool", name}});
  // A steady clock, so that an adjustment of the system time cannot produce a negative or inflated
  // duration.
  const auto start = std::chrono::steady_clock::now();
  Result result;
  // A tool without an executor can be registered and listed; calling it gives an error here that
  // is logged and audited like any other failure.
  if (tool.Exec) {
    try {
      result = tool.Exec(ctx, *args);
    } catch (const std::exception& e) {
      // A tool must report failures in its Result; one that throws must not take the
      // agent down with it.
      result = Result::Fail(fmt::format("{}: {}", name, e.what()));
    }
  } else {
    result = Result::Fail(fmt::format("{}: tool has no executor", name));
  }
  const int64_t durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();

  // A caught exception has become an Err by now, so thrown and reported failures share this path.
  if (result.Err) {
    logger_.Warn("tool_exec_error",
                 {{"tool", name}, {"err", *result.Err}, {"duration_ms", durationMs}});
  } else {
    logger_.Info("tool_exec_end", {{"tool", name}, {"duration_ms", durationMs}});
  }
  if (auditFn_) auditFn_(tool.Def.Name, durationMs, result.Err);
  return result;
}

Result Registry::ExecuteForRoom(const core::Context& ctx, std::string_view name,
                                std::string_view argsJSON, std::string_view roomID) const {
  // The order matters: Allow records the call, so it must come last, after it is known that a
  // limiter and a room exist. A refused call returns before Execute and is therefore never
  // audited.
  if (rateLimiter_ && !roomID.empty() && !rateLimiter_->Allow(std::string(roomID))) {
    logger_.Warn("tool_rate_limited", {{"tool", name}, {"room", roomID}});
    return Result::Fail(core::Error(
        fmt::format("rate limit exceeded for room {}: too many tool calls per minute", roomID),
        core::ErrorKind::Unavailable));
  }
  return Execute(ctx, name, argsJSON);
}

std::string InputSchemaJSON(const Def& def) {
  // ordered_json keeps insertion order, so the model sees parameters as the tool declared them,
  // where plain json would sort them by name. For memory_recall the properties are subject, then
  // key, and required is ["subject"].
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  for (const Param& p : def.Parameters) {
    nlohmann::ordered_json prop = nlohmann::ordered_json::object();
    prop["type"] = p.Type;
    prop["description"] = p.Description;
    properties[p.Name] = std::move(prop);
    if (p.Required) required.push_back(p.Name);
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  // Descriptions come from our own code and configuration; replace rather than throw on a
  // stray invalid byte.
  return schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<pkg::llm::ToolSpec> Registry::ToLLMSpecs() const {
  std::vector<pkg::llm::ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) {
    specs.push_back({tool.Def.Name, tool.Def.Description, InputSchemaJSON(tool.Def)});
  }
  return specs;
}

}  // namespace tools
