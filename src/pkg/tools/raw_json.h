// JSON objects whose member values are kept as their JSON texts.
#pragma once

#include <map>
#include <string>

#include "core/error.h"

namespace pkg::tools {

// Member name -> the member's value as JSON text (`"Madrid"`, `3`, `true`, `{"a":[1]}`).
// Action records hold arbitrary JSON arguments this way, so they stay plain values and
// the headers that carry them need no JSON library.
using RawJSONObject = std::map<std::string, std::string>;

// The object as compact JSON text, members in key order. Fails when a value is not a
// single valid JSON value.
core::Result<std::string> MarshalRawJSONObject(const RawJSONObject& object);

}  // namespace pkg::tools
