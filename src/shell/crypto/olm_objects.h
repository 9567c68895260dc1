// Owning wrappers around libolm's objects: an account, a one-to-one session, inbound and
// outbound group sessions, and signature checks. Each keeps libolm's memory to itself,
// wipes it when destroyed (random bytes come from RandomSecretBytes of ssss.h; signatures are
// checked with Ed25519SignatureValid of cross_signing.h) and turns libolm's error codes into errors. Input buffers are
// copied first (libolm overwrites them). Pickles are encrypted with the caller's key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct OlmAccount;
struct OlmSession;
struct OlmInboundGroupSession;
struct OlmOutboundGroupSession;

namespace shell::crypto {

// The curve25519 and ed25519 keys of an account (unpadded base64).
struct IdentityKeys {
  std::string curve25519;
  std::string ed25519;
};

class OlmAccountObj {
 public:
  static core::Result<OlmAccountObj> Create();
  static core::Result<OlmAccountObj> Unpickle(std::string_view key, std::string_view pickle);
  OlmAccountObj(OlmAccountObj&&) noexcept;
  OlmAccountObj& operator=(OlmAccountObj&&) noexcept;
  ~OlmAccountObj();

  core::Result<std::string> Pickle(std::string_view key) const;
  IdentityKeys Identity() const;
  // The ed25519 signature of message (unpadded base64).
  std::string Sign(std::string_view message) const;
  size_t MaxOneTimeKeys() const;
  core::Status GenerateOneTimeKeys(size_t count);
  // Unpublished one-time keys: {"curve25519": {"<id>": "<key>"}} as JSON text.
  std::string OneTimeKeysJSON() const;
  core::Status GenerateFallbackKey();
  // The unpublished fallback key, same form as OneTimeKeysJSON.
  std::string UnpublishedFallbackKeyJSON() const;
  void MarkKeysAsPublished();
  core::Status RemoveOneTimeKeys(OlmSession* session);
  OlmAccount* Raw() const { return ptr_.get(); }

 private:
  OlmAccountObj() = default;
  struct Free { void operator()(OlmAccount* p) const; };
  std::unique_ptr<OlmAccount, Free> ptr_;
};

class OlmSessionObj {
 public:
  static core::Result<OlmSessionObj> CreateOutbound(const OlmAccountObj& account,
                                                    std::string_view theirIdentityKey,
                                                    std::string_view theirOneTimeKey);
  // From a pre-key message (type 0) sent by theirIdentityKey.
  static core::Result<OlmSessionObj> CreateInbound(OlmAccountObj& account,
                                                   std::string_view theirIdentityKey,
                                                   std::string_view preKeyMessage);
  static core::Result<OlmSessionObj> Unpickle(std::string_view key, std::string_view pickle);
  OlmSessionObj(OlmSessionObj&&) noexcept;
  OlmSessionObj& operator=(OlmSessionObj&&) noexcept;
  ~OlmSessionObj();

  core::Result<std::string> Pickle(std::string_view key) const;
  std::string Id() const;
  bool HasReceivedMessage() const;
  // Whether a pre-key message belongs to this session.
  bool MatchesInbound(std::string_view theirIdentityKey, std::string_view preKeyMessage) const;
  // Encrypts; type is 0 (pre-key) or 1 (normal).
  core::Result<std::pair<int, std::string>> Encrypt(std::string_view plaintext);
  core::Result<std::string> Decrypt(int type, std::string_view message);
  OlmSession* Raw() const { return ptr_.get(); }

 private:
  OlmSessionObj() = default;
  struct Free { void operator()(OlmSession* p) const; };
  std::unique_ptr<OlmSession, Free> ptr_;
};

class InboundGroupSessionObj {
 public:
  // From the session key of an m.room_key (signed form).
  static core::Result<InboundGroupSessionObj> Create(std::string_view sessionKey);
  // From an exported key (m.forwarded_room_key, key import).
  static core::Result<InboundGroupSessionObj> Import(std::string_view exportedKey);
  static core::Result<InboundGroupSessionObj> Unpickle(std::string_view key, std::string_view pickle);
  InboundGroupSessionObj(InboundGroupSessionObj&&) noexcept;
  InboundGroupSessionObj& operator=(InboundGroupSessionObj&&) noexcept;
  ~InboundGroupSessionObj();

  core::Result<std::string> Pickle(std::string_view key) const;
  std::string Id() const;
  uint32_t FirstKnownIndex() const;
  struct Plain {
    std::string text;
    uint32_t index = 0;
  };
  core::Result<Plain> Decrypt(std::string_view message);

 private:
  InboundGroupSessionObj() = default;
  struct Free { void operator()(OlmInboundGroupSession* p) const; };
  std::unique_ptr<OlmInboundGroupSession, Free> ptr_;
};

class OutboundGroupSessionObj {
 public:
  static core::Result<OutboundGroupSessionObj> Create();
  static core::Result<OutboundGroupSessionObj> Unpickle(std::string_view key, std::string_view pickle);
  OutboundGroupSessionObj(OutboundGroupSessionObj&&) noexcept;
  OutboundGroupSessionObj& operator=(OutboundGroupSessionObj&&) noexcept;
  ~OutboundGroupSessionObj();

  core::Result<std::string> Pickle(std::string_view key) const;
  std::string Id() const;
  uint32_t MessageIndex() const;
  // The session key at the current index, for m.room_key.
  std::string SessionKey() const;
  core::Result<std::string> Encrypt(std::string_view plaintext);

 private:
  OutboundGroupSessionObj() = default;
  struct Free { void operator()(OlmOutboundGroupSession* p) const; };
  std::unique_ptr<OlmOutboundGroupSession, Free> ptr_;
};

}  // namespace shell::crypto
