/*
 * Tests that two agents cannot claim the same crypto store. Each case makes two claims on a fresh
 * CryptoStoreClaims: the first must pass, and the second must return an error text exactly where
 * the table expects a clash. The order counts, since the text names the second file as refused and
 * the first as the holder.
 */
#include "launcher/crypto_stores.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/temp_dir.h"

namespace launcher {
namespace {

config::AgentConfig encrypted(const std::string& storePath, bool enabled = true) {
  config::AgentConfig cfg;
  cfg.matrix.encryption.enabled = enabled;
  cfg.matrix.encryption.store_path = storePath;
  return cfg;
}

// Two agents whose stores are one file, however the paths are spelled, are refused at load;
// the error names both configuration files.
TEST(CryptoStoreClaims, OneStorePerAgent) {
  testutil::TempDir dir("store-claims");
  // Resolves links in the temporary path itself, so the link made below is the only one in play.
  const std::string base = std::filesystem::canonical(dir.Path()).string();
  std::filesystem::create_directories(base + "/real");
  std::filesystem::create_symlink(base + "/real", base + "/link");
  struct Case {
    std::string name;
    std::string first, second;
    bool secondEnabled;
    bool clash;
  };
  // In the second case "/b/../a/" comes down to "/a", although neither directory is ever created.
  const std::vector<Case> cases = {
      {"both empty: the working directory", "", "", true, true},
      {"spelled differently", base + "/a", base + "/b/../a/", true, true},
      {"through a link", base + "/real", base + "/link", true, true},
      {"relative and absolute", ".", std::filesystem::current_path().string(), true, true},
      {"different stores", base + "/a", base + "/b", true, false},
      {"second without encryption", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoStoreClaims claims;
    EXPECT_FALSE(claims.Claim(encrypted(c.first), "agents/one/config.yaml").has_value());
    auto clash = claims.Claim(encrypted(c.second, c.secondEnabled), "agents/two/config.yaml");
    ASSERT_EQ(clash.has_value(), c.clash);
    if (!c.clash) continue;
    EXPECT_NE(clash->find("of agents/two/config.yaml is already used by agents/one/config.yaml"),
              std::string::npos)
        << *clash;
    EXPECT_TRUE(clash->starts_with("matrix.encryption.store_path: crypto store /")) << *clash;
  }
}

}  // namespace
}  // namespace launcher
