// Capability-backed tool specs of the device mesh and the registry that validates, maps and
// dispatches their calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "pkg/devicemesh/protocol.h"

namespace pkg::devicemesh {

using ArgMappingFunc = std::function<core::Result<nlohmann::json>(const nlohmann::json& input)>;
using ResultMappingFunc = std::function<core::Result<nlohmann::json>(const nlohmann::json& result)>;

struct ToolSpec {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;  // null: no validation
  std::string Capability;
  ArgMappingFunc ArgMapping;        // may be empty
  ResultMappingFunc ResultMapping;  // may be empty
  bool RequiresApproval = false;
};

using RegistrationMode = std::string;
inline constexpr char ModeUser[] = "user";
inline constexpr char ModeAll[] = "all";
inline constexpr char ModeSudo[] = "sudo";

class ToolRegistry {
 public:
  explicit ToolRegistry(std::shared_ptr<Caller> client) : client_(std::move(client)) {}

  void Register(ToolSpec spec);
  std::optional<ToolSpec> Get(const std::string& name) const;
  std::vector<ToolSpec> List() const;  // sorted by name
  std::vector<std::string> Names() const;
  size_t Len() const;
  std::shared_ptr<Caller> Client() const { return client_; }
  // Validates input against the tool's input schema, maps it, dispatches the capability and maps
  // the result back. No lock is held while the device is called.
  core::Result<nlohmann::json> Call(const core::Context& ctx, const std::string& toolName,
                                    const nlohmann::json& input) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Caller> client_;
  std::map<std::string, ToolSpec> tools_;
};

std::shared_ptr<ToolRegistry> NewToolRegistry(std::shared_ptr<Caller> client);

// The sixteen built-in specs in their fixed order.
std::vector<ToolSpec> BuiltinSpecs();
// Registers the built-ins the mode allows ("all"; "sudo": shell.eval with approval and the
// specs that need approval; anything else: the specs that need none). Returns their names in
// built-in order.
std::vector<std::string> RegisterBuiltins(ToolRegistry& registry, const RegistrationMode& mode);
// A registry with the same client holding only the listed specs; the same registry for an
// empty list; null for a null registry.
std::shared_ptr<ToolRegistry> FilterByAllowed(std::shared_ptr<ToolRegistry> registry,
                                              const std::vector<std::string>& allowed);
// The input checked against the tool's input schema (root path "input").
core::Status ValidateInput(const ToolSpec& spec, const nlohmann::json& input);

}  // namespace pkg::devicemesh
