/*
 * Flattens the security policy into the role list of one agent. ResolveACL indexes the user groups
 * by name, walks the policies in order, keeps those agentPolicyApplies accepts and turns their
 * permissions into roles whose group names are replaced by the members. Both public functions
 * compute from their argument alone and keep no state.
 */
#include "pkg/security/policy.h"

#include <algorithm>
#include <unordered_map>

namespace pkg::security {
namespace {

bool agentPolicyApplies(const AgentPolicy& pol, std::string_view agentID,
                        const std::vector<AgentGroup>& groups) {
  // An existing group decides alone: if a group is named like the agent but does not list it, the
  // policy does not apply. The id comparison serves only names that match no group.
  auto group = std::ranges::find(groups, pol.AgentGroup, &AgentGroup::Name);
  if (group == groups.end()) return pol.AgentGroup == agentID;
  return std::ranges::any_of(group->Agents,
                             [&](const std::string& a) { return a == "*" || a == agentID; });
}

}  // namespace

acl::ACL ResolveACL(std::string_view agentID, const SecurityPolicy& policy) {
  // First group of a name wins, like the agent-group lookup.
  std::unordered_map<std::string_view, const std::vector<std::string>*> members;
  // Keys and values point into policy, so the map must not outlive it.
  for (const UserGroup& g : policy.UserGroups) members.emplace(g.Name, &g.Members);

  std::vector<acl::Role> roles;
  for (const AgentPolicy& pol : policy.Policies) {
    if (!agentPolicyApplies(pol, agentID, policy.AgentGroups)) continue;
    for (const Permission& perm : pol.Permissions) {
      auto it = members.find(perm.UserGroup);
      // A name that is no group stands for that single user id.
      std::vector<std::string> users =
          it != members.end() ? *it->second : std::vector<std::string>{perm.UserGroup};
      roles.push_back(acl::Role{perm.UserGroup, std::move(users), perm.Actions});
    }
  }
  if (roles.empty()) return acl::ACL();
  return acl::ACL(std::move(roles));
}

std::vector<std::string> PoliciesWithoutPermissions(const SecurityPolicy& policy) {
  std::vector<std::string> out;
  for (const AgentPolicy& pol : policy.Policies) {
    if (pol.Permissions.empty()) out.push_back(pol.AgentGroup);
  }
  return out;
}

}  // namespace pkg::security
