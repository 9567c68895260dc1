// What the action runner needs from the device-mesh tool registry: call one tool by name.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace shell::effects {

class DeviceMeshCaller {
 public:
  virtual ~DeviceMeshCaller() = default;
  // input is a JSON object; the result is any JSON value (null when the tool gave none).
  virtual core::Result<nlohmann::json> Call(const core::Context& ctx, const std::string& toolName,
                                            const nlohmann::json& input) = 0;
};

}  // namespace shell::effects
