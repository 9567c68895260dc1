/*
 * Answers access questions by scanning a role list that is fixed at construction. CanDo tests user
 * and action against the same role, so being named in one role gives no right to the actions of
 * another. RoleFor and AllowedUsers read through Roles(), which gives an empty list when no vector
 * was ever set.
 */
#include "pkg/acl/acl.h"

#include <algorithm>
#include <unordered_set>

namespace pkg::acl {

ACL::ACL(std::vector<Role> roles)
    : roles_(std::make_shared<const std::vector<Role>>(std::move(roles))) {}

const std::vector<Role>& ACL::Roles() const {
  static const std::vector<Role> kNone;
  return roles_ ? *roles_ : kNone;
}

bool ACL::CanDo(std::string_view userID, std::string_view action) const {
  // Empty() also covers the null pointer, so this return has to stay ahead of the dereference of
  // roles_.
  if (Empty()) return true;
  // A user's rights are the union of every role that names them.
  return std::ranges::any_of(*roles_, [&](const Role& r) {
    return matchesUser(r.Users, userID) && matchesAction(r.Actions, action);
  });
}

std::string ACL::RoleFor(std::string_view userID) const {
  const auto& roles = Roles();
  for (const Role& r : roles) {
    if (std::ranges::find(r.Users, userID) != r.Users.end()) return r.Name;
  }
  // A separate second pass, so that an exact name in a later role beats "*" in an earlier one.
  for (const Role& r : roles) {
    if (std::ranges::find(r.Users, "*") != r.Users.end()) return r.Name;
  }
  return "";
}

std::vector<std::string> ACL::AllowedUsers() const {
  std::vector<std::string> out;
  // The views point into the role strings, which stay put while out grows.
  std::unordered_set<std::string_view> seen;
  for (const Role& r : Roles()) {
    for (const std::string& u : r.Users) {
      if (u == "*" || !seen.insert(u).second) continue;
      out.push_back(u);
    }
  }
  return out;
}

bool matchesUser(const std::vector<std::string>& users, std::string_view userID) {
  return std::ranges::any_of(users,
                             [&](const std::string& u) { return u == "*" || u == userID; });
}

bool matchesAction(const std::vector<std::string>& actions, std::string_view action) {
  return std::ranges::any_of(actions, [&](const std::string& p) {
    if (p == "*" || p == action) return true;
    // Only a trailing "*" after at least one character is a prefix wildcard.
    return p.size() > 1 && p.back() == '*' &&
           action.starts_with(std::string_view(p).substr(0, p.size() - 1));
  });
}

}  // namespace pkg::acl
