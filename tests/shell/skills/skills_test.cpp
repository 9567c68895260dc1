/*
 * Covers skills from their files on disk to the scripts they run. ParseSkillFile splits a SKILL.md
 * into metadata and instructions; Loader finds skills in a category/skill directory tree and hands
 * out resources and script paths that stay inside the skill; Executor runs a script with a
 * permitted interpreter, a reduced environment, a time limit and an output limit. The Tree fixture
 * writes a small skills directory with deliberate oddities for the loader and executor tests. The
 * last tests check the setup from configuration and run the example skills end to end, passing the
 * path from ScriptPath to Run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/skills/agent_skills.h"
#include "shell/skills/executor.h"
#include "shell/skills/loader.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace shell::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const core::Context bg = core::Context::Background();

TEST(ParseSkillFile, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantName, wantDesc, wantBody;
  };
  // Each "---" line toggles between metadata and body. In the fourth case the metadata pieces
  // "name: a" and "description: late" are parsed together, and the body pieces join to "one\ntwo".
  // Text before the first rule belongs to neither, so a file without any rule gives an empty
  // skill, not an error.
  const Case cases[] = {
      {"front matter and body", "---\nname: deploy\ndescription: Ship it\n---\n# Deploy\n\nSteps.\n",
       "deploy", "Ship it", "# Deploy\n\nSteps."},
      {"lines before the front matter are dropped", "intro\n---\nname: x\n---\nbody", "x", "", "body"},
      {"no front matter", "# Just text\nmore\n", "", "", ""},
      {"a rule in the body switches back to front matter",
       "---\nname: a\n---\none\n---\ndescription: late\n---\ntwo", "a", "late", "one\ntwo"},
      {"CRLF lines", "---\r\nname: win\r\n---\r\nbody\r\n", "win", "", "body"},
      {"numbers read as text", "---\nname: 42\n---\n", "42", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSkillFile(c.text);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Meta.Name, c.wantName);
    EXPECT_EQ(s->Meta.Description, c.wantDesc);
    EXPECT_EQ(s->Instructions, c.wantBody);
  }
  auto bad = ParseSkillFile("---\nname: [unclosed\n---\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse yaml: ")) << bad.error().Message();
  // A single body line of 70000 characters must give an error instead of a silently cut skill.
  EXPECT_FALSE(ParseSkillFile("---\nname: x\n---\n" + std::string(70000, 'a') + "\n").has_value());
}

// Two categories contain a directory called deploy, so tests that mean the one in ops delete
// skills/docs first. The broken, no-skill-file and README.md entries are there to be skipped, and
// outside/ is the target for paths that try to leave the tree.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.Write("skills/ops/deploy/SKILL.md", "---\nname: deploy\ndescription: Deploy the app\n---\nRun scripts/deploy.sh\n");
    tmp.Write("skills/ops/deploy/scripts/deploy.sh", "echo deployed \"$@\"\n");
    tmp.Write("skills/ops/deploy/scripts/fail.sh", "echo partial; echo oops >&2; exit 3\n");
    tmp.Write("skills/ops/deploy/scripts/tool.py", "print('hi')\n");
    tmp.Write("skills/ops/deploy/references/api.md", "# API\n");
    tmp.Write("skills/ops/deploy/templates/t.txt", "T");
    tmp.Write("skills/ops/deploy/assets/logo.txt", "L");
    tmp.Write("skills/ops/deploy/scripts/nested/inner.sh", "echo no");
    tmp.Write("skills/ops/deploy-other/SKILL.md", "---\nname: deploy-other\n---\nsecret sibling\n");
    tmp.Write("skills/ops/broken/SKILL.md", "---\nname: [x\n---\n");
    tmp.Write("skills/ops/no-skill-file/readme.md", "nothing");
    tmp.Write("skills/docs/deploy/SKILL.md", "---\nname: deploy (docs)\n---\nshadowed by ops? no: docs sorts first\n");
    tmp.Write("skills/README.md", "not a category");
    tmp.Write("outside/secret.txt", "top secret");
  }
  Loader loader() { return Loader(tmp.Join("skills")); }
  testutil::TempDir tmp{"skills"};
};

TEST_F(Tree, LoadMetaSkipsWhatIsNoSkill) {
  auto metas = loader().LoadMeta();
  ASSERT_TRUE(metas.has_value());
  std::vector<std::string> got;
  for (auto& m : *metas) got.push_back(m.Category + "/" + m.Name);
  // Categories come in sorted order and the names are those in the metadata, not the directory
  // names, as "deploy (docs)" shows. Broken or incomplete skills drop out silently, but a missing
  // root directory is an error.
  EXPECT_EQ(got, (std::vector<std::string>{"docs/deploy (docs)", "ops/deploy", "ops/deploy-other"}));
  auto missing = Loader(tmp.Join("nope")).LoadMeta();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read skills dir: "));
}

TEST_F(Tree, LoadSkill) {
  fs::remove_all(tmp.Join("skills/docs"));
  auto s = loader().LoadSkill("deploy");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Meta.Category, "ops");
  EXPECT_EQ(s->Instructions, "Run scripts/deploy.sh");
  // The lists are sorted and hold plain files only: the nested directory under scripts does not
  // appear.
  EXPECT_EQ(s->Scripts, (std::vector<std::string>{"deploy.sh", "fail.sh", "tool.py"}));
  EXPECT_EQ(s->References, std::vector<std::string>{"api.md"});
  EXPECT_EQ(s->Templates, std::vector<std::string>{"t.txt"});
  EXPECT_EQ(s->Assets, std::vector<std::string>{"logo.txt"});

  // Names with separators, dot names and the empty name get the same answer as an unknown skill,
  // so a name can never act as a path.
  for (const std::string name : {"..", ".", "ops/deploy", "../outside", "", "missing"}) {
    auto r = loader().LoadSkill(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), "skill not found: " + name);
  }
  // LoadMeta passes over this skill, but asking for it by name must say which file failed to
  // parse.
  auto broken = loader().LoadSkill("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("parse " + tmp.Join("skills/ops/broken/SKILL.md") + ": parse yaml: "))
      << broken.error().Message();
}

TEST_F(Tree, ReadResourceStaysInside) {
  fs::remove_all(tmp.Join("skills/docs"));
  // Both links lie inside the skill by their spelling and lead outside once resolved, so a check
  // of the path text alone would let them through.
  fs::create_symlink(tmp.Join("outside/secret.txt"), tmp.Join("skills/ops/deploy/references/link.md"));
  fs::create_symlink(tmp.Join("outside"), tmp.Join("skills/ops/deploy/assets/dir-link"));
  auto ok = loader().ReadResource("deploy", "references/api.md", 1 << 20);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "# API\n");
  // A ".." is not refused as such: this path leaves scripts but still ends inside the skill.
  EXPECT_EQ(*loader().ReadResource("deploy", "./scripts/../references/api.md", 1 << 20), "# API\n");
  // No more than asked is read.
  EXPECT_EQ(*loader().ReadResource("deploy", "references/api.md", 3), "# A");
  for (const std::string path : {"../deploy-other/SKILL.md", "../../../outside/secret.txt",
                                 "/etc/passwd", "references/link.md", "assets/dir-link/secret.txt"}) {
    auto r = loader().ReadResource("deploy", path, 1 << 20);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Message(), "path traversal detected: " + path);
  }
  // An absent file inside the skill is a read error, which keeps it apart from the traversal
  // message above.
  auto missing = loader().ReadResource("deploy", "references/none.md", 1 << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read resource: ")) << missing.error().Message();
}

TEST_F(Tree, ScriptPathOnlyForListedScripts) {
  fs::remove_all(tmp.Join("skills/docs"));
  Loader l = loader();
  auto s = l.LoadSkill("deploy");
  ASSERT_TRUE(s.has_value());
  // The result is the resolved path, so the expected value is made canonical too; otherwise a
  // temporary directory reached through a link would not compare equal.
  EXPECT_EQ(l.ScriptPath(*s, "deploy.sh"), fs::canonical(tmp.Join("skills/ops/deploy/scripts/deploy.sh")).string());
  // nested/inner.sh and ../SKILL.md do exist, yet neither is in the skill's Scripts list. Every
  // refusal is an empty string, which callers must test for before running anything.
  for (const std::string name : {"nested/inner.sh", "../SKILL.md", "missing.sh", "", "nested"}) {
    EXPECT_EQ(l.ScriptPath(*s, name), "") << name;
  }
}

ExecutorOptions opts(std::vector<std::string> allowed, core::Duration timeout = 30s) {
  ExecutorOptions o;
  o.allowedInterpreters = std::move(allowed);
  o.timeout = timeout;
  return o;
}

TEST_F(Tree, ExecutorRuns) {
  const std::string dir = tmp.Join("skills/ops/deploy/scripts/");
  Executor ex(opts({"bash", "sh"}));
  // The arguments hold shell syntax on purpose. They must reach the script as separate literal
  // words, so echo prints them back unchanged and nothing in them is executed.
  auto ok = ex.Run(bg, dir + "deploy.sh", {"a b", "$(touch pwned)", "; rm -rf /"});
  ASSERT_FALSE(ok.Err.has_value()) << ok.Err->Message();
  EXPECT_EQ(ok.Output, "deployed a b $(touch pwned) ; rm -rf /\n");
  EXPECT_FALSE(fs::exists("pwned"));

  auto fail = ex.Run(bg, dir + "fail.sh", {});
  ASSERT_TRUE(fail.Err.has_value());
  EXPECT_EQ(fail.Err->Message(), "script failed: exit status 3");
  // Standard error is merged into the output, and what was printed before the failure is kept
  // alongside the error.
  EXPECT_EQ(fail.Output, "partial\noops\n");

  struct Case {
    std::string path;
    std::string want;
  };
  // The extension alone decides here: notes.txt and noext do not even exist in the tree. In
  // "/tmp.d/x" the dot belongs to a directory, so the extension is empty.
  const Case refused[] = {
      {dir + "tool.py", "interpreter not allowed: python3 (allowed: [bash sh])"},
      {dir + "notes.txt", "unsupported script extension: .txt"},
      {dir + "noext", "unsupported script extension: "},
      {"/tmp.d/x", "unsupported script extension: "},
  };
  for (const Case& c : refused) {
    auto r = ex.Run(bg, c.path, {});
    ASSERT_TRUE(r.Err.has_value()) << c.path;
    EXPECT_EQ(r.Err->Message(), c.want);
  }
  EXPECT_EQ(Executor::InferInterpreter("x/Y.BASH"), "bash");
  EXPECT_EQ(Executor::InferInterpreter("a.js"), "node");
  EXPECT_EQ(Executor::InferInterpreter("a.rb"), "ruby");
}

// Scripts see only a few harmless variables of the launcher's environment.
TEST_F(Tree, ExecutorPassesACleanEnvironment) {
  tmp.Write("env.sh", "env | sort\n");
  ExecutorOptions o = opts({"bash"});
  // The hook stands in for the environment lookup, so HOME and PATH below must show its values.
  // The token is set in the real environment of this process, from which a child would normally
  // inherit it.
  o.env = [](std::string_view name) -> std::string {
    if (name == "PATH") return "/usr/bin:/bin";
    if (name == "HOME") return "/home/agent";
    return "";
  };
  ::setenv("LAUNCHER_TEST_SECRET_TOKEN", "s3cr3t", 1);
  auto r = Executor(o).Run(bg, tmp.Join("env.sh"), {});
  ::unsetenv("LAUNCHER_TEST_SECRET_TOKEN");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Output.find("s3cr3t"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("HOME=/home/agent\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("PATH=/usr/bin:/bin\n"), std::string::npos) << r.Output;
}

// A script that outlives its time limit is killed with everything it started.
TEST_F(Tree, ExecutorTimeoutKillsTheGroup) {
  const std::string pidFile = tmp.Join("child.pid");
  // The script puts a long sleep in the background, records its PID and waits, so it is still
  // running when the one-second limit ends. Killing just the shell would leave that sleep alive as
  // an orphan.
  tmp.Write("slow.sh", "echo started\nsleep 300 &\necho $! > '" + pidFile + "'\nwait\n");
  auto r = Executor(opts({"bash"}, 1s)).Run(bg, tmp.Join("slow.sh"), {});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "script timeout exceeded (1s)");
  EXPECT_EQ(r.Output, "started\n");
  std::ifstream in(pidFile);
  pid_t child = 0;
  in >> child;
  // If the file was missing or empty, child would be 0, and kill with PID 0 addresses the caller's
  // own process group instead of the grandchild.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testutil::WaitUntil([&] { return ::kill(child, 0) != 0; })) << "grandchild still alive";
}

TEST_F(Tree, ExecutorStopsWithTheCaller) {
  tmp.Write("slow.sh", "sleep 300\n");
  auto [ctx, cancel] = core::WithCancel(bg);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // The limit here is the default 30 seconds, so the cancel after 100 ms is what ends the run. It
  // is reported as "script failed", unlike the timeout message.
  auto r = Executor(opts({"bash"})).Run(ctx, tmp.Join("slow.sh"), {});
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  t.join();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Message().starts_with("script failed: ")) << r.Err->Message();
}

TEST_F(Tree, ExecutorBoundsOutput) {
  tmp.Write("loud.sh", "head -c 1000000 /dev/zero | tr '\\0' x\n");
  ExecutorOptions o = opts({"bash"});
  o.outputLimit = 4096;
  // Just PATH is passed on, which the script needs to find head and tr.
  o.env = [](std::string_view name) { return name == "PATH" ? core::GetEnv("PATH") : std::string(); };
  auto r = Executor(o).Run(bg, tmp.Join("loud.sh"), {});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  // Of the 1000000 bytes printed, exactly 4096 are kept, and going over the limit does not turn
  // the run into a failure.
  EXPECT_EQ(r.Output.size(), 4096u);
}

TEST(SetUpSkills, FollowsConfig) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  config::AgentConfig cfg;
  AgentSkills off = SetUpSkills(cfg, logger);
  EXPECT_FALSE(off.loader);
  EXPECT_FALSE(off.executor);
  cfg.skills.enabled = true;
  cfg.skills.path = "/nonexistent/skills";
  cfg.skills.categories = {"ops"};
  AgentSkills on = SetUpSkills(cfg, logger);
  // A skills directory that cannot be read does not disable the feature: both objects are still
  // created, and the problem shows up only in the log checked below.
  ASSERT_TRUE(on.loader && on.executor);
  // No interpreters are configured here, so these checks pin the defaults: the two shells are
  // allowed and python3 is not.
  EXPECT_TRUE(on.executor->IsAllowed("bash"));
  EXPECT_TRUE(on.executor->IsAllowed("sh"));
  EXPECT_FALSE(on.executor->IsAllowed("python3"));
  std::string all;
  for (auto& l : sink->Lines()) all += l + "\n";
  EXPECT_NE(all.find("\"msg\":\"skills enabled\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"categories\":[\"ops\"]"), std::string::npos) << all;
  EXPECT_NE(all.find("\"msg\":\"skills directory not readable\""), std::string::npos) << all;
}

TEST(ExampleSkills, LoadAndRun) {
  Loader loader(std::string(LAUNCHER_SOURCE_DIR) + "/examples/skills");
  auto metas = loader.LoadMeta();
  ASSERT_TRUE(metas.has_value()) << metas.error().Message();
  std::vector<std::string> names;
  for (auto& m : *metas) names.push_back(m.Category + "/" + m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"text/word-count", "writing/release-notes"}));

  auto notes = loader.LoadSkill("release-notes");
  ASSERT_TRUE(notes.has_value());
  for (const auto& res : {"templates/release-notes.md", "references/style.md"}) {
    auto text = loader.ReadResource("release-notes", res, 1 << 20);
    ASSERT_TRUE(text.has_value()) << res;
    EXPECT_FALSE(text->empty());
  }

  auto wc = loader.LoadSkill("word-count");
  ASSERT_TRUE(wc.has_value());
  const std::string script = loader.ScriptPath(*wc, "count.sh");
  ASSERT_FALSE(script.empty());
  Executor ex(opts({"bash", "sh"}));
  auto r = ex.Run(bg, script, {"The cat and the hat", "top"});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message() << r.Output;
  // The sample has 5 words and 19 characters including 4 spaces. Counting ignores case, so "The"
  // and "the" make 2, and the words that occur once follow in alphabetical order.
  EXPECT_EQ(r.Output,
            "words: 5\nlines: 1\ncharacters: 19\ntop words:\n  the 2\n  and 1\n  cat 1\n  hat 1\n");
  // Without arguments the example script must fail and still deliver its usage text through
  // Output.
  auto usage = ex.Run(bg, script, {});
  ASSERT_TRUE(usage.Err.has_value());
  EXPECT_EQ(usage.Output, "usage: count.sh <text> [top]\n");
}

}  // namespace
}  // namespace shell::skills
