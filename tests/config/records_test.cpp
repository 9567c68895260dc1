/*
 * Checks the rules that the configuration records apply on top of their raw fields: defaults,
 * fallbacks between fields and lookups in the environment. The records are built directly in code,
 * so no parsing is involved. Accessors compute their answer from the current fields at each call,
 * which lets one test change a field and ask again. Environment lookups are passed in as
 * functions, so the tests do not depend on the variables of the process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/agent_config.h"
#include "config/special_config.h"

namespace {

using namespace std::chrono_literals;

// Exposure needs a present and enabled section. Within that, an unset expose_via_mcp counts as yes
// and only a written false turns it off.
TEST(DeviceMeshHelpers, AbsentDisabledAndThreeStateExpose) {
  struct Case {
    const char* name;
    std::optional<config::DeviceMeshConfig> dm;
    bool expose;
  };
  // Returns an optional so that its result fits the table beside std::nullopt, which stands for a
  // missing section.
  auto make = [](bool enabled, std::optional<bool> expose) {
    config::DeviceMeshConfig d;
    d.enabled = enabled;
    d.expose_via_mcp = expose;
    return std::optional<config::DeviceMeshConfig>(d);
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"disabled, expose absent", make(false, std::nullopt), false},
      {"disabled, expose true", make(false, true), false},
      {"enabled, expose absent", make(true, std::nullopt), true},
      {"enabled, expose true", make(true, true), true},
      {"enabled, expose false", make(true, false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::ShouldExposeViaMCP(c.dm), c.expose) << c.name;
    // The pointer overload must agree with the optional one, with a null pointer in the role of
    // the empty optional.
    EXPECT_EQ(config::ShouldExposeViaMCP(c.dm ? &*c.dm : nullptr), c.expose) << c.name;
  }
}

TEST(DeviceMeshHelpers, ResolvedTimeoutAndHost) {
  std::optional<config::DeviceMeshConfig> absent;
  EXPECT_EQ(config::ResolvedTimeoutSeconds(absent), 0);
  EXPECT_EQ(config::ResolvedHost(absent), "");
  // The cast gives the null pointer a type, so that the pointer overload is the one called.
  EXPECT_EQ(config::ResolvedHost(static_cast<const config::DeviceMeshConfig*>(nullptr)), "");

  struct Case {
    int timeout_seconds, client_timeout_s, want;
  };
  // A positive timeout_seconds wins, so 20/45 gives 20. Zero or a negative value falls through to
  // client_timeout_s, so -1/45 gives 45, and 0/0 stays 0.
  for (const Case& c : {Case{0, 45, 45}, Case{20, 45, 20}, Case{20, 0, 20}, Case{-1, 45, 45},
                        Case{0, 0, 0}}) {
    config::DeviceMeshConfig d;
    d.timeout_seconds = c.timeout_seconds;
    d.client_timeout_s = c.client_timeout_s;
    EXPECT_EQ(config::ResolvedTimeoutSeconds(&d), c.want)
        << c.timeout_seconds << "/" << c.client_timeout_s;
  }

  // The device id serves as the host until a host is set, after which the host wins.
  config::DeviceMeshConfig d;
  d.device_id = "dev-7";
  EXPECT_EQ(config::ResolvedHost(&d), "dev-7");
  d.host = "laptop";
  EXPECT_EQ(config::ResolvedHost(&d), "laptop");
}

TEST(DeviceMeshHelpers, ModeAndURL) {
  config::DeviceMeshConfig d;
  // Only the exact lower-case names all and sudo are kept. Anything else, including "ALL" and the
  // empty text, falls back to user, the narrower mode.
  for (const auto& [mode, want] : {std::pair{"all", "all"}, std::pair{"sudo", "sudo"},
                                   std::pair{"user", "user"}, std::pair{"", "user"},
                                   std::pair{"ALL", "user"}, std::pair{"root", "user"}}) {
    d.mode = mode;
    EXPECT_EQ(d.EffectiveMode(), want) << mode;
  }
  d.device_agent_url = "http://configured";
  d.device_agent_url_env = "DEV_URL";
  auto set = [](std::string_view) { return std::string("http://from-env"); };
  auto empty = [](std::string_view) { return std::string(); };
  // A non-empty value from the environment beats the configured URL; an empty one counts as unset.
  EXPECT_EQ(d.ResolvedDeviceAgentURL(set), "http://from-env");
  EXPECT_EQ(d.ResolvedDeviceAgentURL(empty), "http://configured");
  d.device_agent_url_env.clear();
  // With no variable name the configured URL is returned, although this lookup would answer any
  // name.
  EXPECT_EQ(d.ResolvedDeviceAgentURL(set), "http://configured");
}

// Runs in three stages on one record: untouched, with written values, then with negative ones. The
// stages build on each other, so the order of the assignments matters.
TEST(Accessors, DefaultsApplyOnlyWhereTheValueIsUnset) {
  config::AgentConfig c;
  // zero values: defaults
  EXPECT_EQ(c.llm.tool_use.MaxIterations(), 5);
  EXPECT_EQ(c.tools.ssh.Timeout(), 30s);
  EXPECT_EQ(c.tools.http.Timeout(), 30s);
  EXPECT_EQ(c.tools.imdb.Timeout(), 10s);
  EXPECT_EQ(c.tools.exchange_rate.Timeout(), 10s);
  EXPECT_EQ(c.skills.Timeout(), 60s);
  EXPECT_EQ(c.skills.Path(), "skills/");
  // The default directory is built from the id passed in; a written dir, tested below, makes that
  // argument irrelevant.
  EXPECT_EQ(c.tools.knowledge.Dir("helper"), "agents/helper/knowledge");
  EXPECT_EQ(c.tools.shared_knowledge.Dir(), "knowledges");
  EXPECT_EQ(c.tools.shared_knowledge.DbPath(), "knowledges/data/knowledge.db");
  EXPECT_EQ(c.tools.skills.AllowedInterpreters(), (std::vector<std::string>{"bash", "sh"}));
  EXPECT_EQ(c.security.tool_rate_limit.MaxCallsPerMin(), 10);
  EXPECT_EQ(c.security.tool_rate_limit.CleanupInterval(), 60s);
  EXPECT_EQ(c.memory.WindowSize(), 20);
  EXPECT_EQ(c.memory.DbPath("agents/a/data"), "agents/a/data/memory.db");
  // A trailing slash on the data directory must not be doubled in the joined path.
  EXPECT_EQ(c.memory.DbPath("data/"), "data/memory.db");

  // written values win
  c.llm.tool_use.max_iterations = 2;
  c.tools.ssh.timeout = 45s;
  c.tools.imdb.timeout = 3s;
  c.skills.path = "my-skills";
  c.tools.knowledge.dir = "kb";
  c.tools.skills.allowed_interpreters = {"python3"};
  c.security.tool_rate_limit.max_calls_per_min = 3;
  c.security.tool_rate_limit.cleanup_interval_s = 5;
  c.memory.window_size = 8;
  c.memory.db_path = "/m.db";
  EXPECT_EQ(c.llm.tool_use.MaxIterations(), 2);
  EXPECT_EQ(c.tools.ssh.Timeout(), 45s);
  EXPECT_EQ(c.tools.imdb.Timeout(), 3s);
  // A written path comes back unchanged, without the trailing slash that the default has.
  EXPECT_EQ(c.skills.Path(), "my-skills");
  EXPECT_EQ(c.tools.knowledge.Dir("helper"), "kb");
  EXPECT_EQ(c.tools.skills.AllowedInterpreters(), (std::vector<std::string>{"python3"}));
  EXPECT_EQ(c.security.tool_rate_limit.MaxCallsPerMin(), 3);
  EXPECT_EQ(c.security.tool_rate_limit.CleanupInterval(), 5s);
  EXPECT_EQ(c.memory.WindowSize(), 20);  // memory off: always 20
  c.memory.enabled = true;
  EXPECT_EQ(c.memory.WindowSize(), 8);
  EXPECT_EQ(c.memory.DbPath("ignored"), "/m.db");

  // "0 or less" / "below 1" rules versus "when zero" for durations
  c.llm.tool_use.max_iterations = -3;
  // Memory is still enabled from the stage above, so the 20 expected below comes from the negative
  // size and not from the switch.
  c.memory.window_size = -1;
  c.security.tool_rate_limit.max_calls_per_min = -5;
  c.tools.ssh.timeout = -1s;  // passed on for the SSH tool to reject
  EXPECT_EQ(c.llm.tool_use.MaxIterations(), 5);
  EXPECT_EQ(c.memory.WindowSize(), 20);
  EXPECT_EQ(c.security.tool_rate_limit.MaxCallsPerMin(), 10);
  EXPECT_EQ(c.tools.ssh.Timeout(), -1s);
}

// Adds one source at a time: no source gives an empty key, a variable name gives the looked-up
// value, and a literal key then overrides it.
TEST(Accessors, APIKeyPrefersTheLiteralKey) {
  config::IMDbToolCfg imdb;
  auto env = [](std::string_view name) {
    return name == "OMDB_KEY" ? std::string("from-env") : std::string();
  };
  EXPECT_EQ(imdb.ResolvedAPIKey(env), "");
  imdb.api_key_env = "OMDB_KEY";
  EXPECT_EQ(imdb.ResolvedAPIKey(env), "from-env");
  imdb.api_key = "literal";
  EXPECT_EQ(imdb.ResolvedAPIKey(env), "literal");

  config::ExchangeRateToolCfg fx;
  fx.api_key_env = "UNSET_KEY";
  // A named variable with no value gives an empty key, not an error.
  EXPECT_EQ(fx.ResolvedAPIKey(env), "");
  fx.api_key_env = "OMDB_KEY";
  EXPECT_EQ(fx.ResolvedAPIKey(env), "from-env");
}

// Zero and negative values both count as unset here. That includes the duration: -1s gives 30s,
// whereas the SSH tool's Timeout() passes -1s on.
TEST(Accessors, Orchestration) {
  config::OrchestrationCfg o;
  EXPECT_EQ(o.MaxIterations(), 3);
  EXPECT_EQ(o.DelegationTimeout(), 30s);
  EXPECT_DOUBLE_EQ(o.RepetitionThreshold(), 0.6);
  o.max_iterations = 1;
  o.delegation_timeout = 5s;
  o.repetition_threshold = 0.9;
  EXPECT_EQ(o.MaxIterations(), 1);
  EXPECT_EQ(o.DelegationTimeout(), 5s);
  EXPECT_DOUBLE_EQ(o.RepetitionThreshold(), 0.9);
  o.max_iterations = 0;
  o.delegation_timeout = -1s;
  o.repetition_threshold = -0.5;
  EXPECT_EQ(o.MaxIterations(), 3);
  EXPECT_EQ(o.DelegationTimeout(), 30s);
  EXPECT_DOUBLE_EQ(o.RepetitionThreshold(), 0.6);
}

}  // namespace
