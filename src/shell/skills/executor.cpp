#include "shell/skills/executor.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/format.h"
#include "core/subprocess.h"

namespace shell::skills {

std::string Executor::Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Executor::InferInterpreter(std::string_view path) {
  const std::string ext = Extension(path);
  if (ext == ".sh" || ext == ".bash") return "bash";
  if (ext == ".py") return "python3";
  if (ext == ".js") return "node";
  if (ext == ".rb") return "ruby";
  return "";
}

bool Executor::IsAllowed(std::string_view interpreter) const {
  return std::find(opts_.allowedInterpreters.begin(), opts_.allowedInterpreters.end(),
                   interpreter) != opts_.allowedInterpreters.end();
}

pkg::skills::ScriptOutcome Executor::Run(const core::Context& ctx, const std::string& scriptPath,
                                         const std::vector<std::string>& args) const {
  const std::string interpreter = InferInterpreter(scriptPath);
  if (interpreter.empty()) {
    return {"", core::Error(fmt::format("unsupported script extension: {}", Extension(scriptPath)),
                            core::ErrorKind::InvalidArgument)};
  }
  if (!IsAllowed(interpreter)) {
    return {"", core::Error(fmt::format("interpreter not allowed: {} (allowed: {})", interpreter,
                                        core::FormatList(opts_.allowedInterpreters)),
                            core::ErrorKind::PermissionDenied)};
  }

  core::SubprocessOptions so;
  so.argv.push_back(interpreter);
  so.argv.push_back(scriptPath);
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (std::string_view name : kPassedVariables) {
    std::string value = opts_.env ? opts_.env(name) : std::string();
    if (!value.empty()) env.push_back(fmt::format("{}={}", name, value));
  }
  so.env = std::move(env);
  so.stdin_mode = core::StdinMode::Null;
  so.stdout_mode = core::OutputMode::Capture;
  so.stderr_mode = core::OutputMode::Capture;
  so.capture_limit = opts_.outputLimit;
  so.group = core::ProcessGroup::NewGroup;
  so.kill_grace = std::chrono::seconds(0);
  so.kill_group_on_exit = true;
  so.wait_delay = std::chrono::milliseconds(500);

  auto [runCtx, cancel] = core::WithTimeout(ctx, opts_.timeout);
  auto res = core::Run(runCtx, std::move(so));
  cancel();
  if (!res) return {"", core::Error::Wrap("script failed", res.error())};
  std::string output = std::move(res->stdout_text);
  output += res->stderr_text;
  if (res->TimedOut()) {
    return {std::move(output),
            core::Error(fmt::format("script timeout exceeded ({})", core::FormatDuration(opts_.timeout)),
                        core::ErrorKind::DeadlineExceeded)};
  }
  if (res->ContextEnded()) {
    return {std::move(output), core::Error::Wrap("script failed", *res->status.context_error)};
  }
  if (auto st = res->status.Err(); !st) {
    return {std::move(output), core::Error::Wrap("script failed", st.error())};
  }
  return {std::move(output), std::nullopt};
}

}  // namespace shell::skills
