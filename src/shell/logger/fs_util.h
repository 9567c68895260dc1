// Small file-system helpers shared by the log writer, the sweep and the reader.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace shell::logger {

// "<op> <path>: <reason>" from an errno value, with a kind for the common cases
// (no such file -> NotFound, permission -> PermissionDenied).
core::Error osError(std::string_view op, std::string_view path, int err);

// Creates dir and its missing parents with mode 0755 (less the umask).
core::Status mkdirAll(const std::string& dir);

// base and name joined with one '/', "." and ".." parts resolved lexically.
std::string joinPath(std::string_view base, std::string_view name);

}  // namespace shell::logger
