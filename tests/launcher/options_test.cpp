/*
 * Checks how the launcher's command line turns into either Options to run with or an ExitNow with
 * a status, and how config files are found when none are named. Most tests go through parse, which
 * adds the program name; the later ones build the whole argument list themselves. Each asserts
 * which alternative the outcome holds before reading it, as std::get throws on the wrong one. The
 * broker test also changes the process environment and the discovery test writes a temporary tree,
 * and both clean up after themselves.
 */
#include "launcher/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace launcher {
namespace {

// Puts the program name in front, as argv[0] is not read as an argument. The two texts are handed
// back only where the caller passes a string, replacing what it held.
ParseOutcome parse(std::vector<const char*> args, std::string* out = nullptr,
                   std::string* err = nullptr) {
  args.insert(args.begin(), "launcher");
  std::string o, e;
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data(), o, e);
  if (out) *out = o;
  if (err) *err = e;
  return r;
}

TEST(CommandLine, FlagsDefaultsAndRepeatableCommaLists) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Options>(r));
  auto o = std::get<Options>(r);
  EXPECT_TRUE(o.configs.empty());
  EXPECT_EQ(o.logLevel, "info");
  EXPECT_EQ(o.logDir, "logs");
  EXPECT_EQ(o.apiPort, 0);

  // The bare word "extra" must neither join the list of configs nor end the parsing: the flags
  // after it still count.
  r = parse({"-c", "a.yaml,b.yaml", "--config", "c.yaml", "extra", "--api-port", "8080",
             "--api-key", "k", "--log-dir", "stdout", "--log-level", "debug"});
  ASSERT_TRUE(std::holds_alternative<Options>(r));
  o = std::get<Options>(r);
  EXPECT_EQ(o.configs, (std::vector<std::string>{"a.yaml", "b.yaml", "c.yaml"}));
  EXPECT_EQ(o.apiPort, 8080);
  EXPECT_EQ(o.apiKey, "k");
  EXPECT_EQ(o.logDir, "stdout");
}

TEST(CommandLine, BrokerAndFleetFromFlagsOrEnvironment) {
  // Flags win over the environment; without either the bus stays in-process.
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* envURL;    // AGENTS_BUS_URL, or null
    const char* envFleet;  // AGENTS_FLEET, or null
    std::string url, fleet;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, nullptr, nullptr, "", "default"},
           {"flags", {"--bus", "nats://h:4222", "--fleet", "prod"}, nullptr, nullptr,
            "nats://h:4222", "prod"},
           {"environment", {}, "nats://e:4222", "staging", "nats://e:4222", "staging"},
           {"flags win", {"--bus", "nats://f:1", "--fleet", "f"}, "nats://e:4222", "e",
            "nats://f:1", "f"},
       }) {
    SCOPED_TRACE(c.name);
    // A null leaves the variable unset, which is a different case from setting it to an empty
    // string.
    if (c.envURL) ::setenv("AGENTS_BUS_URL", c.envURL, 1);
    if (c.envFleet) ::setenv("AGENTS_FLEET", c.envFleet, 1);
    // The variables are removed right after parsing and before the first ASSERT, which would leave
    // the test on failure and let them reach later cases.
    auto r = parse(c.args);
    ::unsetenv("AGENTS_BUS_URL");
    ::unsetenv("AGENTS_FLEET");
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r).busUrl, c.url);
    EXPECT_EQ(std::get<Options>(r).fleet, c.fleet);
  }
}

TEST(CommandLine, EachConfigFlagTakesOnlyItsOwnWord) {
  // A value of only commas yields no config, and the flag must not then take the next word
  // instead; logDir being "stdout" shows that --log-dir was still read as a flag. Empty pieces are
  // dropped: "a.yaml,,b.yaml," splits into four, of which two remain.
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> configs;
  };
  const std::vector<Case> cases = {
      {{"-c", ",", "--log-dir", "stdout"}, {}},
      {{"-c", ",,,", "--log-dir", "stdout"}, {}},
      {{"--config", ",", "--log-dir", "stdout", "-c", "a.yaml"}, {"a.yaml"}},
      {{"-c", "a.yaml,,b.yaml,", "--log-dir", "stdout"}, {"a.yaml", "b.yaml"}},
      {{"--config=,", "--log-dir", "stdout"}, {}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << c.args[1];
    auto o = std::get<Options>(r);
    EXPECT_EQ(o.configs, c.configs) << c.args[1];
    EXPECT_EQ(o.logDir, "stdout") << c.args[1];
  }
}

TEST(CommandLine, ExitStatuses) {
  std::string out, err;
  // Help that was asked for is a success: status 0, with the text in out. The bad arguments below
  // give status 1 and report in err.
  auto r = parse({"--help"}, &out, &err);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(r));
  EXPECT_EQ(std::get<ExitNow>(r).status, 0);
  EXPECT_NE(out.find("Start Matrix agents from config files"), std::string::npos);
  EXPECT_NE(out.find("Agent config file(s). If omitted, discovers all agents/*/config.yaml"),
            std::string::npos);
  struct Bad {
    std::vector<const char*> args;
    std::string named;  // what the parser's error mentions
  };
  for (const auto& bad : std::vector<Bad>{{{"--api-port", "x"}, "api-port"}, {{"--nope"}, "nope"}}) {
    r = parse(bad.args, &out, &err);
    ASSERT_TRUE(std::holds_alternative<ExitNow>(r));
    EXPECT_EQ(std::get<ExitNow>(r).status, 1);
    // The parser's error, then the usage.
    EXPECT_NE(err.find(bad.named), std::string::npos) << err;
    EXPECT_NE(err.find("Agent config file(s)"), std::string::npos) << err;
  }
}

TEST(CommandLine, LevelMapsExactly) {
  EXPECT_EQ(ParseLevel("debug"), core::LogLevel::Debug);
  EXPECT_EQ(ParseLevel("warn"), core::LogLevel::Warn);
  EXPECT_EQ(ParseLevel("error"), core::LogLevel::Error);
  // Names match by exact case, and an unmatched one falls back to Info instead of failing.
  EXPECT_EQ(ParseLevel("WARN"), core::LogLevel::Info);
  EXPECT_EQ(ParseLevel("info"), core::LogLevel::Info);
}

TEST(Discovery, AgentsSortedThenSpecials) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart; the removal clears what an earlier run with
  // the same id may have left.
  auto root = fs::temp_directory_path() / ("discover-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Made out of order, and with one directory that gets no config file, so the result shows both
  // the sorting and the skipping.
  for (auto d : {"agents/zeta", "agents/alpha", "agents/noconfig", "agents/_specials/orchestrator"}) {
    fs::create_directories(root / d);
  }
  for (auto f : {"agents/zeta/config.yaml", "agents/alpha/config.yaml",
                 "agents/_specials/orchestrator/config.yaml"}) {
    std::ofstream(root / f) << "agent: {}\n";
  }
  // Paths come back relative to the root. Plain sorting would put "_specials" first, since '_'
  // comes before 'a' in ASCII, so the specials have to be a group of their own after the agents.
  EXPECT_EQ(DiscoverConfigs(root.string()),
            (std::vector<std::string>{"agents/alpha/config.yaml", "agents/zeta/config.yaml",
                                      "agents/_specials/orchestrator/config.yaml"}));
  // A root that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(DiscoverConfigs((root / "none").string()).empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

TEST(CommandLine, MCPLogin) {
  // Flags may follow the command's words: -c is still read as a config and does not end up in
  // mcpLogin.
  std::vector<const char*> args = {"launcher", "mcp-login", "bot", "server", "-c", "a.yaml"};
  std::string out, err;
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data(), out, err);
  ASSERT_TRUE(std::holds_alternative<Options>(r)) << err;
  EXPECT_EQ(std::get<Options>(r).mcpLogin, (std::vector<std::string>{"bot", "server"}));
  EXPECT_EQ(std::get<Options>(r).configs, (std::vector<std::string>{"a.yaml"}));
  // The command takes exactly two words; one is too few and three are too many, and both answer
  // with the command's own usage line.
  for (std::vector<const char*> bad : {std::vector<const char*>{"launcher", "mcp-login", "bot"},
                                       std::vector<const char*>{"launcher", "mcp-login", "a", "b", "c"}}) {
    auto e = ParseCommandLine(static_cast<int>(bad.size()), bad.data(), out, err);
    ASSERT_TRUE(std::holds_alternative<ExitNow>(e));
    EXPECT_EQ(std::get<ExitNow>(e).status, 1);
    EXPECT_NE(err.find("usage: launcher mcp-login"), std::string::npos) << err;
  }
}

TEST(CommandLine, CheckAndVersion) {
  // The check can be asked for by a first word or by a flag, with the same result, and neither
  // form sets version.
  struct Case {
    std::vector<const char*> args;
    bool check, version;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"check"}, true, false},
      {{"--check", "-c", "a.yaml"}, true, false},
      {{"check", "-c", "a.yaml"}, true, false},
      {{"--version"}, false, true},
      {{"other", "check"}, false, false},  // only the first word is a command
  };
  for (const auto& c : cases) {
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "launcher");
    std::string out, err;
    auto r = ParseCommandLine(static_cast<int>(args.size()), args.data(), out, err);
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << err;
    // The label on failure is the argument count with the program name, so {"check"} shows as 2.
    EXPECT_EQ(std::get<Options>(r).check, c.check) << args.size();
    EXPECT_EQ(std::get<Options>(r).version, c.version) << args.size();
  }
}

}  // namespace
}  // namespace launcher
