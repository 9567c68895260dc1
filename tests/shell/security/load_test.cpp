/*
 * Checks how a security policy is loaded from a directory with up to three YAML files: user
 * groups, agent groups and permissions. Each test writes the files it needs into a private
 * temporary directory, calls Load and compares the resulting SecurityPolicy or the exact error
 * text. Missing files, empty files and null values count as empty, whereas files that are
 * malformed or cannot be read stop the load with an error naming the path. One test carries the
 * loaded policy on into ResolveACL to show that both parts agree.
 */
#include "shell/security/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using pkg::security::SecurityPolicy;
using shell::security::Load;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secpolicy-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so tmpl holds the real
    // directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "security";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Deleting entries needs write and search rights on their directory, so these are restored
    // first. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }

  fs::path root_;
  fs::path dir_;
};

// Holds an ordinary group, a wildcard member, an empty group and an unknown top-level key, which
// must be ignored rather than rejected.
const char* kUserGroups = R"(
groups:
  admins:
    members: ["@alice:example.org", "@bob:example.org"]
  everyone:
    members: ["*"]
  nobody:
    members: []
ignored_key: 1
)";

const char* kAgentGroups = R"(
groups:
  assistants:
    agents: [helper, writer]
)";

// The second policy names a user directly where a group is expected, and gives an unquoted number
// as user_group, which has to load as the text "12345".
const char* kPermissions = R"(
policies:
  - agent_group: assistants
    permissions:
      - user_group: admins
        actions: ["*"]
      - user_group: everyone
        actions: [ask, "command:help"]
  - agent_group: solo
    permissions:
      - user_group: "@carol:example.org"
        actions: ["tool:memory_*"]
      - user_group: 12345
        actions: [ask]
)";

TEST_F(LoadTest, MissingDirectoryIsAnEmptyPolicy) {
  auto p = Load(root_ / "absent");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, SecurityPolicy{});
}

TEST_F(LoadTest, MissingFilesContributeNothing) {
  auto empty = Load(dir_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, SecurityPolicy{});

  write("permissions.yaml", kPermissions);
  auto p = Load(dir_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->UserGroups.empty());
  EXPECT_TRUE(p->AgentGroups.empty());
  // Both policies load although the groups they name are defined nowhere; Load does not check such
  // references.
  EXPECT_EQ(p->Policies.size(), 2u);
}

TEST_F(LoadTest, ReadsAllThreeFiles) {
  write("user-groups.yaml", kUserGroups);
  write("agent-groups.yaml", kAgentGroups);
  write("permissions.yaml", kPermissions);
  auto p = Load(dir_);
  ASSERT_TRUE(p) << p.error().Message();

  // Group files are mappings: their order carries no meaning.
  std::map<std::string, std::vector<std::string>> users;
  for (const auto& g : p->UserGroups) users[g.Name] = g.Members;
  EXPECT_EQ(users, (std::map<std::string, std::vector<std::string>>{
                       {"admins", {"@alice:example.org", "@bob:example.org"}},
                       {"everyone", {"*"}},
                       {"nobody", {}}}));
  ASSERT_EQ(p->AgentGroups.size(), 1u);
  EXPECT_EQ(p->AgentGroups[0],
            (pkg::security::AgentGroup{"assistants", {"helper", "writer"}}));

  const std::vector<pkg::security::AgentPolicy> wantPolicies = {
      {"assistants", {{"admins", {"*"}}, {"everyone", {"ask", "command:help"}}}},
      {"solo", {{"@carol:example.org", {"tool:memory_*"}}, {"12345", {"ask"}}}},
  };
  // Policies, unlike groups, are compared as a list, so their order in the file must be kept.
  EXPECT_EQ(p->Policies, wantPolicies);

  // End to end with resolution: alice may do everything for helper, others only ask.
  auto acl = pkg::security::ResolveACL("helper", *p);
  EXPECT_TRUE(acl.CanDo("@alice:example.org", "tool:ssh"));
  EXPECT_TRUE(acl.CanDo("@zed:example.org", "ask"));
  EXPECT_FALSE(acl.CanDo("@zed:example.org", "command:restart"));
}

TEST_F(LoadTest, EmptyAndNullValuesAreEmpty) {
  write("user-groups.yaml", "");
  write("agent-groups.yaml", "groups:\n");
  write("permissions.yaml", "policies:\n  - agent_group: solo\n    permissions:\n");
  auto p = Load(dir_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->UserGroups.empty());
  EXPECT_TRUE(p->AgentGroups.empty());
  // A null permissions value empties the policy's list but does not drop the policy itself.
  EXPECT_EQ(p->Policies, (std::vector<pkg::security::AgentPolicy>{{"solo", {}}}));
}

TEST_F(LoadTest, ParseErrorsNameTheFile) {
  struct Case {
    const char* file;
    const char* text;
  };
  // Apart from one syntax error and one duplicate key, these are well-formed YAML of the wrong
  // shape, such as a scalar or mapping where a list belongs. None may be coerced: "actions: ask"
  // is not read as a one-element list.
  const Case cases[] = {
      {"user-groups.yaml", "groups: [admins]\n"},
      {"user-groups.yaml", "groups:\n  admins:\n    members: \"@alice:x\"\n"},
      {"user-groups.yaml", "groups:\n  admins:\n    members: [[a]]\n"},
      {"user-groups.yaml", "groups:\n  admins:\n    members: [a]\n  admins:\n    members: [b]\n"},
      {"user-groups.yaml", "- just\n- a list\n"},
      {"user-groups.yaml", "groups: {admins: [\n"},
      {"agent-groups.yaml", "groups:\n  bots:\n    agents: {a: b}\n"},
      {"permissions.yaml", "policies:\n  agent_group: x\n"},
      {"permissions.yaml", "policies:\n  - agent_group: [x]\n"},
      {"permissions.yaml", "policies:\n  - agent_group: x\n    permissions: {user_group: y}\n"},
      {"permissions.yaml",
       "policies:\n  - agent_group: x\n    permissions:\n      - user_group: y\n        actions: ask\n"},
  };
  for (const Case& c : cases) {
    // The directory is rebuilt for each case, since a bad user-groups.yaml left behind would be
    // reported in place of the file under test.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write(c.file, c.text);
    auto p = Load(dir_);
    ASSERT_FALSE(p) << c.file << ":\n" << c.text;
    const std::string prefix = "security: parsing " + path(c.file) + ": ";
    EXPECT_EQ(p.error().Message().rfind(prefix, 0), 0u) << p.error().Message();
    // The message must go on after the prefix, so the parser's own explanation is not lost.
    EXPECT_GT(p.error().Message().size(), prefix.size());
    ASSERT_NE(p.error().Cause(), nullptr);
  }
}

// Two files are bad here, and the error must name agent-groups.yaml, which shows that it is
// handled before permissions.yaml.
TEST_F(LoadTest, StopsAtTheFirstFailingFileInOrder) {
  write("user-groups.yaml", kUserGroups);
  write("agent-groups.yaml", "groups: [x]\n");
  write("permissions.yaml", "policies: {x: y}\n");
  auto p = Load(dir_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message().rfind("security: parsing " + path("agent-groups.yaml") + ": ", 0),
            0u)
      << p.error().Message();
}

TEST_F(LoadTest, UnreadableFileIsAReadingError) {
  // A directory where a file is expected exists but cannot be read as one.
  fs::create_directory(dir_ / "user-groups.yaml");
  auto p = Load(dir_);
  ASSERT_FALSE(p);
  // Opening a directory for reading succeeds on POSIX and only the read fails, hence "read" in the
  // inner message where the permission test below expects "open".
  EXPECT_EQ(p.error().Message(), "security: reading " + path("user-groups.yaml") + ": read " +
                                     path("user-groups.yaml") + ": is a directory");
}

TEST_F(LoadTest, FileWithoutReadPermissionIsAReadingError) {
  // Permission bits do not stop root from opening the file, so the load would succeed and the test
  // would fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("permissions.yaml", kPermissions);
  fs::permissions(dir_ / "permissions.yaml", fs::perms::none);
  auto p = Load(dir_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "security: reading " + path("permissions.yaml") + ": open " +
                                     path("permissions.yaml") + ": permission denied");
}

}  // namespace
