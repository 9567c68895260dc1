#include "shell/security/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/yaml.h"

namespace shell::security {
namespace {

namespace ps = pkg::security;

// errno text in the lower-case style of the rest of our error chains.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The whole file, nullopt when it does not exist, or an error naming the failed step.
core::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Reads one policy file with decode; a missing file leaves the policy as it is.
template <class DecodeFn>
core::Status loadFile(const std::filesystem::path& dir, const char* name, DecodeFn decode) {
  std::string path = (dir / name).string();
  auto text = readIfExists(path);
  if (!text) return core::Wrap(fmt::format("security: reading {}", path), text.error());
  if (!*text) return core::Ok();
  auto doc = core::yaml::Parse(**text);
  if (!doc) return core::Wrap(fmt::format("security: parsing {}", path), doc.error());
  core::yaml::Decoder d;
  core::yaml::Map root(d, *doc, "");
  decode(root);
  if (auto st = d.Finish(); !st) {
    return core::Wrap(fmt::format("security: parsing {}", path), st.error());
  }
  return core::Ok();
}

}  // namespace

core::Result<ps::SecurityPolicy> Load(const std::filesystem::path& dir) {
  ps::SecurityPolicy policy;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return policy;

  auto userGroups = loadFile(dir, "user-groups.yaml", [&](const core::yaml::Map& root) {
    root.Entries("groups", [&](const std::string& name, const core::yaml::Map& g) {
      ps::UserGroup group{name, {}};
      g.TextList("members", group.Members);
      policy.UserGroups.push_back(std::move(group));
    });
  });
  if (!userGroups) return std::unexpected(userGroups.error());

  auto agentGroups = loadFile(dir, "agent-groups.yaml", [&](const core::yaml::Map& root) {
    root.Entries("groups", [&](const std::string& name, const core::yaml::Map& g) {
      ps::AgentGroup group{name, {}};
      g.TextList("agents", group.Agents);
      policy.AgentGroups.push_back(std::move(group));
    });
  });
  if (!agentGroups) return std::unexpected(agentGroups.error());

  auto permissions = loadFile(dir, "permissions.yaml", [&](const core::yaml::Map& root) {
    root.Records("policies", [&](const core::yaml::Map& p) {
      ps::AgentPolicy pol;
      p.Text("agent_group", pol.AgentGroup);
      p.Records("permissions", [&](const core::yaml::Map& perm) {
        ps::Permission permission;
        perm.Text("user_group", permission.UserGroup);
        perm.TextList("actions", permission.Actions);
        pol.Permissions.push_back(std::move(permission));
      });
      policy.Policies.push_back(std::move(pol));
    });
  });
  if (!permissions) return std::unexpected(permissions.error());

  return policy;
}

}  // namespace shell::security
