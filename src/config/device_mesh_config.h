// The optional `device_mesh` section. An agent without the section holds no record
// (AgentConfig::device_mesh is nullopt); the free functions below accept that case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace config {

struct DeviceMeshConfig {
  bool enabled = false;
  std::string host;
  std::string device_id;
  std::string mode;  // as written; see EffectiveMode()
  std::string device_agent_url;
  std::string device_agent_url_env;
  std::string manifest_id;  // no effect
  std::vector<std::string> tools_allowed;  // empty = all
  int timeout_seconds = 0;
  int client_timeout_s = 0;
  // Three states: nullopt when the key is absent (counts as true, see ShouldExposeViaMCP).
  std::optional<bool> expose_via_mcp;

  // "all" or "sudo" when mode is exactly that text, otherwise "user".
  std::string EffectiveMode() const;
  // The value of the variable named by device_agent_url_env when that is non-empty,
  // otherwise device_agent_url.
  std::string ResolvedDeviceAgentURL(const core::EnvLookup& lookup = core::GetEnv) const;
};

// host when non-empty, else device_id; empty for an absent section (nullptr / nullopt).
std::string ResolvedHost(const DeviceMeshConfig* dm);
std::string ResolvedHost(const std::optional<DeviceMeshConfig>& dm);

// timeout_seconds when above 0, else client_timeout_s; 0 for an absent section.
int ResolvedTimeoutSeconds(const DeviceMeshConfig* dm);
int ResolvedTimeoutSeconds(const std::optional<DeviceMeshConfig>& dm);

// False for an absent or disabled section; otherwise expose_via_mcp, true when that key is
// absent.
bool ShouldExposeViaMCP(const DeviceMeshConfig* dm);
bool ShouldExposeViaMCP(const std::optional<DeviceMeshConfig>& dm);

}  // namespace config
