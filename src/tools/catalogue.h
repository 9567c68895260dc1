// The built-in tool catalogue: which tools an agent offers its model, built from the agent's
// configuration and the dependencies that could be opened, in a fixed registration order.
#pragma once

#include "config/agent_config.h"
#include "core/log.h"
#include "tools/registry.h"

namespace shell::matrix {
class MatrixSender;
}
namespace pkg::memory {
class Store;
}

namespace tools {

// Everything the catalogue's tools use besides the configuration. Each member may be null:
// the tools that need it are then left out (matrix_send, always present, fails its calls).
// The agent owns these objects and keeps them alive as long as the registry.
struct ToolDeps {
  // matrix_send posts through it.
  shell::matrix::MatrixSender* matrixSender = nullptr;
  // The memory tools; present only when memory.enabled and the store opened.
  pkg::memory::Store* memStore = nullptr;
  // Families still to come add theirs here: the SSH executor, the private and shared
  // knowledge stores, the MCP manager, the skills loader and script executor.
};

// A registry (logging through logger) holding the catalogue's tools for cfg. Registration
// never fails: a missing optional dependency leaves its tools out. memory_clear_context is not
// part of it: the agent adds it once its commands are installed.
Registry buildToolRegistry(const config::AgentConfig& cfg, const ToolDeps& deps,
                           const core::Logger& logger);

}  // namespace tools
