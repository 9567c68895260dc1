// http_get and http_post: one request to a web address that passes the address rules
// (url_check.h) at every hop and on every connection, with the body cut at 64 KiB.
#pragma once

#include "config/agent_config.h"
#include "core/log.h"
#include "tools/http/url_check.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools::http {

inline constexpr size_t kMaxBodyBytes = 64 << 10;

Tool NewHTTPGet(const config::HTTPToolCfg& cfg);
Tool NewHTTPPost(const config::HTTPToolCfg& cfg);
// With a substituted address guard: for tests only.
Tool NewHTTPGet(const config::HTTPToolCfg& cfg, AddressGuard guard);
Tool NewHTTPPost(const config::HTTPToolCfg& cfg, AddressGuard guard);

// The catalogue step of the family: when tools.http.enabled, registers http_get and
// http_post and logs "registered http tools".
void RegisterHTTPTools(Registry& registry, const config::AgentConfig& cfg,
                       const core::Logger& logger);

}  // namespace tools::http
