// The device agent's HTTP client: POST <base>/capability and GET <base>/health.
#pragma once

#include <memory>
#include <string>

#include "core/signal.h"
#include "pkg/devicemesh/protocol.h"

namespace shell::devicemesh {

inline constexpr auto kDefaultTimeout = std::chrono::seconds(30);

class Client : public pkg::devicemesh::Caller {
 public:
  std::string BaseURL;
  core::Duration Timeout{0};  // 0: kDefaultTimeout

  // Fills request_id, nonce and ts when unset, POSTs the request and decodes the answer.
  // An answer with status 400 or above is still taken when it carries a request_id or an
  // error text (the device's refusal); otherwise "http <status>: <body>".
  core::Result<pkg::devicemesh::CapabilityResponse> Call(
      const core::Context& ctx, const pkg::devicemesh::CapabilityRequest& req) override;

  struct Health {
    std::string device_id;
    std::string version;
  };
  core::Result<Health> CheckHealth(const core::Context& ctx);
};

std::shared_ptr<Client> NewClient(std::string baseURL);

// "req_" + 8 hex digits of the Unix time + 16 hex digits of random bytes.
core::Result<std::string> NewRequestID();
// 16 random bytes in standard Base64 without padding.
core::Result<std::string> NewNonce();

}  // namespace shell::devicemesh
