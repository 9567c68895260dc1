/*
 * Opens up to two document stores in independent blocks, so an error from one base does not keep
 * the other from opening. A pointer in the returned AgentBases is empty when its base is disabled
 * or failed to open, so callers test it before use. Close ends both stores.
 */
#include "shell/knowledge/agent_bases.h"

#include <filesystem>

namespace shell::knowledge {

void AgentBases::Close() {
  // Empty bases are skipped, and a close error is dropped since this method has no result to carry
  // it.
  if (Private) (void)Private->Close();
  if (Shared) (void)Shared->Close();
}

AgentBases OpenAgentBases(const config::AgentConfig& cfg, const std::string& dataDir,
                          const core::Logger& logger) {
  AgentBases out;
  const core::Context ctx = core::Context::Background();
  if (cfg.tools.knowledge.enabled) {
    const std::string db = (std::filesystem::path(dataDir) / "knowledge.db").string();
    auto store = FileStore::New(cfg.tools.knowledge.Dir(cfg.agent.id), db, logger);
    if (!store) {
      logger.Error("knowledge_store_init_failed", {{"err", store.error()}});
    } else {
      out.Private = std::move(*store);
      // Runs before the function returns, so opening takes longer the more files the directory
      // holds.
      if (auto st = out.Private->Sync(ctx); !st) {
        logger.Error("knowledge_sync_failed", {{"err", st.error()}});
      }
    }
  }
  if (cfg.tools.shared_knowledge.enabled) {
    const std::string dir = cfg.tools.shared_knowledge.Dir();
    const std::string db = cfg.tools.shared_knowledge.DbPath();
    auto store = FileStore::New(dir, db, logger);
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
