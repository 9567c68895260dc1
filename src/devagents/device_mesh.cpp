/*
 * Turns the agent's device mesh configuration into a registry of callable tools and adapts that
 * registry to the interface the effects layer calls. The builder resolves the URL, sets up a
 * client, registers the built-in tools for the configured mode and then narrows them to the
 * allowed list. It gives null when the mesh is off, has no URL or ends up without tools, and the
 * adapter function passes that null on.
 */
#include "devagents/device_mesh.h"

#include <algorithm>

#include "shell/devicemesh/client.h"

namespace devagents {

namespace {

class RegistryCaller : public shell::effects::DeviceMeshCaller {
 public:
  explicit RegistryCaller(std::shared_ptr<pkg::devicemesh::ToolRegistry> r) : reg_(std::move(r)) {}
  core::Result<nlohmann::json> Call(const core::Context& ctx, const std::string& toolName,
                                    const nlohmann::json& input) override {
    return reg_->Call(ctx, toolName, input);
  }

 private:
  // Shared ownership keeps the registry alive as long as the caller exists.
  std::shared_ptr<pkg::devicemesh::ToolRegistry> reg_;
};

}  // namespace

std::shared_ptr<pkg::devicemesh::ToolRegistry> buildDeviceMeshRegistry(const config::AgentConfig& cfg,
                                                                       const core::Logger& logger) {
  if (!cfg.device_mesh || !cfg.device_mesh->enabled) return nullptr;
  const auto& dm = *cfg.device_mesh;
  const std::string url = dm.ResolvedDeviceAgentURL();
  const std::string host = config::ResolvedHost(cfg.device_mesh);
  if (url.empty()) {
    logger.Warn("device_mesh enabled but no URL resolved (neither device_agent_url nor URLEnv)",
                {{"url_env", dm.device_agent_url_env}, {"host", host}});
    return nullptr;
  }
  auto client = shell::devicemesh::NewClient(url);
  const int timeout = config::ResolvedTimeoutSeconds(cfg.device_mesh);
  // A timeout of zero or less selects the client's default.
  client->Timeout = timeout > 0 ? core::Duration(std::chrono::seconds(timeout))
                                : core::Duration(shell::devicemesh::kDefaultTimeout);
  auto reg = pkg::devicemesh::NewToolRegistry(client);
  const std::string mode = dm.EffectiveMode();
  auto names = pkg::devicemesh::RegisterBuiltins(*reg, mode);
  logger.Debug("device_mesh builtins registered", {{"mode", mode}, {"count", names.size()}, {"names", names}});
  // An empty list means no restriction, not that nothing is allowed.
  if (!dm.tools_allowed.empty()) {
    reg = pkg::devicemesh::FilterByAllowed(reg, dm.tools_allowed);
    for (const auto& n : dm.tools_allowed) {
      // Compared with the names registered before filtering, so a misspelt entry only causes a
      // warning and the valid ones stay usable.
      if (std::find(names.begin(), names.end(), n) == names.end()) {
        logger.Warn("device_mesh tools_allowed lists unknown tool", {{"name", n}, {"mode", mode}});
      }
    }
  }
  if (reg->Len() == 0) {
    logger.Warn("device_mesh registry empty after filter — skipping", {{"host", host}});
    return nullptr;
  }
  return reg;
}

std::shared_ptr<shell::effects::DeviceMeshCaller> DeviceMeshCallerFor(
    std::shared_ptr<pkg::devicemesh::ToolRegistry> registry) {
  if (!registry) return nullptr;
  return std::make_shared<RegistryCaller>(std::move(registry));
}

}  // namespace devagents
