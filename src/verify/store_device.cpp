/*
 * Finds the crypto database from a directory or file path and reads the user and device ids from
 * its meta table.
 */
#include "verify/store_device.h"

#include <filesystem>

#include "core/sqlite.h"

namespace verify {

core::Result<StoreDevice> ReadStoreDevice(const std::string& storePath) {
  std::filesystem::path p(storePath);
  std::error_code ec;
  // A directory gets "crypto.db" appended; anything else is taken as the file itself. The
  // error_code overloads report failures as false instead of throwing.
  if (std::filesystem::is_directory(p, ec)) p /= "crypto.db";
  if (!std::filesystem::exists(p, ec)) {
    return core::Fail("no crypto store at " + p.string() +
                          " (start the agent with encryption enabled first)",
                      core::ErrorKind::NotFound);
  }
  core::DatabaseOptions opts;
  // The store belongs to the agent, so it is neither changed nor created here.
  opts.read_only = true;
  opts.create = false;
  opts.wal = false;
  auto db = core::Database::Open(p.string(), opts);
  if (!db) return core::Wrap("open crypto store", db.error());
  StoreDevice out;
  // Each key is paired with the member that receives its value, so one query serves both.
  for (auto [key, field] : {std::pair{"user_id", &StoreDevice::userId},
                            std::pair{"device_id", &StoreDevice::deviceId}}) {
    auto row = db->QueryRow("SELECT value FROM meta WHERE key = ?", {std::string(key)});
    if (!row) return core::Wrap("read crypto store", row.error());
    out.*field = row->Text(0);
  }
  if (out.deviceId.empty()) return core::Fail("the crypto store names no device");
  return out;
}

}  // namespace verify
