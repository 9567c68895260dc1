#include "tools/ssh/command_check.h"

#include <fmt/format.h>

#include "core/format.h"

namespace tools::ssh {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

core::Error refused(std::string message) {
  return core::Error(std::move(message), core::ErrorKind::PermissionDenied);
}

}  // namespace

core::Status validateTarget(const std::string& target, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return core::Ok();
  for (const auto& a : allowed) {
    if (a == target) return core::Ok();
  }
  return core::Fail(refused(fmt::format("ssh target {} not in allowed list", core::Quote(target))));
}

core::Status validateAllowedCommand(const std::string& command,
                                    const std::vector<std::string>& allowedPrefixes) {
  if (allowedPrefixes.empty()) return core::Ok();
  const std::string cmd = lower(command);
  for (const auto& p : allowedPrefixes) {
    if (cmd.starts_with(lower(p))) return core::Ok();
  }
  return core::Fail(refused("ssh command not in allowed commands list"));
}

core::Status validateForbiddenCommand(const std::string& command,
                                      const std::vector<std::string>& forbidden) {
  const std::string cmd = lower(command);
  for (const auto& f : forbidden) {
    if (cmd.find(lower(f)) != std::string::npos) {
      return core::Fail(
          refused(fmt::format("ssh command contains forbidden pattern {}", core::Quote(f))));
    }
  }
  return core::Ok();
}

core::Status validateCommandSyntax(const std::string& command) {
  // Besides pipes, substitution, redirection and the list operators, each of these runs a
  // second command: process substitution "<(" (and ">(", shown as such rather than as ">"),
  // zsh's "=(" substitution for a login shell that is zsh, a line feed, a carriage return,
  // a NUL byte and a lone "&". "&&" is tested before "&", so any "&" still present is a lone
  // one.
  static const std::string kDisallowed[] = {"|",  "$(", "<(", ">(", "=(", "`",
                                            ">>", ">",  "&&", "||", ";",  "\n",
                                            "\r", std::string(1, '\0'), "&"};
  for (const auto& s : kDisallowed) {
    if (command.find(s) != std::string::npos) {
      return core::Fail(
          refused(fmt::format("ssh command contains disallowed shell syntax {}", core::Quote(s))));
    }
  }
  return core::Ok();
}

core::Status checkCommand(const config::SSHToolCfg& cfg, const std::string& target,
                          const std::string& command) {
  if (auto st = validateTarget(target, cfg.allowed_targets); !st) return st;
  if (auto st = validateAllowedCommand(command, cfg.allowed_commands); !st) return st;
  if (auto st = validateForbiddenCommand(command, cfg.forbidden_commands); !st) return st;
  return validateCommandSyntax(command);
}

}  // namespace tools::ssh
