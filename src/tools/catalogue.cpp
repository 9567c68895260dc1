/*
 * Assembles the tools an agent offers its model into one Registry. buildToolRegistry runs first
 * and adds the tools group by group, passing each the configuration and the dependencies it needs.
 * RegisterMemoryClearContext later adds one more tool to the same registry, because its clear
 * function is available only after the first step. Missing dependencies are reported in the log or
 * by the return value, not as errors.
 */
#include "tools/catalogue.h"

#include "shell/matrix/sender.h"
#include "tools/clock/clock.h"
#include "tools/exchange/exchange.h"
#include "tools/devicemesh/device_mesh_tools.h"
#include "tools/mcptools/mcp_tools.h"
#include "tools/file/file_tools.h"
#include "tools/http/http_tools.h"
#include "tools/imdb/imdb.h"
#include "tools/knowledgetools/knowledge_tools.h"
#include "tools/skilltools/skill_tools.h"
#include "tools/matrix/matrix_send.h"
#include "tools/memorytools/memory_tools.h"
#include "tools/ssh/ssh_command.h"
#include "tools/weather/weather.h"
#include "tools/wikipedia/wikipedia.h"

namespace tools {

Registry buildToolRegistry(const config::AgentConfig& cfg, const ToolDeps& deps,
                           const core::Logger& logger) {
  Registry reg(logger);

  // The order matters where names collide: a later tool replaces an earlier one of the same
  // name.

  http::RegisterHTTPTools(reg, cfg, logger);
  ssh::RegisterSSHTool(reg, cfg, deps.sshExec, logger);
  file::RegisterFileTools(reg, cfg, logger);

  reg.Register(clock::NewCurrentTime());
  logger.Debug("registered current_time tool");
  reg.Register(weather::NewWeather());
  logger.Debug("registered weather tool");
  reg.Register(wikipedia::NewWikipediaSearch());
  logger.Debug("registered wikipedia_search tool");

  imdb::Register(reg, cfg.tools.imdb, logger);
  exchange::Register(reg, cfg.tools.exchange_rate, logger);

  // Registered without checking the sender, unlike the memory and device-mesh tools.
  reg.Register(matrix::NewMatrixSend(deps.matrixSender, cfg.tools.matrix_send));
  logger.Debug("registered matrix tool");

  // These need both the setting and an open store. All four get the same agent id and store, so
  // what one saves the others work on.
  if (cfg.tools.memory.enabled && deps.memStore) {
    reg.Register(memorytools::NewMemorySave(cfg.agent.id, deps.memStore));
    reg.Register(memorytools::NewMemoryRecall(cfg.agent.id, deps.memStore));
    reg.Register(memorytools::NewMemoryForget(cfg.agent.id, deps.memStore));
    reg.Register(memorytools::NewMemorySummary(cfg.agent.id, deps.memStore));
    logger.Debug("registered memory tools");
  } else if (cfg.tools.memory.enabled) {
    // Logged only if the configuration asks for the tools but no store exists; with the setting
    // off, their absence is silent.
    logger.Warn("memory tools not available", {{"err", "the memory store is off (memory.enabled)"}});
  }

  knowledgetools::RegisterPrivate(reg, cfg, deps.knowledgeStore, logger);
  knowledgetools::RegisterShared(reg, cfg, deps.sharedKnowledgeStore, logger);
  // The tools of every connected MCP server that has a tools.mcp.servers entry.
  mcptools::RegisterMCPTools(reg, deps.mcpManager.get(), cfg.tools.mcp.servers, logger);
  skilltools::Register(reg, cfg, deps.skillLoader, deps.skillExecutor, logger);
  // Device mesh tools, replacing any earlier tool of the same name.
  if (deps.deviceMesh) {
    auto dmTools = devicemesh::ToolsForLLM(deps.deviceMesh);
    std::vector<std::string> names;
    for (auto& t : dmTools) {
      // Copied before the move below, which may leave t.Def.Name empty.
      names.push_back(t.Def.Name);
      reg.Register(std::move(t));
    }
    logger.Info("device_mesh tools registered",
                {{"host", config::ResolvedHost(cfg.device_mesh)},
                 {"mode", cfg.device_mesh ? cfg.device_mesh->EffectiveMode() : std::string("user")},
                 {"count", names.size()},
                 {"names", names}});
  }

  return reg;
}

bool RegisterMemoryClearContext(Registry& registry, const config::AgentConfig& cfg,
                                const ToolDeps& deps, memorytools::WindowClearer clear) {
  // Same condition as for the other memory tools, so this one does not appear without them; on
  // false the registry is unchanged.
  if (!cfg.tools.memory.enabled || !deps.memStore) return false;
  registry.Register(memorytools::NewMemoryClearContext(std::move(clear), deps.roomCtx));
  return true;
}

}  // namespace tools
