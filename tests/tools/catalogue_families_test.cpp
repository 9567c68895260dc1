// The catalogue steps of the film, exchange-rate, knowledge and skills families: what an
// agent's configuration and opened dependencies give the model.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/log_capture.h"
#include "tools/catalogue.h"

namespace tools {
namespace {

using tools_test::LogCapture;

// The catalogue only hands these to the tools; registration never calls them.
class UnusedKnowledge : public pkg::knowledge::Store {
 public:
  core::Result<std::vector<pkg::knowledge::SearchResult>> Search(const core::Context&,
                                                                 const std::string&, int) override {
    return core::Fail("unused");
  }
  core::Result<pkg::knowledge::Document> Get(const core::Context&, const std::string&) override {
    return core::Fail("unused");
  }
  core::Status Put(const core::Context&, const pkg::knowledge::Document&) override {
    return core::Fail("unused");
  }
  core::Result<std::vector<pkg::knowledge::Document>> List(const core::Context&) override {
    return core::Fail("unused");
  }
};

// One object implements both interfaces, so the skills case can hand the same pointer over as
// loader and as executor.
class UnusedSkills : public pkg::skills::Library, public pkg::skills::ScriptRunner {
 public:
  core::Result<std::vector<pkg::skills::SkillMeta>> LoadMeta() const override { return core::Fail("unused"); }
  core::Result<pkg::skills::Skill> LoadSkill(const std::string&) const override { return core::Fail("unused"); }
  core::Result<std::string> ReadResource(const std::string&, const std::string&, size_t) const override {
    return core::Fail("unused");
  }
  // ScriptPath and Run have no error result to return, so they give back empty values where the
  // other methods fail.
  std::string ScriptPath(const pkg::skills::Skill&, const std::string&) const override { return ""; }
  pkg::skills::ScriptOutcome Run(const core::Context&, const std::string&,
                                 const std::vector<std::string>&) const override {
    return {};
  }
};

// Compares whole names, so "knowledge_search" is not found in a registry that has just
// "shared_knowledge_search".
bool hasFamilyTool(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Each row sets up a default configuration and empty dependencies, builds the registry and checks
// names that must be there and names that must not. The two fakes are created once and live longer
// than the rows, whose functions capture them by reference.
TEST(CatalogueFamilies, Table) {
  auto knowledge = std::make_shared<UnusedKnowledge>();
  auto skills = std::make_shared<UnusedSkills>();
  struct Case {
    const char* name;
    // Gets both objects because the families differ in what they need: imdb a switch, skills the
    // dependencies, knowledge a switch and a store.
    std::function<void(config::AgentConfig&, ToolDeps&)> setup;
    // Neither list has to be complete. Has an empty list when a row makes no claim of that kind.
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"nothing configured", [](config::AgentConfig&, ToolDeps&) {}, {"current_time", "get_weather", "matrix_send", "wikipedia_search"},
       {"imdb_search", "exchange_rate_get", "knowledge_search", "shared_knowledge_search", "skill_search"}},
      {"imdb", [](config::AgentConfig& c, ToolDeps&) { c.tools.imdb.enabled = true; }, {"imdb_search"}, {}},
      {"exchange with a key",
       [](config::AgentConfig& c, ToolDeps&) {
         c.tools.exchange_rate.enabled = true;
         c.tools.exchange_rate.api_key = "k";
       },
       {"exchange_rate_get", "exchange_rate_convert", "exchange_rate_list", "exchange_rate_historical"}, {}},
      {"knowledge enabled without a store",
       [](config::AgentConfig& c, ToolDeps&) { c.tools.knowledge.enabled = true; }, {}, {"knowledge_search"}},
      {"both knowledge bases",
       [&](config::AgentConfig& c, ToolDeps& d) {
         c.tools.knowledge.enabled = true;
         c.tools.shared_knowledge.enabled = true;
         // One store serves both bases; the tools differ by the "shared_" prefix of their names.
         // Four tools for each base give the eight names below.
         d.knowledgeStore = knowledge;
         d.sharedKnowledgeStore = knowledge;
       },
       {"knowledge_search", "knowledge_read", "knowledge_write", "knowledge_list", "shared_knowledge_search",
        "shared_knowledge_read", "shared_knowledge_write", "shared_knowledge_list"},
       {}},
      {"store present, switch off",
       [&](config::AgentConfig&, ToolDeps& d) { d.knowledgeStore = knowledge; }, {}, {"knowledge_search"}},
      {"skills",
       [&](config::AgentConfig&, ToolDeps& d) {
         // The configuration stays at its defaults here: the loader and the executor alone bring
         // in the four skill tools.
         d.skillLoader = skills;
         d.skillExecutor = skills;
       },
       {"skill_search", "skill_load", "skill_read_resource", "skill_run_script"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::AgentConfig cfg;
    ToolDeps deps;
    c.setup(cfg, deps);
    // The log is discarded because this table looks at names alone; the warnings of the exchange
    // family have their own test below.
    Registry reg = buildToolRegistry(cfg, deps, core::Logger::Discard());
    auto names = reg.Names();
    for (const auto& n : c.present) EXPECT_TRUE(hasFamilyTool(names, n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(hasFamilyTool(names, n)) << n;
  }
}

// An exchange section without a usable key leaves the four tools out, one warning each.
TEST(CatalogueFamilies, ExchangeWithoutKeyWarnsFourTimes) {
  LogCapture logs;
  config::AgentConfig cfg;
  cfg.tools.exchange_rate.enabled = true;
  // api_key is not set, and the variable named here is set to an empty value, so neither source
  // yields a key. An empty variable has to count like a missing one.
  cfg.tools.exchange_rate.api_key_env = "LAUNCHER_TEST_EMPTY_EXCHANGE_KEY";
  ::setenv("LAUNCHER_TEST_EMPTY_EXCHANGE_KEY", "", 1);
  Registry reg = buildToolRegistry(cfg, ToolDeps{}, logs.logger);
  // With start position 0, rfind can match only at the beginning of the name, so npos means that
  // the name lacks the prefix.
  for (const auto& n : reg.Names()) EXPECT_EQ(n.rfind("exchange_rate_", 0), std::string::npos) << n;
  int warnings = 0;
  for (auto& r : logs.Records()) {
    const std::string msg = r.value("msg", "");
    // Matching the end of the message leaves the tool's name in front open, so one test covers the
    // warnings of all four tools.
    if (msg.ends_with(" disabled: API key not configured")) ++warnings;
  }
  EXPECT_EQ(warnings, 4);
  // The family's closing message is still logged once, even though none of its tools was added; it
  // does not prove that they exist.
  EXPECT_EQ(logs.WithMsg("registered exchange rate tools").size(), 1u);
}

}  // namespace
}  // namespace tools
