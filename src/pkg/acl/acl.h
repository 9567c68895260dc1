// One agent's resolved access list. An empty list allows everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::acl {

struct Role {
  std::string Name;                  // the user-group reference it came from
  std::vector<std::string> Users;    // user ids; "*" stands for every user
  std::vector<std::string> Actions;  // action patterns

  bool operator==(const Role&) const = default;
};

// An immutable value: copies share the role list, so no lock is needed.
class ACL {
 public:
  ACL() = default;
  explicit ACL(std::vector<Role> roles);

  bool Empty() const { return !roles_ || roles_->empty(); }
  // True when the list is empty or any role naming the user (or "*") grants the action.
  bool CanDo(std::string_view userID, std::string_view action) const;
  // The first role naming the user exactly, else the first role with "*", else "".
  std::string RoleFor(std::string_view userID) const;
  // Every user id named in any role, first appearance first, no duplicates, no "*".
  std::vector<std::string> AllowedUsers() const;
  const std::vector<Role>& Roles() const;

 private:
  std::shared_ptr<const std::vector<Role>> roles_;
};

// users holds userID exactly or holds "*".
bool matchesUser(const std::vector<std::string>& users, std::string_view userID);
// A pattern matches when it is "*", equals action, or is longer than one character, ends in
// "*" and action starts with the rest ("tool:*", "tool:memory_*").
bool matchesAction(const std::vector<std::string>& actions, std::string_view action);

}  // namespace pkg::acl
