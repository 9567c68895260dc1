// Keeping a secret out of texts that reach logs, audit lines and the model: services that
// take their key inside the request address (a query value or a path segment) may see it
// quoted back in transport errors.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tools {

// text with every occurrence of secret replaced by "REDACTED" (text itself when secret is
// empty).
std::string RedactSecret(std::string_view text, std::string_view secret);

// An error with the same kind whose whole text (causes included) has secret removed. The
// cause chain is flattened into the message, so no unredacted cause stays reachable.
core::Error RedactError(const core::Error& err, std::string_view secret);

}  // namespace tools
