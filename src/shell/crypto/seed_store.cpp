/*
 * Keeps cross-signing seeds either in memory or in an SQLite table with one encrypted row per
 * seed. Opening creates the table if needed, saving rewrites its content in one transaction, and
 * loading decrypts the rows whose usage matches a known slot. Both directions walk the same slot
 * table, which ties the stored usage text to a struct member. A mutex in each store keeps Load and
 * Save from overlapping.
 */
#include "shell/crypto/seed_store.h"

#include <openssl/crypto.h>

#include "shell/crypto/ssss.h"

namespace shell::crypto {
namespace {

// Each seed is sealed with the store key under its own name, so a row copied into another
// slot does not decrypt.
constexpr std::pair<const char*, std::string CrossSigningSeeds::*> kSlots[] = {
    {"master", &CrossSigningSeeds::master},
    {"self_signing", &CrossSigningSeeds::selfSigning},
    {"user_signing", &CrossSigningSeeds::userSigning},
};

// The name feeds the key derivation in ssss.cpp, so changing this prefix would make existing rows
// undecryptable.
std::string sealName(const char* usage) { return std::string("cross_signing_seed.") + usage; }

}  // namespace

CrossSigningSeeds::~CrossSigningSeeds() {
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be freed.
  for (std::string* s : {&master, &selfSigning, &userSigning}) OPENSSL_cleanse(s->data(), s->size());
}

core::Result<CrossSigningSeeds> MemorySeedStore::Load() {
  std::lock_guard lock(mu_);
  return seeds_;
}

core::Status MemorySeedStore::Save(const CrossSigningSeeds& seeds) {
  std::lock_guard lock(mu_);
  seeds_ = seeds;
  return core::Ok();
}

SqliteSeedStore::SqliteSeedStore(core::Database db, std::string key)
    : db_(std::move(db)), key_(std::move(key)) {}

SqliteSeedStore::~SqliteSeedStore() {
  (void)db_.Close();
  OPENSSL_cleanse(key_.data(), key_.size());
}

core::Result<std::unique_ptr<SqliteSeedStore>> SqliteSeedStore::Open(const std::string& storeFile,
                                                                     std::string storeKey) {
  core::DatabaseOptions opts;
  auto db = core::Database::Open(storeFile, opts);
  if (!db) return core::Wrap("open cross-signing seed store", db.error());
  if (auto st = db->Exec("CREATE TABLE IF NOT EXISTS cross_signing_seeds ("
                         " usage TEXT PRIMARY KEY, iv TEXT NOT NULL, ciphertext TEXT NOT NULL,"
                         " mac TEXT NOT NULL)");
      !st) {
    return core::Wrap("open cross-signing seed store", st.error());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SqliteSeedStore>(new SqliteSeedStore(std::move(*db), std::move(storeKey)));
}

core::Result<CrossSigningSeeds> SqliteSeedStore::Load() {
  std::lock_guard lock(mu_);
  auto rows = db_.Query("SELECT usage, iv, ciphertext, mac FROM cross_signing_seeds");
  if (!rows) return core::Wrap("load cross-signing seeds", rows.error());
  CrossSigningSeeds out;
  for (const auto& row : *rows) {
    const std::string usage = row.Text(0);
    for (const auto& [name, member] : kSlots) {
      if (usage != name) continue;
      auto plain = DecryptItem(key_, sealName(name), {row.Text(1), row.Text(2), row.Text(3)});
      // A row that fails to decrypt leaves its member empty and the loop goes on, so the other
      // seeds still load.
      if (plain) out.*member = std::move(*plain);
    }
  }
  return out;
}

core::Status SqliteSeedStore::Save(const CrossSigningSeeds& seeds) {
  std::lock_guard lock(mu_);
  // The delete and the inserts share one transaction, so the old rows are given up for good only
  // when Commit stores the new ones with them.
  auto tx = db_.Begin();
  if (!tx) return core::Wrap("save cross-signing seeds", tx.error());
  if (auto r = db_.Execute("DELETE FROM cross_signing_seeds"); !r) {
    return core::Wrap("save cross-signing seeds", r.error());
  }
  for (const auto& [name, member] : kSlots) {
    const std::string& seed = seeds.*member;
    // The delete above already removed this slot. Saving with only master set therefore leaves a
    // single row.
    if (seed.empty()) continue;
    auto item = EncryptItem(key_, sealName(name), seed);
    if (!item) return core::Wrap("save cross-signing seeds", item.error());
    auto r = db_.Execute("INSERT INTO cross_signing_seeds (usage, iv, ciphertext, mac) VALUES (?, ?, ?, ?)",
                         {std::string(name), item->iv, item->ciphertext, item->mac});
    if (!r) return core::Wrap("save cross-signing seeds", r.error());
  }
  if (auto st = tx->Commit(); !st) return core::Wrap("save cross-signing seeds", st.error());
  return core::Ok();
}

}  // namespace shell::crypto
