// Loading of the central security policy from its YAML files.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "pkg/security/policy.h"

namespace shell::security {

// Reads user-groups.yaml, agent-groups.yaml and permissions.yaml from dir, in that order,
// stopping at the first failure. A missing directory or file contributes nothing; a file that
// cannot be read fails with "security: reading <path>: <cause>", one that does not have the
// expected shape with "security: parsing <path>: <cause>". Never a partial policy.
core::Result<pkg::security::SecurityPolicy> Load(const std::filesystem::path& dir);

}  // namespace shell::security
