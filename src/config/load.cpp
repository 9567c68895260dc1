#include "config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "config/parse.h"

namespace config {

namespace {

core::ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return core::ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return core::ErrorKind::PermissionDenied;
    default:
      return core::ErrorKind::Unknown;
  }
}

// "open <path>: no such file or directory", in the lower-case style of system errors elsewhere
// in our messages.
core::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] >= 'a')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(text);
  return core::Error(std::move(msg), kindOf(err));
}

core::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Go's path cleaning (filepath.Clean) for '/'-separated paths.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string wrapText(std::string_view what, const std::string& path) {
  std::string s(what);
  s.append(" ").append(path);
  return s;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return clean(dir);
}

core::Status Validate(const AgentConfig& cfg) {
  if (cfg.agent.id.empty()) return core::Fail("agent.id is required", core::ErrorKind::InvalidArgument);
  if (cfg.matrix.homeserver.empty()) {
    return core::Fail("matrix.homeserver is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.matrix.user_id.empty()) {
    return core::Fail("matrix.user_id is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.agent.IsRobot()) return core::Ok();  // robots need no model
  if (cfg.llm.primary.provider.empty()) {
    return core::Fail("llm.primary.provider is required", core::ErrorKind::InvalidArgument);
  }
  return core::Ok();
}

core::Status Validate(const SpecialConfig& cfg) {
  if (cfg.special.id.empty()) {
    return core::Fail("special.id is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.special.type.empty()) {
    return core::Fail("special.type is required", core::ErrorKind::InvalidArgument);
  }
  if (cfg.llm.primary.provider.empty()) {
    return core::Fail("llm.primary.provider is required", core::ErrorKind::InvalidArgument);
  }
  return core::Ok();
}

core::Result<AgentConfig> Load(const std::string& path, const core::EnvLookup& lookup) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  auto cfg = ParseAgentConfig(core::ExpandEnv(*text, lookup));
  if (!cfg) return core::Wrap(wrapText("parse config", path), std::move(cfg.error()));
  if (auto st = Validate(*cfg); !st) {
    return core::Wrap(wrapText("invalid config", path), std::move(st.error()));
  }
  cfg->ConfigDir = DirOf(path);
  return cfg;
}

core::Result<AgentConfig> LoadMeta(const std::string& path) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read config", path), std::move(text.error()));
  auto cfg = ParseAgentConfig(*text);
  if (!cfg) return core::Wrap(wrapText("parse config", path), std::move(cfg.error()));
  if (cfg->agent.id.empty()) return core::Fail("agent.id is required", core::ErrorKind::InvalidArgument);
  return cfg;
}

core::Result<SpecialConfig> LoadSpecial(const std::string& path, const core::EnvLookup& lookup) {
  auto text = readFile(path);
  if (!text) return core::Wrap(wrapText("read special config", path), std::move(text.error()));
  auto cfg = ParseSpecialConfig(core::ExpandEnv(*text, lookup));
  if (!cfg) return core::Wrap(wrapText("parse special config", path), std::move(cfg.error()));
  if (auto st = Validate(*cfg); !st) {
    return core::Wrap(wrapText("invalid special config", path), std::move(st.error()));
  }
  return cfg;
}

}  // namespace config
