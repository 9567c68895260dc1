// Wire names of tools for the model APIs and the way back.
#include <gtest/gtest.h>

#include <set>

#include "pkg/llm/tool_names.h"

namespace {

using pkg::llm::IsWireSafeToolName;
using pkg::llm::ToolNameMap;
using pkg::llm::ToolSpec;

std::vector<ToolSpec> specs(std::vector<std::string> names) {
  std::vector<ToolSpec> out;
  for (auto& n : names) out.push_back({n, "", ""});
  return out;
}

TEST(ToolNamesTest, SafeNames) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {{"current_time", true}, {"get-sum", true}, {"A9", true},
               {"fs.read", false},     {"", false},       {std::string(64, 'a'), true},
               {std::string(65, 'a'), false}, {"a b", false}, {"ñ", false}};
  for (const auto& c : cases) EXPECT_EQ(IsWireSafeToolName(c.name), c.safe) << c.name;
}

TEST(ToolNamesTest, WireNamesAreAcceptedUniqueAndMapBack) {
  const std::string longName = "mcp_" + std::string(80, 'x') + ".tool";
  auto tools = specs({"fs.read", "fs_read", "fs.list", "current_time", longName, "a/b", "a.b",
                      "git.commit"});
  auto m = ToolNameMap::For(tools);
  std::set<std::string> seen;
  for (const auto& t : tools) {
    std::string wire = m.Wire(t.Name);
    EXPECT_TRUE(IsWireSafeToolName(wire)) << wire;
    EXPECT_TRUE(seen.insert(wire).second) << "duplicate " << wire;
    EXPECT_EQ(m.Real(wire), t.Name);
  }
  // Accepted names stay; a free readable form is used as it is.
  EXPECT_EQ(m.Wire("current_time"), "current_time");
  EXPECT_EQ(m.Wire("fs_read"), "fs_read");
  EXPECT_EQ(m.Wire("fs.list"), "fs_list");
  EXPECT_EQ(m.Wire("git.commit"), "git_commit");
  EXPECT_NE(m.Wire("fs.read"), "fs_read");  // taken by the real fs_read
  EXPECT_EQ(m.Wire(longName).size(), pkg::llm::kMaxWireToolNameLen);
  // Names the model made up pass unchanged.
  EXPECT_EQ(m.Real("nonexistent.tool"), "nonexistent.tool");
}

TEST(ToolNamesTest, SameToolSetSameNames) {
  auto a = ToolNameMap::For(specs({"fs.read", "fs_read", "x.y"}));
  auto b = ToolNameMap::For(specs({"fs.read", "fs_read", "x.y"}));
  for (auto n : {"fs.read", "fs_read", "x.y"}) EXPECT_EQ(a.Wire(n), b.Wire(n));
  // A call in the history to a tool no longer offered still goes out in an accepted form.
  EXPECT_EQ(a.Wire("old.tool"), "old_tool");
  EXPECT_TRUE(IsWireSafeToolName(a.Wire(std::string(100, '.'))));
}

}  // namespace
