// The built-in tool catalogue: which tools an agent offers its model, built from the agent's
// configuration and the dependencies that could be opened, in a fixed registration order.
#pragma once

#include <memory>

#include "config/agent_config.h"
#include "core/log.h"
#include "pkg/knowledge/store.h"
#include "pkg/skills/skill.h"
#include "tools/memorytools/memory_tools.h"
#include "tools/memorytools/room_context.h"
#include "tools/registry.h"

namespace shell::matrix {
class MatrixSender;
}
namespace shell::effects {
class SSHExecutor;
}
namespace shell::mcp {
class Manager;
}
namespace pkg::devicemesh {
class ToolRegistry;
}

namespace tools {

// Everything the catalogue's tools use besides the configuration. Each member may be null:
// the tools that need it are then left out (matrix_send, always present, fails its calls).
// The agent owns these objects and keeps them alive as long as the registry.
struct ToolDeps {
  // matrix_send posts through it.
  shell::matrix::MatrixSender* matrixSender = nullptr;
  // The memory tools; present only when memory.enabled and the store opened.
  std::shared_ptr<pkg::memory::Store> memStore;
  // The room the agent is handling (memory_clear_context's default room).
  std::shared_ptr<memorytools::RoomContext> roomCtx;
  // ssh_command runs its commands through it (the agent's SSH executor).
  std::shared_ptr<shell::effects::SSHExecutor> sshExec;
  // The private and the shared knowledge base; each present only when enabled and opened.
  std::shared_ptr<pkg::knowledge::Store> knowledgeStore;
  std::shared_ptr<pkg::knowledge::Store> sharedKnowledgeStore;
  // The skills tree and the script runner; present only when skills.enabled.
  std::shared_ptr<const pkg::skills::Library> skillLoader;
  std::shared_ptr<const pkg::skills::ScriptRunner> skillExecutor;
  // The connected MCP servers (tools.mcp); their tools are registered when present.
  std::shared_ptr<shell::mcp::Manager> mcpManager;
  // The device-mesh registry (device_mesh); its tools are registered last.
  std::shared_ptr<pkg::devicemesh::ToolRegistry> deviceMesh;

};

// A registry (logging through logger) holding the catalogue's tools for cfg. Registration
// never fails: a missing optional dependency leaves its tools out. memory_clear_context is not
// part of it: the agent adds it once its commands are installed.
Registry buildToolRegistry(const config::AgentConfig& cfg, const ToolDeps& deps,
                           const core::Logger& logger);

// The last catalogue step, taken once the agent's commands are installed: memory_clear_context
// (clearing through clear, defaulting to deps.roomCtx's room) when tools.memory.enabled and a
// memory store exists. Returns whether it was registered.
bool RegisterMemoryClearContext(Registry& registry, const config::AgentConfig& cfg,
                                const ToolDeps& deps, memorytools::WindowClearer clear);

}  // namespace tools
