/*
 * Both cryptographic operations of the engine without encryption fail outright; Encrypt leaves the
 * caller's type and content untouched instead of passing cleartext off as encrypted.
 */
#include "shell/matrix/crypto.h"

namespace shell::matrix {

core::Result<Event> NoopCryptoEngine::Decrypt(const core::Context&, const Event&) {
  return core::Fail("encryption is not enabled for this client");
}

core::Status NoopCryptoEngine::Encrypt(const core::Context&, const std::string&, std::string&,
                                       nlohmann::json&) {
  return core::Fail("encryption is not enabled for this client");
}

}  // namespace shell::matrix
