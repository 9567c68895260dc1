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

#include "core/small_file.h"
#include "core/yaml.h"

namespace shell::security {
namespace {

namespace ps = pkg::security;

// The whole file (of limited size), nullopt when it does not exist, or an error naming the
// failed step.
core::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto text = core::ReadSmallFile(path);
  if (!text) {
    if (text.error().Is(core::ErrorKind::NotFound)) return std::optional<std::string>();
    return core::Fail(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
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
