// Shared plumbing of the tools that call public web services: where a service lives (a
// setting with the public service as default) and the shape of their GET requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/http.h"

namespace tools {

// The value of the environment variable envName, or fallback when it is unset or empty;
// without a trailing '/'.
std::string ServiceBaseURL(std::string_view envName, std::string_view fallback,
                           const core::EnvLookup& env = core::GetEnv);

// A GET with the tool's time-out whose body is read up to limit bytes (the rest is ignored;
// a cut body then fails to parse). Redirects are followed (up to 10) to http and https
// addresses only.
core::HttpRequest ServiceGet(std::string url, core::Duration timeout, size_t limit);

}  // namespace tools
