/*
 * Keeps device tools in a map guarded by a shared mutex and turns a tool call into a capability
 * request. A call runs through lookup, schema check, argument mapping, dispatch by the shared
 * client and result mapping; the first step that fails ends it, with an error naming the tool or
 * its capability. The registration and filter functions at the end decide which specs a registry
 * holds, and so what can be called through it.
 */
#include "pkg/devicemesh/registry.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/devicemesh/validate.h"

namespace pkg::devicemesh {

using json = nlohmann::json;

void ToolRegistry::Register(ToolSpec spec) {
  // Exclusive, because readers may be walking the map. A spec registered under a name already
  // present replaces the earlier one.
  std::unique_lock lock(mu_);
  std::string name = spec.Name;
  tools_[name] = std::move(spec);
}

std::optional<ToolSpec> ToolRegistry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  // Handing out a copy lets Call go on using the spec after the lock is released, even if another
  // thread replaces the entry.
  return it->second;
}

std::vector<ToolSpec> ToolRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<ToolSpec> out;
  for (const auto& [k, v] : tools_) out.push_back(v);
  return out;
}

std::vector<std::string> ToolRegistry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : tools_) out.push_back(k);
  return out;
}

size_t ToolRegistry::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

core::Status ValidateInput(const ToolSpec& spec, const json& input) {
  if (spec.InputSchema.is_null()) return core::Ok();
  return ValidateValue("input", &input, spec.InputSchema);
}

core::Result<json> ToolRegistry::Call(const core::Context& ctx, const std::string& toolName,
                                      const json& inputIn) const {
  auto spec = Get(toolName);
  if (!spec) return core::Fail(fmt::format("devicemesh: unknown tool {}", json(toolName).dump()));
  // A call without arguments counts as {}; left null, it would fail an object schema with
  // "expected object, got null".
  const json input = inputIn.is_null() ? json::object() : inputIn;
  if (auto st = ValidateInput(*spec, input); !st) {
    return core::Wrap(fmt::format("devicemesh: invalid input for {}", json(toolName).dump()), st.error());
  }
  json args = input;
  if (spec->ArgMapping) {
    auto mapped = spec->ArgMapping(input);
    if (!mapped) {
      return core::Wrap(fmt::format("devicemesh: arg mapping for {}", json(toolName).dump()), mapped.error());
    }
    args = std::move(*mapped);
  }
  // Checked after validation and mapping, so bad input is reported as such even in a registry
  // without a client.
  if (!client_) {
    return core::Fail(fmt::format("devicemesh: registry has no Client (cannot dispatch {})",
                                  json(toolName).dump()));
  }
  CapabilityRequest req;
  req.capability = spec->Capability;
  req.args = args.is_null() ? json::object() : args;
  auto resp = client_->Call(ctx, req);
  if (!resp) return core::Wrap(fmt::format("devicemesh: dispatch {}", json(toolName).dump()), resp.error());
  // The exchange itself succeeded here, but the device may still have refused or failed the
  // capability.
  if (!resp->ok) {
    return core::Fail(fmt::format("devicemesh: {}: {}", spec->Capability,
                                  resp->error.empty() ? "capability returned ok=false with no error message"
                                                      : resp->error));
  }
  if (spec->ResultMapping) {
    auto mapped = spec->ResultMapping(resp->result);
    if (!mapped) {
      return core::Wrap(fmt::format("devicemesh: result mapping for {}", json(toolName).dump()), mapped.error());
    }
    return mapped;
  }
  return resp->result;
}

std::shared_ptr<ToolRegistry> NewToolRegistry(std::shared_ptr<Caller> client) {
  return std::make_shared<ToolRegistry>(std::move(client));
}

std::vector<std::string> RegisterBuiltins(ToolRegistry& registry, const RegistrationMode& mode) {
  std::vector<std::string> names;
  for (auto& spec : BuiltinSpecs()) {
    if (mode == ModeAll) {
      // every spec
    } else if (mode == ModeSudo) {
      // The flag is set on this local spec before it is registered, so the stored shell.eval asks
      // for approval whatever its built-in setting.
      if (spec.Name == "shell.eval") {
        spec.RequiresApproval = true;
      } else if (!spec.RequiresApproval) {
        continue;
      }
    } else if (spec.RequiresApproval) {
      continue;
    }
    names.push_back(spec.Name);
    registry.Register(std::move(spec));
  }
  return names;
}

std::shared_ptr<ToolRegistry> FilterByAllowed(std::shared_ptr<ToolRegistry> registry,
                                              const std::vector<std::string>& allowed) {
  if (!registry) return nullptr;
  if (allowed.empty()) return registry;
  auto out = NewToolRegistry(registry->Client());
  for (const auto& name : allowed) {
    // Names that aren't registered are skipped, so a list of unknown names gives an empty
    // registry, while an empty list restricts nothing.
    if (auto spec = registry->Get(name)) out->Register(std::move(*spec));
  }
  return out;
}

}  // namespace pkg::devicemesh
