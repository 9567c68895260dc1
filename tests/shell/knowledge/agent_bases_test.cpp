#include "shell/knowledge/agent_bases.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"

namespace shell::knowledge {
namespace {

// Agents built at the same time open one shared base, which none of them has created yet:
// every one of them gets it, indexed, and nobody logs a failure.
TEST(AgentBasesTogether, AgentsOpeningOneFreshSharedBaseAtOnceAllGetIt) {
  constexpr int kAgents = 8;
  constexpr int kRounds = 5;  // a fresh database file each round
  testutil::TempDir tmp{"knowledge-together"};
  tmp.Write("shared/intro.md", "# Intro\nwhat everybody knows");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto sink = std::make_shared<core::MemoryLogSink>();
    core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
    std::vector<AgentBases> bases(kAgents);
    std::vector<std::thread> agents;
    for (int i = 0; i < kAgents; ++i) {
      agents.emplace_back([&, i] {
        config::AgentConfig cfg;
        cfg.agent.id = "bot" + std::to_string(i);
        cfg.tools.shared_knowledge.enabled = true;
        cfg.tools.shared_knowledge.dir = tmp.Join("shared");
        cfg.tools.shared_knowledge.db_path =
            tmp.Join("data" + std::to_string(round) + "/knowledge.db");
        bases[i] = OpenAgentBases(cfg, tmp.Join("agent" + std::to_string(i)), logger);
      });
    }
    for (auto& t : agents) t.join();
    for (int i = 0; i < kAgents; ++i) {
      ASSERT_TRUE(bases[i].Shared) << i << "\n" << sink->Text();
      auto docs = bases[i].Shared->List(core::Context::Background());
      ASSERT_TRUE(docs.has_value()) << docs.error().Message();
      EXPECT_EQ(docs->size(), 1u);
    }
    EXPECT_EQ(sink->Text().find("failed"), std::string::npos) << sink->Text();
    for (auto& b : bases) b.Close();
  }
}

}  // namespace
}  // namespace shell::knowledge
