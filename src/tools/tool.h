// The tool model: what a tool declares to the model, how it is called and what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"

namespace tools {

// One parameter of a tool. Type is a JSON-schema type name ("string", "integer", "number",
// "boolean", "array").
struct Param {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
};

// What the model sees of a tool. Parameters keep their declared order: it is the order of
// the `!tools` listing and of the schema's "required" list.
struct Def {
  std::string Name;
  std::string Description;
  std::vector<Param> Parameters;
};

// The outcome of one execution. A tool reports failure only through Err; Output is then
// ignored by callers.
struct Result {
  std::string Output;
  std::optional<core::Error> Err;

  static Result Ok(std::string output) { return Result{std::move(output), std::nullopt}; }
  static Result Fail(core::Error err) { return Result{{}, std::move(err)}; }
  static Result Fail(std::string message) { return Fail(core::Error(std::move(message))); }
  bool Failed() const { return Err.has_value(); }
};

// The decoded argument object of one call: always a JSON object (possibly empty). Tools
// read it with GetString/GetInt; the few that need other kinds include nlohmann/json.hpp.
using Args = nlohmann::json;

// Runs one call. Must tolerate concurrent calls; the context ends with the conversation.
using ToolFunc = std::function<Result(const core::Context& ctx, const Args& args)>;

struct Tool {
  ::tools::Def Def;
  ToolFunc Exec;
};

// The value of key when it is present and a JSON string, else "".
std::string GetString(const Args& args, std::string_view key);
// A JSON integer as is; any other JSON number truncated toward zero (clamped to the int64
// range); anything else (absent, a text even when it spells a number, a boolean) gives 0.
int64_t GetInt(const Args& args, std::string_view key);

}  // namespace tools
