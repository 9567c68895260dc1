/*
 * Masks a secret by searching a copy of the text and replacing matches there, leaving the caller's
 * text untouched.
 */
#include "shell/llm/redact.h"

namespace shell::llm {

std::string RedactSecret(std::string_view text, const std::string& secret) {
  std::string out(text);
  if (secret.size() < 4) return out;
  for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
    out.replace(pos, secret.size(), "[REDACTED]");
  }
  return out;
}

}  // namespace shell::llm
