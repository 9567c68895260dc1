// The device an agent's crypto store belongs to, read without the store key.
#pragma once

#include <string>

#include "core/error.h"

namespace verify {

struct StoreDevice {
  std::string userId;
  std::string deviceId;
};

// storePath: the agent's matrix.encryption.store_path directory, or the crypto.db file.
core::Result<StoreDevice> ReadStoreDevice(const std::string& storePath);

}  // namespace verify
