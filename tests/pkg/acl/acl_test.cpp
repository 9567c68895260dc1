/*
 * Exercises action patterns, user lists and the role queries built on them. Two tests call the
 * matching functions directly with literal lists; the others build a small ACL from brace lists of
 * role name, users and actions, then query it. The tests share no state, so they can run in any
 * order.
 */
#include "pkg/acl/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pkg::acl::ACL;
using pkg::acl::Role;

// A trailing star turns the text before it into a prefix: "tool:memory_*" accepts
// "tool:memory_save" but not "tool:http_get". The rest may be empty, so "tool:*" accepts "tool:",
// while "tool" fails for lack of the colon.
TEST(MatchesAction, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    const char* action;
    bool want;
  };
  const Case cases[] = {
      {{"*"}, "command:help", true},
      {{"*"}, "", true},
      {{"ask"}, "ask", true},
      {{"ask"}, "asked", false},
      {{"ask"}, "Ask", false},
      {{"tool:*"}, "tool:http_get", true},
      {{"tool:*"}, "tool:", true},
      {{"tool:*"}, "tool", false},
      {{"tool:memory_*"}, "tool:memory_save", true},
      {{"tool:memory_*"}, "tool:http_get", false},
      {{"t"}, "tool:x", false},        // one character is never a prefix
      {{"t*"}, "tool:x", true},
      {{"tool:*_get"}, "tool:http_get", false},  // inner '*' is an ordinary character
      {{"tool:*_get"}, "tool:*_get", true},
      {{"command:help", "ask"}, "ask", true},
      {{}, "ask", false},
  };
  for (const Case& c : cases) {
    // The failure message prints just the first pattern, and the empty check keeps patterns[0]
    // from reading past an empty vector.
    EXPECT_EQ(pkg::acl::matchesAction(c.patterns, c.action), c.want)
        << "action " << c.action << " pattern " << (c.patterns.empty() ? "" : c.patterns[0]);
  }
}

// User entries match whole and case-sensitively. Unlike action patterns, "@a*" is not a prefix
// here.
TEST(MatchesUser, ExactOrStar) {
  EXPECT_TRUE(pkg::acl::matchesUser({"@a:x", "@b:x"}, "@b:x"));
  EXPECT_TRUE(pkg::acl::matchesUser({"*"}, "@anyone:x"));
  EXPECT_FALSE(pkg::acl::matchesUser({"@a:x"}, "@A:x"));
  EXPECT_FALSE(pkg::acl::matchesUser({"@a:x"}, "@a:x "));
  EXPECT_FALSE(pkg::acl::matchesUser({"@a*"}, "@ab:x"));
  EXPECT_FALSE(pkg::acl::matchesUser({}, "@a:x"));
}

TEST(ACL, EmptyAllowsEverything) {
  // A default ACL and one built from an empty role list must behave alike: no roles means no
  // restriction.
  for (const ACL& a : {ACL(), ACL(std::vector<Role>{})}) {
    EXPECT_TRUE(a.Empty());
    EXPECT_TRUE(a.CanDo("@anyone:x", "command:restart"));
    EXPECT_TRUE(a.CanDo("", "tool:ssh"));
    EXPECT_EQ(a.RoleFor("@anyone:x"), "");
    EXPECT_TRUE(a.AllowedUsers().empty());
  }
}

TEST(ACL, CanDoIsTheUnionOfTheUsersRoles) {
  // Membership comes from the second field, even where a role is named like a user. "@ops:x" gets
  // "ask" from the star role, memory tools from the third role and "tool:http_get" from the
  // fourth.
  ACL a({
      {"everyone", {"*"}, {"ask"}},
      {"admins", {"@root:x"}, {"command:*"}},
      {"@ops:x", {"@ops:x"}, {"tool:memory_*"}},
      {"ops-too", {"@ops:x", "@root:x"}, {"tool:http_get"}},
  });
  struct Case {
    const char* user;
    const char* action;
    bool want;
  };
  const Case cases[] = {
      {"@guest:x", "ask", true},
      {"@guest:x", "command:help", false},
      {"@root:x", "ask", true},
      {"@root:x", "command:restart", true},
      {"@root:x", "tool:http_get", true},
      {"@root:x", "tool:memory_save", false},
      {"@ops:x", "tool:memory_save", true},
      {"@ops:x", "tool:http_get", true},
      {"@ops:x", "tool:ssh_exec", false},
      {"@ops:x", "command:help", false},
  };
  EXPECT_FALSE(a.Empty());
  for (const Case& c : cases) {
    EXPECT_EQ(a.CanDo(c.user, c.action), c.want) << c.user << " " << c.action;
  }
}

TEST(ACL, RoleForPrefersExactMembershipOverStar) {
  // The star role comes first, yet "@alice:x" resolves to "admins", the earlier of her two exact
  // roles. "@carol:x" has no exact role and falls back to "everyone", the first star role.
  ACL a({
      {"everyone", {"*"}, {"ask"}},
      {"friends", {"@bob:x"}, {"ask"}},
      {"admins", {"@alice:x"}, {"*"}},
      {"alsoadmins", {"@alice:x"}, {"*"}},
      {"late-star", {"*"}, {"ask"}},
  });
  EXPECT_EQ(a.RoleFor("@alice:x"), "admins");
  EXPECT_EQ(a.RoleFor("@bob:x"), "friends");
  EXPECT_EQ(a.RoleFor("@carol:x"), "everyone");

  // With one role present the ACL is no longer empty, so an unlisted user is denied and gets an
  // empty role name.
  ACL noStar({{"admins", {"@alice:x"}, {"*"}}});
  EXPECT_EQ(noStar.RoleFor("@carol:x"), "");
  EXPECT_FALSE(noStar.CanDo("@carol:x", "ask"));
}

TEST(ACL, AllowedUsersInFirstAppearanceOrderWithoutStarOrDuplicates) {
  ACL a({
      {"g1", {"@b:x", "*", "@a:x"}, {"ask"}},
      {"g2", {"@a:x", "@c:x", "@b:x"}, {"ask"}},
      {"g3", {"*"}, {"ask"}},
  });
  EXPECT_EQ(a.AllowedUsers(), (std::vector<std::string>{"@b:x", "@a:x", "@c:x"}));
}

TEST(ACL, CopiesShareTheSameRoles) {
  ACL a({{"admins", {"@alice:x"}, {"ask"}}});
  ACL b = a;
  // Comparing addresses proves sharing; equal values alone would also pass for separate copies.
  EXPECT_EQ(&a.Roles(), &b.Roles());
  EXPECT_EQ(b.Roles(), a.Roles());
}

}  // namespace
