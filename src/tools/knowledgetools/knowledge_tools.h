// The knowledge tools: search, read, write and list over a knowledge base, in a private
// set (knowledge_*) and a shared set (shared_knowledge_*) that differ only in names, texts
// and the base they are bound to.
#pragma once

#include <memory>
#include <vector>

#include "config/agent_config.h"
#include "core/log.h"
#include "pkg/knowledge/store.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::knowledgetools {

using KnowledgeStore = pkg::knowledge::Store;

Tool NewKnowledgeSearch(std::shared_ptr<KnowledgeStore> store);
Tool NewKnowledgeRead(std::shared_ptr<KnowledgeStore> store);
Tool NewKnowledgeWrite(std::shared_ptr<KnowledgeStore> store);
Tool NewKnowledgeList(std::shared_ptr<KnowledgeStore> store);
// shared_knowledge_search, _read, _write, _list.
std::vector<Tool> NewSharedKnowledgeTools(std::shared_ptr<KnowledgeStore> store);

// The catalogue's steps: the private tools when tools.knowledge.enabled and the store
// exists; the shared ones when tools.shared_knowledge.enabled and the shared store exists.
void RegisterPrivate(Registry& reg, const config::AgentConfig& cfg,
                     std::shared_ptr<KnowledgeStore> store, const core::Logger& logger);
void RegisterShared(Registry& reg, const config::AgentConfig& cfg,
                    std::shared_ptr<KnowledgeStore> store, const core::Logger& logger);

}  // namespace tools::knowledgetools
