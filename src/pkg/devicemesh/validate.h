// The JSON-schema subset device-mesh tools are checked against: type, properties, required,
// additionalProperties (false), items and enum.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace pkg::devicemesh {

core::Status ValidateValue(const std::string& path, const nlohmann::json* value,
                           const nlohmann::json& schema);

// The words validation errors use for a value's kind: text, number, boolean, list, object.
std::string KindName(const nlohmann::json& v);

}  // namespace pkg::devicemesh
