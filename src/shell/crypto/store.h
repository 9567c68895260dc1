// The crypto store: one SQLite file (crypto.db) holding the Olm account, Olm and Megolm
// sessions, what is known of other users' devices, the encryption settings of rooms, the
// message indexes already decrypted and the sync position. Secret material is stored as
// libolm pickles encrypted with the store key; a check value written at creation makes a
// different store key fail the open instead of producing garbage later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "shell/crypto/olm_objects.h"

namespace shell::crypto {

struct StoredOlmSession {
  OlmSessionObj session;
  int64_t lastUsedMs = 0;
};

struct StoredInboundGroup {
  InboundGroupSessionObj session;
  std::string signingKey;  // ed25519 key of the device that sent the room key
  bool forwarded = false;
};

struct StoredOutboundGroup {
  OutboundGroupSessionObj session;
  int64_t createdMs = 0;
  int64_t messages = 0;
  // "<user id> <device id>" of every device the session key was sent to.
  std::vector<std::string> sharedWith;
};

class CryptoStore {
 public:
  // Opens (creating when missing, mode 0600) the store file; its directory must exist.
  // Fails when the store was written with another key, and while another holder (in this
  // process or another) has it open: the store stays locked until Close.
  static core::Result<std::unique_ptr<CryptoStore>> Open(const std::string& path,
                                                         std::string pickleKey);
  ~CryptoStore();
  core::Status Close();
  const std::string& Path() const { return path_; }

  // Writes made on this thread until the returned transaction commits reach the file
  // together, or not at all when it ends uncommitted. One at a time; reads inside it see
  // its writes.
  core::Result<core::Transaction> Begin();

  // Small named values (user, device, account label, sync position).
  core::Result<std::string> Meta(const std::string& key);
  core::Status SetMeta(const std::string& key, const std::string& value);

  core::Result<std::optional<OlmAccountObj>> LoadAccount();
  core::Status SaveAccount(const OlmAccountObj& account);

  // Sessions with one device's identity key, most recently used first.
  core::Result<std::vector<StoredOlmSession>> OlmSessions(const std::string& senderKey);
  core::Status SaveOlmSession(const std::string& senderKey, const OlmSessionObj& session,
                              int64_t lastUsedMs);

  core::Result<std::optional<StoredInboundGroup>> InboundGroup(const std::string& roomId,
                                                               const std::string& senderKey,
                                                               const std::string& sessionId);
  core::Status SaveInboundGroup(const std::string& roomId, const std::string& senderKey,
                                const std::string& signingKey, bool forwarded,
                                const InboundGroupSessionObj& session);

  core::Result<std::optional<StoredOutboundGroup>> OutboundGroup(const std::string& roomId);
  core::Status SaveOutboundGroup(const std::string& roomId, const StoredOutboundGroup& out);
  core::Status DeleteOutboundGroup(const std::string& roomId);

  // Device keys of a user as last fetched ({device id: signed device keys}), with its
  // cross-signing keys ({"master": ..., "self_signing": ...}); nullopt when not tracked.
  struct UserKeys {
    std::string devices;       // JSON text
    std::string crossSigning;  // JSON text
    bool outdated = true;
  };
  core::Result<std::optional<UserKeys>> TrackedUser(const std::string& userId);
  // Starts tracking the user (outdated) when it is not tracked yet.
  core::Status TrackUser(const std::string& userId);
  core::Status MarkOutdated(const std::string& userId);
  core::Status UntrackUser(const std::string& userId);
  core::Status SaveUserKeys(const std::string& userId, const std::string& devicesJSON,
                            const std::string& crossSigningJSON);
  core::Result<std::vector<std::string>> OutdatedUsers();

  // The event id that first used (session, index); nullopt when none did. Recording an
  // index that is already there keeps the first event id.
  core::Result<std::optional<std::string>> SeenIndex(const std::string& senderKey,
                                                     const std::string& sessionId,
                                                     uint32_t index);
  core::Status RecordIndex(const std::string& senderKey, const std::string& sessionId,
                           uint32_t index, const std::string& eventId);

  // The content of the room's m.room.encryption state (JSON text); nullopt when unknown.
  core::Result<std::optional<std::string>> RoomEncryption(const std::string& roomId);
  core::Status SetRoomEncryption(const std::string& roomId, const std::string& contentJSON);

 private:
  CryptoStore(core::Database db, std::string path, std::string key, int lockFd);
  std::string path_;
  std::string key_;
  core::Database db_;
  int lockFd_ = -1;  // holds the store's exclusive lock (flock on "<path>.lock") while open
};

// The store key: the hexadecimal value when one is given ("decode pickle_key_env: ..."
// for bad text), else the SHA-256 digest of the access token.
core::Result<std::string> DeriveStoreKey(const std::string& pickleKeyHex,
                                         const std::string& accessToken);

}  // namespace shell::crypto
