/*
 * Checks how configuration files for agents and specials are turned into typed values, and the
 * exact error text when that fails. Most tests write a YAML text into a TempDir, pass its path to
 * one of the loaders and compare fields or the whole message. Loading passes through reading,
 * expansion of variables, parsing and validation, and the prefix of a message (read, parse or
 * invalid) tells which stage refused the file. Variables come from a fixed map through envOf where
 * a test depends on them. Table tests that load files write each case over the previous one under
 * the same name.
 */
#include "config/load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/common/temp_dir.h"

namespace {

using testutil::TempDir;

// The smallest valid robot: it has no llm section, which a full agent would need. The user id is
// quoted because a plain YAML value may not begin with an at sign. The LoadSpecial tests reuse it
// as a file of the wrong kind.
constexpr const char* kRobot =
    "agent:\n  id: bot\n  type: robot\n"
    "matrix:\n  homeserver: http://hs\n  user_id: \"@bot:hs\"\n";

core::EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup stays valid after envOf returns. A name that
  // is not in the map gives empty text, just like a variable set to nothing.
  return [vars = std::move(vars)](std::string_view name) {
    // The map compares std::string keys, so the string_view has to be copied into a string for the
    // search.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Load, RobotWithTheRequiredKeysLoads) {
  TempDir dir;
  std::string path = dir.Write("agents/bot/config.yaml", kRobot);
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->agent.id, "bot");
  EXPECT_TRUE(cfg->agent.IsRobot());
  EXPECT_FALSE(cfg->agent.enabled);  // absent: not started
  // A missing section stays an empty optional, so callers can tell it from a section that is
  // present but disabled.
  EXPECT_FALSE(cfg->device_mesh.has_value());
  EXPECT_EQ(cfg->ConfigDir, dir.Path() + "/agents/bot");
}

// Leaving out agent.type makes a full agent, for which a provider is required.
TEST(Load, FullAgentNeedsAProvider) {
  TempDir dir;
  std::string path = dir.Write("config.yaml",
                               "agent:\n  id: a\nmatrix:\n  homeserver: h\n  user_id: u\n");
  auto cfg = config::Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "invalid config " + path + ": llm.primary.provider is required");
  // The cause carries the bare reason, without the prefix and path that the outer message puts in
  // front of it.
  ASSERT_NE(cfg.error().Cause(), nullptr);
  EXPECT_EQ(cfg.error().Cause()->Message(), "llm.primary.provider is required");
}

TEST(Load, ValidationOrder) {
  struct Case {
    const char* yaml;
    const char* want;  // nullptr: valid
  };
  // One problem is reported per file, the first in the order agent.id, matrix.homeserver,
  // matrix.user_id, llm.primary.provider. The third matrix case lacks both user_id and a provider,
  // for example, and names user_id when homeserver is given. The word robot is case-sensitive, so
  // Robot still needs a provider; a fallback provider does not stand in for the primary one; and
  // an unknown provider name such as x passes validation.
  const Case cases[] = {
      {"", "agent.id is required"},
      {"# nothing but a comment\n", "agent.id is required"},
      {"unrelated: {x: 1}\nother: [1]\n", "agent.id is required"},
      {"special:\n  id: orchestrator\n  type: orchestrator\n", "agent.id is required"},
      {"agent: {id: a}\nmatrix: {user_id: u}\n", "matrix.homeserver is required"},
      {"agent: {id: a}\nmatrix: {homeserver: h}\n", "matrix.user_id is required"},
      {"agent: {id: a, type: Robot}\nmatrix: {homeserver: h, user_id: u}\n",
       "llm.primary.provider is required"},
      {"agent: {id: a}\nmatrix: {homeserver: h, user_id: u}\nllm: {fallback: {provider: openai}}\n",
       "llm.primary.provider is required"},
      {"agent: {id: a, type: robot}\nmatrix: {homeserver: h, user_id: u}\n", nullptr},
      {"agent: {id: a}\nmatrix: {homeserver: h, user_id: u}\nllm: {primary: {provider: x}}\n",
       nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("c.yaml", c.yaml);
    auto cfg = config::Load(path);
    if (c.want == nullptr) {
      // The text after the macro is evaluated only on failure, so error() is not called on a
      // configuration that loaded.
      EXPECT_TRUE(cfg) << c.yaml << ": " << cfg.error().Message();
      continue;
    }
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), "invalid config " + path + ": " + c.want) << c.yaml;
  }
}

TEST(Load, UnreadableFiles) {
  TempDir dir;
  std::string missing = dir.Path() + "/nope/config.yaml";
  auto cfg = config::Load(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "read config " + missing + ": open " + missing + ": no such file or directory");
  // The kind survives the added prefix, so callers can recognise a missing file without comparing
  // text.
  EXPECT_TRUE(cfg.error().Is(core::ErrorKind::NotFound));

  auto special = config::LoadSpecial(missing);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().Message(),
            "read special config " + missing + ": open " + missing + ": no such file or directory");

  auto meta = config::LoadMeta(missing);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().Message(),
            "read config " + missing + ": open " + missing + ": no such file or directory");

  // A directory can be opened but not read as a file, hence "read" where the missing file above
  // says "open".
  auto directory = config::Load(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(),
            "read config " + dir.Path() + ": read " + dir.Path() + ": is a directory");
}

TEST(Load, HugeFilesAreRefusedByName) {
  TempDir dir;
  // The file holds 10485760 bytes, 40 times the limit of 262144. Its content is an endlessly
  // opened list, so a size check made after parsing would show a parse error here instead of the
  // read error expected below.
  std::string huge = dir.Write("agents/big/config.yaml", std::string(10 * 1024 * 1024, '['));
  const std::string want = huge + " is larger than the limit of 262144 bytes";
  auto cfg = config::Load(huge);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "read config " + huge + ": " + want);
  auto any = config::LoadAgentOrSpecial(huge);
  ASSERT_FALSE(any);
  // Without any content to tell the kind of file, the message uses the wording for agents, unlike
  // LoadSpecial below.
  EXPECT_EQ(any.error().Message(), "read config " + huge + ": " + want);
  auto special = config::LoadSpecial(huge);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().Message(), "read special config " + huge + ": " + want);
}

TEST(Load, AgentOrSpecialFromOneParse) {
  struct Case {
    const char* yaml;
    bool special;
    const char* error;  // expected error text after "<prefix> <path>: ", or nullptr
  };
  // A non-empty special.id makes the file a special one, even when the rest of it is incomplete:
  // the third case has no type and fails under the special prefix. With an empty id the special
  // section is ignored and the file is judged as an agent, so the fourth case complains about the
  // homeserver.
  const Case cases[] = {
      {"agent: {id: a, type: robot}\nmatrix: {homeserver: h, user_id: u}\n", false, nullptr},
      {"special: {id: orchestrator, type: orchestrator}\nllm: {primary: {provider: x}}\n", true,
       nullptr},
      {"special: {id: orchestrator}\n", true, "special.type is required"},
      {"special: {id: ''}\nagent: {id: a}\n", false, "matrix.homeserver is required"},
      {"agent: {id: a}\n", false, "matrix.homeserver is required"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("c.yaml", c.yaml);
    auto got = config::LoadAgentOrSpecial(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.yaml;
      EXPECT_EQ(got.error().Message(),
                std::string(c.special ? "invalid special config " : "invalid config ") + path +
                    ": " + c.error)
          << c.yaml;
      continue;
    }
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(std::holds_alternative<config::SpecialConfig>(*got), c.special) << c.yaml;
    // Expects the directory of the file to be filled in on this path too, as Load does. std::get
    // throws if the variant holds the other type.
    if (!c.special) EXPECT_EQ(std::get<config::AgentConfig>(*got).ConfigDir, dir.Path());
  }
}

TEST(Load, ParseErrorsNameKeyAndFile) {
  struct Case {
    const char* yaml;
    const char* cause;
  };
  // Causes give the key's path, what was expected, what was found and a position counted from 1.
  // The position is that of the value: in the first case two spaces, "name:" and one space fill
  // columns 1 to 8, so the mapping starts at column 9. A duplicate key is reported where it
  // appears the second time, and an unclosed mapping where the text ends. A bare number is refused
  // as a duration, even 0, while the quoted "90" is accepted as text and then fails for its
  // missing unit.
  const Case cases[] = {
      {"agent:\n  name: {first: a}\n",
       "agent.name: expected text, got a mapping (line 2, column 9)"},
      {"matrix:\n  threads:\n    enabled: [true]\n",
       "matrix.threads.enabled: expected boolean, got a sequence (line 3, column 14)"},
      {"llm:\n  tool_use:\n    max_iterations: abc\n",
       "llm.tool_use.max_iterations: expected integer, got \"abc\" (line 3, column 21)"},
      {"tools:\n  ssh:\n    timeout: 30\n",
       "tools.ssh.timeout: expected duration text with a unit such as \"30s\", got \"30\" "
       "(line 3, column 14)"},
      {"skills:\n  timeout: 0\n",
       "skills.timeout: expected duration text with a unit such as \"30s\", got \"0\" "
       "(line 2, column 12)"},
      {"skills:\n  timeout: \"90\"\n",
       "skills.timeout: time: missing unit in duration \"90\" (line 2, column 12)"},
      {"tools:\n  mcp:\n    servers:\n      - name: a\n        timeout: 5\n",
       "tools.mcp.servers[0].timeout: expected duration text with a unit such as \"30s\", got "
       "\"5\" (line 5, column 18)"},
      {"agent: [a, b]\n", "agent: expected mapping, got a sequence (line 1, column 8)"},
      {"device_mesh:\n  expose_via_mcp: \"yes please\"\n",
       "device_mesh.expose_via_mcp: expected boolean, got \"yes please\" (line 2, column 19)"},
      {"ssh:\n  targets:\n    web:\n      port: high\n",
       "ssh.targets.web.port: expected integer, got \"high\" (line 4, column 13)"},
      {"schedules: {name: x}\n",
       "schedules: expected list of mappings, got a mapping (line 1, column 12)"},
      {"- agent\n", "top level: expected mapping, got a sequence (line 1, column 1)"},
      {"agent:\n  id: a\nagent:\n  id: b\n",
       "top level: mapping key \"agent\" already defined (line 3, column 1)"},
      {"agent: {id: a\n", "yaml: end of map flow not found (line 2, column 1)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("c.yaml", c.yaml);
    auto cfg = config::Load(path);
    ASSERT_FALSE(cfg) << c.yaml;
    // Many of these texts also lack required keys such as agent.id, yet the parse error is what
    // must be reported: validation runs after the whole file has been parsed.
    EXPECT_EQ(cfg.error().Message(), "parse config " + path + ": " + c.cause) << c.yaml;
    ASSERT_NE(cfg.error().Cause(), nullptr);
    EXPECT_EQ(cfg.error().Cause()->Message(), c.cause);
  }
}

TEST(Load, ExpandsEnvironmentBeforeParsing) {
  TempDir dir;
  // Expansion works on the raw text, before YAML sees it, so quotes and comments give no
  // protection. Both $5 and $$ count as references to unset names and vanish, which leaves the
  // doubled spaces expected in the name below.
  std::string path = dir.Write("config.yaml",
                               "agent:\n  id: a\n  type: robot\n"
                               "  name: \"Cost $5 and $$ total\"\n"
                               "  description: ${DESC}  # and $DESC in a comment\n"
                               "matrix:\n  homeserver: ${HS}\n  user_id: \"@a:hs\"\n"
                               "  access_token_env: MATRIX_TOKEN\n");
  auto cfg = config::Load(path, envOf({{"HS", "http://hs:8008"}, {"DESC", "helper"},
                                       {"MATRIX_TOKEN", "secret"}}));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->matrix.homeserver, "http://hs:8008");
  // The key holds a variable's name without a dollar sign, so the token's value must not appear
  // here although the lookup knows it.
  EXPECT_EQ(cfg->matrix.access_token_env, "MATRIX_TOKEN");  // a name stays a name
  EXPECT_EQ(cfg->agent.name, "Cost  and  total");
  EXPECT_EQ(cfg->agent.description, "helper");

  // With HS unset the line becomes a key without a value. That is valid YAML, so the failure comes
  // from validation and not from the parser.
  auto unset = config::Load(path, envOf({}));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "invalid config " + path + ": matrix.homeserver is required");
}

TEST(Load, DefaultLookupIsTheProcessEnvironment) {
  TempDir dir;
  std::string path = dir.Write("config.yaml",
                               "agent: {id: a, type: robot}\n"
                               "matrix: {homeserver: \"${LAUNCHER_CFG_TEST_HS}\", user_id: u}\n");
  ::setenv("LAUNCHER_CFG_TEST_HS", "http://from-env", 1);
  // The variable is set just before this call and removed right after it, ahead of the ASSERT,
  // which would otherwise leave the test early and let the variable leak into later tests.
  auto cfg = config::Load(path);
  ::unsetenv("LAUNCHER_CFG_TEST_HS");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->matrix.homeserver, "http://from-env");
}

TEST(LoadMeta, ReadsWithoutExpansionOrFullValidation) {
  TempDir dir;
  // This file would fail Load for want of a homeserver. LoadMeta accepts it and keeps the dollar
  // signs as written, so a listing needs no environment.
  std::string path = dir.Write("config.yaml",
                               "agent:\n  id: ${ID}\n  description: costs $5 per $HOUR\n"
                               "  enabled: true\n");
  auto cfg = config::LoadMeta(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->agent.id, "${ID}");
  EXPECT_EQ(cfg->agent.description, "costs $5 per $HOUR");
  EXPECT_TRUE(cfg->agent.enabled);

  std::string noID = dir.Write("noid.yaml", "agent:\n  name: x\nmatrix: {homeserver: h}\n");
  auto bare = config::LoadMeta(noID);
  ASSERT_FALSE(bare);
  // Here the message is the bare reason, without the prefix and path that Load adds.
  EXPECT_EQ(bare.error().Message(), "agent.id is required");

  // Leaving out full validation does not relax the types: a wrong value in the agent section is
  // still a parse error with its position.
  std::string bad = dir.Write("bad.yaml", "agent:\n  id: a\n  enabled: sometimes\n");
  auto parse = config::LoadMeta(bad);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Message(),
            "parse config " + bad +
                ": agent.enabled: expected boolean, got \"sometimes\" (line 3, column 12)");
}

// The provider is a variable, so the same file loads or fails depending on the lookup. The second
// room has an empty id and no participants, to see what becomes of an incomplete entry.
constexpr const char* kSpecial =
    "special:\n  id: orchestrator\n  type: orchestrator\n  enabled: true\n"
    "  description: routes shared rooms\n"
    "llm:\n  primary:\n    provider: ${PROVIDER}\n    model: m1\n    temperature: 0.2\n"
    "orchestration:\n  max_iterations: 4\n  quality_threshold: 7.5\n"
    "  delegation_timeout: 45s\n  repetition_threshold: 0.8\n"
    "  rooms:\n    - room_id: \"!r1:hs\"\n      participants: [a, b]\n    - room_id: \"\"\n";

TEST(LoadSpecial, LoadsTheOrchestrator) {
  TempDir dir;
  std::string path = dir.Write("_specials/orchestrator/config.yaml", kSpecial);
  auto cfg = config::LoadSpecial(path, envOf({{"PROVIDER", "anthropic"}}));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->special.id, "orchestrator");
  EXPECT_EQ(cfg->special.type, "orchestrator");
  EXPECT_TRUE(cfg->special.enabled);
  EXPECT_EQ(cfg->special.description, "routes shared rooms");
  EXPECT_EQ(cfg->llm.primary.provider, "anthropic");
  EXPECT_EQ(cfg->llm.primary.model, "m1");
  EXPECT_DOUBLE_EQ(cfg->llm.primary.temperature, 0.2);
  const auto& o = cfg->orchestration;
  EXPECT_EQ(o.max_iterations, 4);
  EXPECT_DOUBLE_EQ(o.quality_threshold, 7.5);
  EXPECT_EQ(o.delegation_timeout, std::chrono::seconds(45));
  EXPECT_DOUBLE_EQ(o.repetition_threshold, 0.8);
  ASSERT_EQ(o.rooms.size(), 2u);
  EXPECT_EQ(o.rooms[0].room_id, "!r1:hs");
  EXPECT_EQ(o.rooms[0].participants, (std::vector<std::string>{"a", "b"}));
  // A room without an id is kept in the list and not dropped or refused, so code that uses the
  // rooms must expect an empty room_id.
  EXPECT_EQ(o.rooms[1].room_id, "");

  // The same file with nothing set: the provider expands to empty text, which counts as missing.
  auto noProvider = config::LoadSpecial(path, envOf({}));
  ASSERT_FALSE(noProvider);
  EXPECT_EQ(noProvider.error().Message(),
            "invalid special config " + path + ": llm.primary.provider is required");
}

TEST(LoadSpecial, ValidationAndErrors) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // The braces stand for the path, which is known once the file is written. Required keys are
  // checked in the order special.id, special.type, llm.primary.provider. The case with enabled: 1
  // also lacks a provider, but its parse error comes first; the number 1 is not taken as a
  // boolean.
  const Case cases[] = {
      {kRobot, "invalid special config {}: special.id is required"},
      {"special: {type: t}\nllm: {primary: {provider: p}}\n",
       "invalid special config {}: special.id is required"},
      {"special: {id: o}\nllm: {primary: {provider: p}}\n",
       "invalid special config {}: special.type is required"},
      {"special: {id: o, type: t}\n", "invalid special config {}: llm.primary.provider is required"},
      {"special: {id: o, type: t, enabled: 1}\n",
       "parse special config {}: special.enabled: expected boolean, got \"1\" (line 1, column 36)"},
      {"orchestration:\n  delegation_timeout: 30\n",
       "parse special config {}: orchestration.delegation_timeout: expected duration text with a "
       "unit such as \"30s\", got \"30\" (line 2, column 23)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("s.yaml", c.yaml);
    auto cfg = config::LoadSpecial(path);
    ASSERT_FALSE(cfg) << c.yaml;
    std::string want = c.want;
    // Replaces the first pair of braces, so each expected text must contain one: without it find
    // returns npos and replace throws.
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(cfg.error().Message(), want) << c.yaml;
  }
}

TEST(DirOf, CleansLikeTheDirectoryOfAPath) {
  // None of these files is created, so the answer must come from the text alone. In
  // agents/a/../b/config.yaml the file name is dropped, then a and the .. after it cancel out,
  // leaving agents/b. A leading .. stays in a relative path but disappears at the root. After a
  // trailing slash the last element is empty, so agents/a/ gives agents/a, and an empty result
  // becomes a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"config.yaml", "."},
      {"agents/a/config.yaml", "agents/a"},
      {"./agents//a/config.yaml", "agents/a"},
      {"agents/a/../b/config.yaml", "agents/b"},
      {"../config.yaml", ".."},
      {"/config.yaml", "/"},
      {"/srv/agents/a/config.yaml", "/srv/agents/a"},
      {"/../x/config.yaml", "/x"},
      {"agents/a/", "agents/a"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(config::DirOf(in), want) << in;
}

}  // namespace
