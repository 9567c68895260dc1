/*
 * Runs the four skill tools through a real registry, loader and script executor over a small tree
 * of skill files in a temporary directory. The fixture writes the tree, builds the loader and
 * executor on it and registers the tools; a test then sends JSON arguments by tool name and
 * compares the exact text the model would get. The error cases check that names and paths leading
 * out of a skill are refused. The last test uses no fixture, because it checks what gets
 * registered when the loader or the executor is absent.
 */
#include "tools/skilltools/skill_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/skills/executor.h"
#include "shell/skills/loader.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/log_capture.h"

namespace tools::skilltools {
namespace {

using namespace std::chrono_literals;
const core::Context bg = core::Context::Background();

class SkillTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is laid out as category, then skill directory, then SKILL.md with optional scripts,
    // references and assets. The category in the expected outputs comes from the directory name,
    // not from the front matter.
    tmp.Write("skills/ops/deploy/SKILL.md",
              "---\nname: deploy\ndescription: Deploy the application to production\n---\n# Deploy\nRun deploy.sh.");
    tmp.Write("skills/ops/deploy/scripts/deploy.sh", "echo \"deploying $1 to $2\"\n");
    tmp.Write("skills/ops/deploy/scripts/fail.sh", "echo half-done; exit 4\n");
    // A script whose interpreter the executor does not allow by default; the error cases depend on
    // it.
    tmp.Write("skills/ops/deploy/scripts/tool.py", "print(1)\n");
    tmp.Write("skills/ops/deploy/references/api.md", "API doc");
    tmp.Write("skills/ops/deploy/assets/a.png", "x");
    // Mentions "deploy" in its description but not in its name, which gives the search a weaker
    // second match.
    tmp.Write("skills/docs/notes/SKILL.md", "---\nname: notes\ndescription: Write release notes after each deploy\n---\nBody");
    tmp.Write("skills/docs/bare/SKILL.md", "no front matter at all\n");
    // Lies beside the skills directory, as a real target for the path and symlink cases.
    tmp.Write("secret.txt", "top secret");
    loader = std::make_shared<shell::skills::Loader>(tmp.Join("skills"));
    shell::skills::ExecutorOptions o;
    o.timeout = 30s;
    executor = std::make_shared<shell::skills::Executor>(o);
    config::AgentConfig cfg;
    Register(reg, cfg, loader, executor, core::Logger::Discard());
  }
  // Arguments are turned into text and go through Execute, so the registry's own parsing is part
  // of what is tested.
  Result call(const std::string& name, const nlohmann::json& args) {
    return reg.Execute(bg, name, args.dump());
  }

  // Members are destroyed in reverse order, so the directory outlives the registry, executor and
  // loader that work on it.
  testutil::TempDir tmp{"skill-tools"};
  std::shared_ptr<shell::skills::Loader> loader;
  std::shared_ptr<shell::skills::Executor> executor;
  Registry reg;
};

TEST_F(SkillTools, Definitions) {
  // All four tools are present because the fixture passes both a loader and an executor.
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"skill_load", "skill_read_resource",
                                                   "skill_run_script", "skill_search"}));
  auto run = reg.Get("skill_run_script");
  ASSERT_EQ(run->Def.Parameters.size(), 3u);
  EXPECT_EQ(run->Def.Parameters[2].Name, "args");
  EXPECT_EQ(run->Def.Parameters[2].Type, "array");
  EXPECT_FALSE(run->Def.Parameters[2].Required);
  EXPECT_EQ(reg.Get("skill_read_resource")->Def.Parameters[1].Description,
            "Path to the resource relative to the skill directory (e.g., 'scripts/deploy.sh', "
            "'references/api.md')");
}

TEST_F(SkillTools, Search) {
  // The better match comes first: "deploy" has the word in its name and scores 1.00, "notes" has
  // it in the description alone and scores 0.60. The "bare" skill has it in neither and is left
  // out.
  Result r = call("skill_search", {{"query", "deploy"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "Found 2 relevant skill(s):\n"
            "\n1. **deploy** (category: ops, confidence: 1.00)\n"
            "   Deploy the application to production\n"
            "\n2. **notes** (category: docs, confidence: 0.60)\n"
            "   Write release notes after each deploy\n");
  r = call("skill_search", {{"query", "kubernetes"}});
  EXPECT_EQ(r.Output, "No skills found matching the query.");

  // Only the configured categories are searched.
  Registry only;
  config::AgentConfig cfg;
  // Upper case on purpose: it must still match the directory "docs". The "deploy" skill in "ops"
  // then drops out, although it scores higher without the filter.
  cfg.skills.categories = {"DOCS"};
  Register(only, cfg, loader, executor, core::Logger::Discard());
  r = only.Execute(bg, "skill_search", R"({"query":"deploy"})");
  EXPECT_TRUE(r.Output.starts_with("Found 1 relevant skill(s):\n\n1. **notes**")) << r.Output;
}

TEST_F(SkillTools, SearchListsFiveOfMany) {
  for (int i = 0; i < 8; ++i) {
    tmp.Write("skills/many/backup-" + std::to_string(i) + "/SKILL.md",
              "---\nname: backup-" + std::to_string(i) + "\ndescription: d\n---\n");
  }
  Result r = call("skill_search", {{"query", "backup"}});
  ASSERT_FALSE(r.Failed());
  // The heading gives the full number of matches, 8, while the list stops after the fifth entry,
  // so the model can tell that more exist.
  EXPECT_TRUE(r.Output.starts_with("Found 8 relevant skill(s):\n")) << r.Output;
  EXPECT_NE(r.Output.find("\n5. **"), std::string::npos);
  EXPECT_EQ(r.Output.find("\n6. **"), std::string::npos);
}

TEST_F(SkillTools, Load) {
  // The front matter is taken off and its fields are shown in the heading, followed by the body.
  // Scripts and references are listed by file name; the file under assets is not mentioned.
  Result r = call("skill_load", {{"skill_name", "deploy"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output,
            "# Skill: deploy\n\n**Category**: ops\n\n**Description**: Deploy the application to "
            "production\n\n**Scripts available**: deploy.sh, fail.sh, tool.py\n"
            "**References available**: api.md\n\n---\n\n# Deploy\nRun deploy.sh.");
  // A skill without front matter is still found by its directory name, but its name, description
  // and body come out empty. With no scripts or references, those lines are omitted as well.
  r = call("skill_load", {{"skill_name", "bare"}});
  ASSERT_FALSE(r.Failed());
  EXPECT_EQ(r.Output, "# Skill: \n\n**Category**: docs\n\n**Description**: \n\n\n---\n\n");
}

TEST_F(SkillTools, RunScript) {
  // Each list element becomes one script argument. The second one holds a semicolon and must be
  // echoed as plain text; if the arguments were joined into a shell command line, what follows the
  // semicolon would run as a command.
  Result r = call("skill_run_script", {{"skill_name", "deploy"}, {"script_name", "deploy.sh"},
                                       {"args", {"web", "prod; rm -rf ~"}}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output, "deploying web to prod; rm -rf ~\n");
  // Elements that are not texts become empty texts; a non-list gives no arguments.
  r = call("skill_run_script", {{"skill_name", "deploy"}, {"script_name", "deploy.sh"}, {"args", {1, "x"}}});
  EXPECT_EQ(r.Output, "deploying  to x\n");
  r = call("skill_run_script", {{"skill_name", "deploy"}, {"script_name", "deploy.sh"}, {"args", "web"}});
  EXPECT_EQ(r.Output, "deploying  to \n");
  // A failing script still hands back what it printed, inside the error the model sees.
  r = call("skill_run_script", {{"skill_name", "deploy"}, {"script_name", "fail.sh"}});
  // The script prints "half-done" and then exits with 4, so the expected error joins the exit
  // status and the output printed before it.
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message(), "script execution failed: script failed: exit status 4\nhalf-done\n");
}

TEST_F(SkillTools, Errors) {
  // The link sits inside the scripts directory but points outside the skill, so checking the
  // script's name alone would let it pass.
  std::filesystem::create_symlink(tmp.Join("secret.txt"), tmp.Join("skills/ops/deploy/scripts/link.sh"));
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string want;
  };
  // Several of the refused paths lead to real files, so a missing file cannot explain the error:
  // from skills/ops/deploy, "../../../secret.txt" climbs three levels to the secret written by the
  // fixture, and "../SKILL.md" from scripts is the skill's own document. A skill_name of 3 is not
  // a text and is treated as missing. The "tool.py" script does exist, so it gets past the lookup
  // and fails later, at the interpreter check.
  const Case cases[] = {
      {"skill_search", nlohmann::json::object(), "query is required"},
      {"skill_load", {{"skill_name", 3}}, "skill_name is required"},
      {"skill_load", {{"skill_name", "nope"}}, "load skill: skill not found: nope"},
      {"skill_load", {{"skill_name", "../ops"}}, "load skill: skill not found: ../ops"},
      {"skill_read_resource", {{"skill_name", "deploy"}}, "skill_name and resource_path are required"},
      {"skill_read_resource", {{"skill_name", "deploy"}, {"resource_path", "../../../secret.txt"}},
       "read resource: path traversal detected: ../../../secret.txt"},
      {"skill_read_resource", {{"skill_name", "deploy"}, {"resource_path", "../notes/SKILL.md"}},
       "read resource: path traversal detected: ../notes/SKILL.md"},
      {"skill_run_script", {{"skill_name", "deploy"}}, "skill_name and script_name are required"},
      {"skill_run_script", {{"skill_name", "nope"}, {"script_name", "x.sh"}}, "load skill: skill not found: nope"},
      {"skill_run_script", {{"skill_name", "deploy"}, {"script_name", "../SKILL.md"}}, "script not found in skill: ../SKILL.md"},
      {"skill_run_script", {{"skill_name", "deploy"}, {"script_name", "/bin/sh"}}, "script not found in skill: /bin/sh"},
      {"skill_run_script", {{"skill_name", "deploy"}, {"script_name", "link.sh"}}, "script not found in skill: link.sh"},
      {"skill_run_script", {{"skill_name", "deploy"}, {"script_name", "tool.py"}},
       "script execution failed: interpreter not allowed: python3 (allowed: [bash sh])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    Result r = call(c.tool, c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.want);
  }
  // The counterpart to the refusals: a path inside the skill returns the file's text with nothing
  // added.
  EXPECT_EQ(call("skill_read_resource", {{"skill_name", "deploy"}, {"resource_path", "references/api.md"}}).Output,
            "API doc");
}

TEST(SkillRegistration, NeedsLoader) {
  tools_test::LogCapture logs;
  Registry reg(logs.logger);
  // Without a loader the call registers nothing and logs nothing.
  Register(reg, config::AgentConfig{}, nullptr, nullptr, logs.logger);
  EXPECT_EQ(reg.Len(), 0);
  EXPECT_TRUE(logs.WithMsg("registered skills tools").empty());
  auto loader = std::make_shared<shell::skills::Loader>("/nonexistent");
  Register(reg, config::AgentConfig{}, loader, nullptr, logs.logger);
  // Without an executor the three tools that just read skills are still registered, and the one
  // that runs scripts is left out.
  EXPECT_EQ(reg.Len(), 3);
  EXPECT_FALSE(reg.Has("skill_run_script"));
  EXPECT_EQ(logs.WithMsg("registered skills tools").size(), 1u);
  // The directory does not exist, yet building the loader and registering succeeded; the failure
  // appears at the first search. The prefix alone is compared, since the system's own error text
  // follows it.
  Result r = reg.Execute(core::Context::Background(), "skill_search", R"({"query":"x"})");
  ASSERT_TRUE(r.Failed());
  EXPECT_TRUE(r.Err->Message().starts_with("load skills metadata: read skills dir: ")) << r.Err->Message();
}

}  // namespace
}  // namespace tools::skilltools
