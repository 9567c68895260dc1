// Where an agent keeps the private seeds of its account's cross-signing keys once fetched
// from secret storage: a table of the crypto store, each seed encrypted with the store key.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/sqlite.h"

namespace shell::crypto {

// Raw 32-byte seeds; an empty member is a key not held.
struct CrossSigningSeeds {
  std::string master;
  std::string selfSigning;
  std::string userSigning;

  bool Empty() const { return master.empty() && selfSigning.empty() && userSigning.empty(); }
  ~CrossSigningSeeds();
};

class SeedStore {
 public:
  virtual ~SeedStore() = default;
  virtual core::Result<CrossSigningSeeds> Load() = 0;
  // Replaces what is held (empty members are removed).
  virtual core::Status Save(const CrossSigningSeeds& seeds) = 0;
};

class MemorySeedStore final : public SeedStore {
 public:
  core::Result<CrossSigningSeeds> Load() override;
  core::Status Save(const CrossSigningSeeds& seeds) override;

 private:
  std::mutex mu_;
  CrossSigningSeeds seeds_;
};

// The table cross_signing_seeds inside the crypto store file. A seed that does not decrypt
// with the store key (the key changed) reads as absent.
class SqliteSeedStore final : public SeedStore {
 public:
  static core::Result<std::unique_ptr<SqliteSeedStore>> Open(const std::string& storeFile,
                                                             std::string storeKey);
  ~SqliteSeedStore() override;
  core::Result<CrossSigningSeeds> Load() override;
  core::Status Save(const CrossSigningSeeds& seeds) override;

 private:
  SqliteSeedStore(core::Database db, std::string key);
  std::mutex mu_;
  core::Database db_;
  std::string key_;
};

}  // namespace shell::crypto
