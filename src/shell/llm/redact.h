// Keeping API keys out of error texts built from what a server answered.
#pragma once

#include <string>
#include <string_view>

namespace shell::llm {

// text with every occurrence of secret replaced by "[REDACTED]". Secrets shorter than four
// bytes are left alone: replacing them would garble the text without protecting anything.
std::string RedactSecret(std::string_view text, const std::string& secret);

}  // namespace shell::llm
