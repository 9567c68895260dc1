// The device agent's wire records and the calling interface the tool registry dispatches
// through (the HTTP client lives in shell/devicemesh).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace pkg::devicemesh {

// Sent to POST <base>/capability; keys in this order.
struct CapabilityRequest {
  std::string request_id;  // "req_" + 24 hex digits; made up when empty
  std::string capability;
  nlohmann::json args = nlohmann::json::object();
  std::string nonce;  // 16 random bytes, Base64 without padding; made up when empty
  int64_t ts = 0;     // Unix seconds; now when 0
};

struct CapabilityResponse {
  std::string request_id;
  bool ok = false;
  nlohmann::json result;  // null when absent
  std::string error;
  int64_t duration_ms = 0;
  std::string audit_hash;
};

// What dispatches a capability to a device agent.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual core::Result<CapabilityResponse> Call(const core::Context& ctx,
                                                const CapabilityRequest& req) = 0;
};

}  // namespace pkg::devicemesh
