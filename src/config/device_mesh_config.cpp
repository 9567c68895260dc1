/*
 * Resolves the device mesh section's effective settings from fields with fallbacks. The optional
 * overloads turn nullopt into a null pointer and defer to the pointer versions, so the rule for an
 * absent section stands in one place.
 */
#include "config/device_mesh_config.h"

namespace config {

std::string DeviceMeshConfig::EffectiveMode() const {
  if (mode == "all" || mode == "sudo") return mode;
  return "user";
}

std::string DeviceMeshConfig::ResolvedDeviceAgentURL(const core::EnvLookup& lookup) const {
  if (!device_agent_url_env.empty()) {
    std::string v = lookup(device_agent_url_env);
    // A variable that is named but empty falls through to the configured URL.
    if (!v.empty()) return v;
  }
  return device_agent_url;
}

std::string ResolvedHost(const DeviceMeshConfig* dm) {
  if (dm == nullptr) return {};
  return dm->host.empty() ? dm->device_id : dm->host;
}

std::string ResolvedHost(const std::optional<DeviceMeshConfig>& dm) {
  return ResolvedHost(dm ? &*dm : nullptr);
}

int ResolvedTimeoutSeconds(const DeviceMeshConfig* dm) {
  if (dm == nullptr) return 0;
  // The fallback is returned unchecked: 0 and -1 give -1.
  return dm->timeout_seconds > 0 ? dm->timeout_seconds : dm->client_timeout_s;
}

int ResolvedTimeoutSeconds(const std::optional<DeviceMeshConfig>& dm) {
  return ResolvedTimeoutSeconds(dm ? &*dm : nullptr);
}

bool ShouldExposeViaMCP(const DeviceMeshConfig* dm) {
  if (dm == nullptr || !dm->enabled) return false;
  // Reached only when enabled, so an explicit true can't expose a disabled section.
  return dm->expose_via_mcp.value_or(true);
}

bool ShouldExposeViaMCP(const std::optional<DeviceMeshConfig>& dm) {
  return ShouldExposeViaMCP(dm ? &*dm : nullptr);
}

}  // namespace config
