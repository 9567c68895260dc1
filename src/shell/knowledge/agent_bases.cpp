#include "shell/knowledge/agent_bases.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace shell::knowledge {
namespace {

// Agents built at the same time open the shared base together. SQLite does not wait but
// answers "database is locked" when a second connection switches a file to write-ahead
// logging while another sets it up (or checkpoints it on closing), so a locked file is
// tried again for a few seconds before the base is given up.
core::Result<std::unique_ptr<FileStore>> openStore(const std::string& dir, const std::string& db,
                                                   const core::Logger& logger) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(5);
  for (int attempt = 1;; ++attempt) {
    auto store = FileStore::New(dir, db, logger);
    if (store || !store.error().Is(core::ErrorKind::Unavailable) ||
        steady_clock::now() >= deadline) {
      return store;
    }
    std::this_thread::sleep_for(milliseconds(std::min(2 * attempt, 50)));
  }
}

}  // namespace

void AgentBases::Close() {
  if (Private) (void)Private->Close();
  if (Shared) (void)Shared->Close();
}

AgentBases OpenAgentBases(const config::AgentConfig& cfg, const std::string& dataDir,
                          const core::Logger& logger) {
  AgentBases out;
  const core::Context ctx = core::Context::Background();
  if (cfg.tools.knowledge.enabled) {
    const std::string db = (std::filesystem::path(dataDir) / "knowledge.db").string();
    auto store = openStore(cfg.tools.knowledge.Dir(cfg.agent.id), db, logger);
    if (!store) {
      logger.Error("knowledge_store_init_failed", {{"err", store.error()}});
    } else {
      out.Private = std::move(*store);
      if (auto st = out.Private->Sync(ctx); !st) {
        logger.Error("knowledge_sync_failed", {{"err", st.error()}});
      }
    }
  }
  if (cfg.tools.shared_knowledge.enabled) {
    const std::string dir = cfg.tools.shared_knowledge.Dir();
    const std::string db = cfg.tools.shared_knowledge.DbPath();
    auto store = openStore(dir, db, logger);
    if (!store) {
      logger.Error("shared_knowledge_store_init_failed", {{"err", store.error()}});
    } else {
      out.Shared = std::move(*store);
      if (auto st = out.Shared->Sync(ctx); !st) {
        logger.Error("shared_knowledge_sync_failed", {{"err", st.error()}});
      }
      logger.Info("shared knowledge enabled", {{"dir", dir}, {"db", db}});
    }
  }
  return out;
}

}  // namespace shell::knowledge
