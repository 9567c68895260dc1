/*
 * Replaces a secret in texts and in error messages with a fixed mark.
 */
#include "tools/secret_text.h"

namespace tools {

std::string RedactSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  constexpr std::string_view kMark = "REDACTED";
  // Resuming behind the mark keeps a secret such as "RED" from matching inside it endlessly.
  for (size_t pos = out.find(secret); pos != std::string::npos;
       pos = out.find(secret, pos + kMark.size())) {
    out.replace(pos, secret.size(), kMark);
  }
  return out;
}

core::Error RedactError(const core::Error& err, std::string_view secret) {
  return core::Error(RedactSecret(err.Message(), secret), err.Kind());
}

}  // namespace tools
