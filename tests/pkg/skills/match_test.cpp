/*
 * Checks how skills are ranked against a query and filtered by category. Scores are read through
 * Match, whose results carry a Confidence and come back best first.
 */
#include <gtest/gtest.h>

#include "pkg/skills/skill.h"

namespace pkg::skills {
namespace {

TEST(ScoreSkill, Table) {
  struct Case {
    const char* query;
    SkillMeta skill;
    double want;
  };
  // A query equal to the name scores 1.0, ignoring case and repeated blanks; one found inside the
  // name scores 0.8. Description hits give 0.6 times the share of query words found: "kubernetes
  // rollout" finds one of two, so 0.3.
  const Case cases[] = {
      {"deploy", {"deploy", "Ship it", "ops"}, 1.0},
      {"Deploy  APP", {"deploy app", "", "ops"}, 1.0},
      {"deploy app", {"deploy-app", "Ship it", "ops"}, 0.8},
      {"app", {"Deploy-App", "", "ops"}, 0.8},
      {"kubernetes rollout", {"k8s", "Handles rollouts of services", "ops"}, 0.3},
      {"rollouts", {"k8s", "a rollout tool", "ops"}, 0.6},
      {"weather", {"deploy", "Ship it", "ops"}, 0.0},
      {"weather", {"deploy", "Ship the app", "ops"}, 0.6},  // "the" lies inside "weather"
      {"deploy", {"", "", ""}, 0.0},
  };
  for (const Case& c : cases) {
    // Zero scores are left out of the result, so an empty list stands for 0.0.
    auto m = Match(c.query, {c.skill});
    double got = m.empty() ? 0.0 : m[0].Confidence;
    EXPECT_DOUBLE_EQ(got, c.want) << c.query << " vs " << c.skill.Name;
  }
}

TEST(Match, OrdersByScoreAndDropsZeros) {
  std::vector<SkillMeta> skills = {
      {"notes", "Take deploy notes", "docs"},
      {"deploy", "Ship the app", "ops"},
      {"deploy-app", "", "ops"},
      {"weather", "Forecasts", "info"},
  };
  auto m = Match("deploy", skills);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Skill.Name, "deploy");
  EXPECT_EQ(m[1].Skill.Name, "deploy-app");
  EXPECT_EQ(m[2].Skill.Name, "notes");
  EXPECT_TRUE(Match("   ", skills).empty());
  EXPECT_TRUE(Match("", skills).empty());
}

TEST(FilterByCategory, Table) {
  std::vector<SkillMeta> skills = {{"a", "", "Ops"}, {"b", "", "docs"}, {"c", "", "info"}};
  // An empty category list means no filter, not an empty result.
  EXPECT_EQ(FilterByCategory(skills, {}).size(), 3u);
  auto f = FilterByCategory(skills, {"OPS", "Docs"});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Name, "a");
  EXPECT_EQ(f[1].Name, "b");
  EXPECT_TRUE(FilterByCategory(skills, {"none"}).empty());
}

}  // namespace
}  // namespace pkg::skills
