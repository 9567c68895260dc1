#include "pkg/security/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pkg::acl::Role;
using namespace pkg::security;

SecurityPolicy samplePolicy() {
  SecurityPolicy p;
  p.UserGroups = {
      {"admins", {"@alice:x"}},
      {"everyone", {"*"}},
      {"nobody", {}},
  };
  p.AgentGroups = {
      {"assistants", {"helper", "writer"}},
      {"all", {"*"}},
      {"empty", {}},
      // A group named like an agent id shadows the id.
      {"lonely", {"other"}},
  };
  p.Policies = {
      {"assistants", {{"admins", {"*"}}, {"everyone", {"ask"}}}},
      {"all", {{"@ops:x", {"command:status"}}}},
      {"empty", {{"admins", {"command:never"}}}},
      {"solo", {{"nobody", {"ask"}}}},
      {"lonely", {{"admins", {"command:lonely"}}}},
  };
  return p;
}

TEST(ResolveACL, RolesOfEveryApplyingPolicyInOrder) {
  struct Case {
    const char* agent;
    std::vector<Role> want;
  };
  const std::vector<Case> cases = {
      {"helper",
       {{"admins", {"@alice:x"}, {"*"}},
        {"everyone", {"*"}, {"ask"}},
        {"@ops:x", {"@ops:x"}, {"command:status"}}}},
      // Matched by "*" only.
      {"unknown", {{"@ops:x", {"@ops:x"}, {"command:status"}}}},
      // No group named "solo": the policy names the agent id directly. The user group
      // exists but is empty, so it stays an empty member list.
      {"solo", {{"@ops:x", {"@ops:x"}, {"command:status"}}, {"nobody", {}, {"ask"}}}},
      // "lonely" is a group, so the id "lonely" is not matched directly.
      {"lonely", {{"@ops:x", {"@ops:x"}, {"command:status"}}}},
      {"other",
       {{"@ops:x", {"@ops:x"}, {"command:status"}}, {"admins", {"@alice:x"}, {"command:lonely"}}}},
      // Comparisons are exact.
      {"Helper", {{"@ops:x", {"@ops:x"}, {"command:status"}}}},
  };
  SecurityPolicy p = samplePolicy();
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveACL(c.agent, p).Roles(), c.want) << c.agent;
  }
}

TEST(ResolveACL, NoApplyingPolicyGivesAnOpenList) {
  SecurityPolicy p;
  p.UserGroups = {{"admins", {"@alice:x"}}};
  p.AgentGroups = {{"assistants", {"helper"}}};
  p.Policies = {{"assistants", {{"admins", {"*"}}}}};

  pkg::acl::ACL other = ResolveACL("writer", p);
  EXPECT_TRUE(other.Empty());
  EXPECT_TRUE(other.CanDo("@mallory:x", "command:restart"));

  pkg::acl::ACL helper = ResolveACL("helper", p);
  EXPECT_FALSE(helper.CanDo("@mallory:x", "ask"));
  EXPECT_TRUE(helper.CanDo("@alice:x", "tool:ssh"));

  EXPECT_TRUE(ResolveACL("helper", SecurityPolicy{}).Empty());
}

TEST(ResolveACL, UnknownUserGroupGrantsExactlyThatUser) {
  SecurityPolicy p;
  p.Policies = {{"helper", {{"@bob:x", {"tool:memory_*"}}}}};
  pkg::acl::ACL a = ResolveACL("helper", p);
  EXPECT_TRUE(a.CanDo("@bob:x", "tool:memory_save"));
  EXPECT_FALSE(a.CanDo("@bob:x", "tool:http_get"));
  EXPECT_FALSE(a.CanDo("@bobby:x", "tool:memory_save"));
  EXPECT_EQ(a.RoleFor("@bob:x"), "@bob:x");
}

TEST(ResolveACL, FirstGroupOfADuplicatedNameWins) {
  SecurityPolicy p;
  p.UserGroups = {{"team", {"@a:x"}}, {"team", {"@b:x"}}};
  p.AgentGroups = {{"bots", {"helper"}}, {"bots", {"writer"}}};
  p.Policies = {{"bots", {{"team", {"ask"}}}}};
  EXPECT_EQ(ResolveACL("helper", p).Roles(), (std::vector<Role>{{"team", {"@a:x"}, {"ask"}}}));
  EXPECT_TRUE(ResolveACL("writer", p).Empty());
}

}  // namespace

namespace {

TEST(PoliciesWithoutPermissions, NamesEachOpenPolicyInFileOrder) {
  SecurityPolicy p;
  p.Policies = {
      {"assistants", {{"admins", {"*"}}}},
      {"writer", {}},
      {"all", {}},
      {"ops", {{"@ops:x", {}}}},  // a permission without actions still names who may do nothing
  };
  EXPECT_EQ(PoliciesWithoutPermissions(p), (std::vector<std::string>{"writer", "all"}));
  // The behaviour stays: such a policy alone leaves its agent open.
  EXPECT_TRUE(ResolveACL("writer", p).Empty());
  EXPECT_TRUE(PoliciesWithoutPermissions(samplePolicy()).empty());
}

}  // namespace
