// The central security policy: who may do what with which agents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/acl/acl.h"

namespace pkg::security {

struct UserGroup {
  std::string Name;
  std::vector<std::string> Members;  // full Matrix user ids, or "*"

  bool operator==(const UserGroup&) const = default;
};

struct AgentGroup {
  std::string Name;
  std::vector<std::string> Agents;  // agent ids, or "*"

  bool operator==(const AgentGroup&) const = default;
};

struct Permission {
  std::string UserGroup;             // a user-group name, or directly a user id
  std::vector<std::string> Actions;  // action patterns

  bool operator==(const Permission&) const = default;
};

struct AgentPolicy {
  std::string AgentGroup;  // an agent-group name, or directly an agent id
  std::vector<Permission> Permissions;

  bool operator==(const AgentPolicy&) const = default;
};

struct SecurityPolicy {
  std::vector<UserGroup> UserGroups;
  std::vector<AgentGroup> AgentGroups;
  std::vector<AgentPolicy> Policies;  // in file order; their order becomes the role order

  bool operator==(const SecurityPolicy&) const = default;
};

// The access list of one agent: one role per permission of every policy that applies to it,
// in policy and permission order. No applying policy gives an empty (allow-all) list.
acl::ACL ResolveACL(std::string_view agentID, const SecurityPolicy& policy);

// The agent groups of the policies without any permission, in file order. Such a policy
// grants nothing, so an agent it alone applies to stays open to everyone: worth a warning.
std::vector<std::string> PoliciesWithoutPermissions(const SecurityPolicy& policy);

}  // namespace pkg::security
