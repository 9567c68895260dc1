// Running skill scripts: the interpreter is chosen by the file's extension and must be
// allowed; the script runs from argv (no shell), with a small fixed environment, in a
// process group of its own that is killed when the time limit passes or the caller gives
// up, and with bounded captured output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/signal.h"
#include "pkg/skills/skill.h"

namespace shell::skills {

struct ExecutorOptions {
  std::vector<std::string> allowedInterpreters{"bash", "sh"};
  core::Duration timeout = std::chrono::seconds(60);
  // Bytes kept of each of standard output and standard error; the rest is dropped.
  size_t outputLimit = 256 << 10;
  // Where the variables passed to scripts are read from.
  core::EnvLookup env = core::GetEnv;
};

// The variables a script gets, when the launcher has them: the rest of the launcher's
// environment (API keys, tokens) stays out of reach of scripts.
inline constexpr std::string_view kPassedVariables[] = {"PATH", "HOME", "LANG", "LC_ALL",
                                                        "TZ", "TMPDIR", "USER", "LOGNAME"};

// Safe for concurrent use; every Run starts its own child.
class Executor final : public pkg::skills::ScriptRunner {
 public:
  explicit Executor(ExecutorOptions options) : opts_(std::move(options)) {}

  // Output is standard output followed by standard error. Errors: "unsupported script
  // extension: <ext>", "interpreter not allowed: <name> (allowed: [a b])",
  // "script timeout exceeded (<timeout>)", "script failed: <cause>".
  pkg::skills::ScriptOutcome Run(const core::Context& ctx, const std::string& scriptPath,
                                 const std::vector<std::string>& args) const override;

  // ".sh"/".bash" -> bash, ".py" -> python3, ".js" -> node, ".rb" -> ruby; "" otherwise.
  static std::string InferInterpreter(std::string_view path);
  // The extension as InferInterpreter sees it: from the last '.' after the last '/',
  // lower-cased ("" when there is none).
  static std::string Extension(std::string_view path);
  bool IsAllowed(std::string_view interpreter) const;

 private:
  ExecutorOptions opts_;
};

}  // namespace shell::skills
