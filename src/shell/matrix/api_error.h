// Errors for homeserver answers outside 2xx, in the homeserver's own terms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http.h"

#include "core/error.h"

namespace shell::matrix {

// "<METHOD> <path>: M_FORBIDDEN (HTTP 403): You are not in this room" (the query string is
// never part of the text). The kind follows the status: 400 invalid argument, 401/403
// permission denied, 404 not found, 429/5xx unavailable. Some homeservers repeat the
// access token in their error text: every occurrence of `token` becomes "[REDACTED]".
core::Error StatusError(const std::string& method, const std::string& path, int status,
                        const std::string& body, std::string_view token = {});

// The errcode of a Matrix error body; empty when there is none.
std::string ErrcodeOf(const std::string& body);

// The wait a 429 answer asks for: retry_after_ms in the body, else Retry-After seconds.
std::optional<core::Duration> RetryAfter(const std::string& body, const core::HttpHeaders& hdrs);

}  // namespace shell::matrix
