// Keeps a client's own secrets out of texts built from what a server answered: some
// servers repeat the token or key they were sent (or refused) in their error text.
#pragma once

#include <string>
#include <string_view>

namespace core {

// text with every occurrence of secret replaced by "[REDACTED]". Secrets shorter than four
// bytes are left alone: replacing them would mangle ordinary words and hide nothing.
std::string RedactSecret(std::string text, std::string_view secret);

}  // namespace core
