#include "core/redact.h"

namespace core {

std::string RedactSecret(std::string text, std::string_view secret) {
  constexpr std::string_view kMark = "[REDACTED]";
  if (secret.size() < 4) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMark.size())) {
    text.replace(pos, secret.size(), kMark);
  }
  return text;
}

}  // namespace core
