// The seam where end-to-end encryption plugs into the client: the sync loop hands the
// engine what it needs and asks it to decrypt, the senders ask it to encrypt. Callbacks,
// the listener and the send operations only ever see cleartext events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "shell/matrix/event.h"

namespace shell::matrix {

// The encryption-related parts of one /sync response.
struct SyncCryptoData {
  std::vector<Event> toDevice;                 // to_device.events
  std::vector<std::string> deviceListsChanged;  // device_lists.changed
  std::vector<std::string> deviceListsLeft;     // device_lists.left
  std::map<std::string, int64_t> oneTimeKeyCounts;  // device_one_time_keys_count
  std::vector<std::string> unusedFallbackKeyTypes;  // device_unused_fallback_key_types
};

class CryptoEngine {
 public:
  virtual ~CryptoEngine() = default;

  // Called once per sync, before any room event of that sync is dispatched, so keys
  // that arrive by to-device message can decrypt the same sync's room events.
  virtual void ProcessSync(const core::Context& ctx, const SyncCryptoData& data) = 0;
  // Every room state event the sync delivers (m.room.encryption, memberships, ...),
  // before it is dispatched.
  virtual void ObserveStateEvent(const core::Context& ctx, const Event& ev) = 0;
  // The cleartext of an m.room.encrypted event: type and content of the inner event,
  // room, sender and event id of the outer one, `decrypted` set. Fails with kind Pending
  // when the event's session is not known (yet): its room key may still come by to-device
  // message. Every other failure is for good.
  virtual core::Result<Event> Decrypt(const core::Context& ctx, const Event& encrypted) = 0;
  // Whether events sent to the room must be encrypted.
  virtual core::Result<bool> IsRoomEncrypted(const core::Context& ctx,
                                             const std::string& roomId) = 0;
  // Turns (type, content) into the encrypted event to send, in place.
  virtual core::Status Encrypt(const core::Context& ctx, const std::string& roomId,
                               std::string& eventType, nlohmann::json& content) = 0;
};

// The engine of a client without encryption: no room is encrypted, nothing decrypts.
// Engines that implement only some hooks may start from it.
class NoopCryptoEngine : public CryptoEngine {
 public:
  void ProcessSync(const core::Context&, const SyncCryptoData&) override {}
  void ObserveStateEvent(const core::Context&, const Event&) override {}
  core::Result<Event> Decrypt(const core::Context&, const Event&) override;
  core::Result<bool> IsRoomEncrypted(const core::Context&, const std::string&) override {
    return false;
  }
  core::Status Encrypt(const core::Context&, const std::string&, std::string&,
                       nlohmann::json&) override;
};

}  // namespace shell::matrix
