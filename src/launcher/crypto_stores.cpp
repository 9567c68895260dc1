/*
 * Finds two agents of one load that would share an encryption store, by mapping each resolved
 * store path to the first configuration file that named it.
 */
#include "launcher/crypto_stores.h"

#include <filesystem>

#include <fmt/format.h>

namespace launcher {

std::optional<std::string> CryptoStoreClaims::Claim(const config::AgentConfig& cfg,
                                                    const std::string& path) {
  if (!cfg.matrix.encryption.enabled) return std::nullopt;
  // Spelled differently, the same file: compare where the names lead.
  std::error_code ec;
  const std::string configured = cfg.matrix.encryption.StoreFile();
  // The file need not exist yet: links are resolved for the part of the path that does.
  std::filesystem::path store = std::filesystem::weakly_canonical(
      std::filesystem::absolute(configured, ec), ec);
  if (ec) store = std::filesystem::absolute(configured).lexically_normal();
  // emplace leaves an existing entry alone, so it->second is the earlier file.
  auto [it, added] = owners_.emplace(store.string(), path);
  if (added) return std::nullopt;
  return fmt::format(
      "matrix.encryption.store_path: crypto store {} of {} is already used by {}; each agent "
      "needs a store of its own",
      store.string(), path, it->second);
}

}  // namespace launcher
