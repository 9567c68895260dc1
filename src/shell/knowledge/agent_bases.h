// The knowledge bases of one agent: its private base and the shared one, each opened and
// indexed when its tools are enabled. A base that cannot be opened is logged and left out.
#pragma once

#include <memory>
#include <string>

#include "config/agent_config.h"
#include "core/log.h"
#include "shell/knowledge/file_store.h"

namespace shell::knowledge {

struct AgentBases {
  std::shared_ptr<FileStore> Private;  // tools.knowledge
  std::shared_ptr<FileStore> Shared;   // tools.shared_knowledge

  void Close();
};

// Private: tools.knowledge.dir (default agents/<id>/knowledge) with the index knowledge.db
// in dataDir. Shared: tools.shared_knowledge.dir and db_path (defaults knowledges and
// knowledges/data/knowledge.db). Each is synced right after opening; a failed sync is logged
// and the base still used.
AgentBases OpenAgentBases(const config::AgentConfig& cfg, const std::string& dataDir,
                          const core::Logger& logger);

}  // namespace shell::knowledge
