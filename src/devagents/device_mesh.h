// The agent's device mesh: the registry of device-agent tools built from device_mesh, and
// the adapter through which the action runner calls it.
#pragma once

#include <memory>

#include "config/agent_config.h"
#include "core/log.h"
#include "pkg/devicemesh/registry.h"
#include "shell/effects/device_mesh_caller.h"

namespace devagents {

// Null when device_mesh is absent or disabled, no device-agent URL resolves, or no tool is
// left after the mode and tools_allowed.
std::shared_ptr<pkg::devicemesh::ToolRegistry> buildDeviceMeshRegistry(const config::AgentConfig& cfg,
                                                                       const core::Logger& logger);

// The registry as the action runner's DeviceMeshCaller.
std::shared_ptr<shell::effects::DeviceMeshCaller> DeviceMeshCallerFor(
    std::shared_ptr<pkg::devicemesh::ToolRegistry> registry);

}  // namespace devagents
