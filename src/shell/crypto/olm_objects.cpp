/*
 * Wraps libolm's C objects (account, one-to-one session, inbound and outbound group session) in
 * movable C++ owners. An object lives in a malloc block held by ptr_, whose Free deleter wipes and
 * releases it. The methods mostly follow one pattern: ask libolm for a buffer length, allocate,
 * make the call, and turn olm_error() into a core::Error carrying the object's last error text.
 * Input that libolm overwrites is first copied into a Scratch. Changes stay in memory until the
 * caller stores a new Pickle, so calls that advance a ratchet or add or remove keys need one
 * afterwards.
 */
#include "shell/crypto/olm_objects.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "shell/crypto/ssss.h"

namespace shell::crypto {

namespace {

// libolm builds its objects inside memory the caller provides, so the size and the init function
// must belong to the same type. The block comes from malloc because the Free deleters hand it to
// std::free.
template <class T>
T* allocate(size_t size, T* (*init)(void*)) {
  void* mem = std::malloc(size);
  if (mem == nullptr) throw std::bad_alloc();
  return init(mem);
}

// A scratch buffer that is wiped when it goes away (it may hold keys or plaintext).
struct Scratch {
  explicit Scratch(size_t n) : bytes(n, '\0') {}
  // Copies the view, so the caller's bytes stay intact when libolm decodes or decrypts in place.
  explicit Scratch(std::string_view s) : bytes(s) {}
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
  // away.
  ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes.data()); }
  size_t size() const { return bytes.size(); }
  std::string bytes;
};

// The detail text is copied into the error, so it stays valid after the failed object, which owns
// the original, has been destroyed.
core::Error olmError(std::string_view what, const char* detail) {
  return core::Error(fmt::format("{}: {}", what, detail ? detail : "unknown libolm error"));
}

}  // namespace

// ---- account ----

void OlmAccountObj::Free::operator()(OlmAccount* p) const {
  // The clear call wipes the key material and has to come before free, which leaves the memory's
  // contents alone.
  olm_clear_account(p);
  std::free(p);
}

// A moved-from account holds no object; it may be destroyed or assigned to, but its other methods
// would pass null to libolm.
OlmAccountObj::OlmAccountObj(OlmAccountObj&&) noexcept = default;
OlmAccountObj& OlmAccountObj::operator=(OlmAccountObj&&) noexcept = default;
OlmAccountObj::~OlmAccountObj() = default;

core::Result<OlmAccountObj> OlmAccountObj::Create() {
  OlmAccountObj a;
  a.ptr_.reset(allocate(olm_account_size(), &olm_account));
  // libolm draws no randomness itself: it states how many bytes it needs and the caller supplies
  // them. The other generating calls below work the same way.
  Scratch random(RandomSecretBytes(olm_create_account_random_length(a.ptr_.get())));
  if (olm_create_account(a.ptr_.get(), random.data(), random.size()) == olm_error()) {
    return core::Fail(olmError("create olm account", olm_account_last_error(a.ptr_.get())));
  }
  return a;
}

// Restores an account from the text Pickle made with the same key; another key or a damaged pickle
// gives an error, and the half-made object is freed on return.
core::Result<OlmAccountObj> OlmAccountObj::Unpickle(std::string_view key, std::string_view pickle) {
  OlmAccountObj a;
  a.ptr_.reset(allocate(olm_account_size(), &olm_account));
  // libolm decodes and decrypts the pickle inside the buffer it is given, hence the copy; this
  // holds for the other Unpickle methods too.
  Scratch buf(pickle);
  if (olm_unpickle_account(a.ptr_.get(), key.data(), key.size(), buf.data(), buf.size()) ==
      olm_error()) {
    return core::Fail(olmError("unpickle olm account", olm_account_last_error(a.ptr_.get())));
  }
  return a;
}

// Returns the account's private keys encrypted under key, as base64 text. The account itself does
// not change, so it can be pickled as often as needed.
core::Result<std::string> OlmAccountObj::Pickle(std::string_view key) const {
  std::string out(olm_pickle_account_length(ptr_.get()), '\0');
  if (olm_pickle_account(ptr_.get(), key.data(), key.size(), out.data(), out.size()) ==
      olm_error()) {
    return core::Fail(olmError("pickle olm account", olm_account_last_error(ptr_.get())));
  }
  return out;
}

IdentityKeys OlmAccountObj::Identity() const {
  std::string out(olm_account_identity_keys_length(ptr_.get()), '\0');
  olm_account_identity_keys(ptr_.get(), out.data(), out.size());
  // {"curve25519":"...","ed25519":"..."}: parsed by hand to keep JSON out of this file.
  auto field = [&](std::string_view name) {
    // For {"curve25519":"abc",...} the needle is 14 characters long and found at 1, so the value
    // starts at 15, the closing quote is at 18, and substr(15, 3) gives "abc". Keys are base64, so
    // no quote or escape can occur inside a value. A missing field gives an empty string.
    std::string needle = fmt::format("\"{}\":\"", name);
    auto at = out.find(needle);
    if (at == std::string::npos) return std::string();
    at += needle.size();
    return out.substr(at, out.find('"', at) - at);
  };
  return IdentityKeys{field("curve25519"), field("ed25519")};
}

// Gives the ed25519 signature as unpadded base64 over exactly these bytes; a signer of JSON must
// pass the canonical form, or others cannot verify it.
std::string OlmAccountObj::Sign(std::string_view message) const {
  std::string sig(olm_account_signature_length(ptr_.get()), '\0');
  olm_account_sign(ptr_.get(), message.data(), message.size(), sig.data(), sig.size());
  return sig;
}

// The number of one-time keys the account can hold, not the number it holds now.
size_t OlmAccountObj::MaxOneTimeKeys() const {
  return olm_account_max_number_of_one_time_keys(ptr_.get());
}

// Adds count new key pairs to the account. Going past MaxOneTimeKeys makes libolm discard the
// oldest ones, and messages that use a discarded key can no longer be opened. The private halves
// exist just in this object until it is pickled, so save it before uploading.
core::Status OlmAccountObj::GenerateOneTimeKeys(size_t count) {
  Scratch random(RandomSecretBytes(olm_account_generate_one_time_keys_random_length(ptr_.get(), count)));
  if (olm_account_generate_one_time_keys(ptr_.get(), count, random.data(), random.size()) ==
      olm_error()) {
    return core::Fail(olmError("generate one-time keys", olm_account_last_error(ptr_.get())));
  }
  return core::Ok();
}

// Lists the public halves of the one-time keys not yet marked as published, by key id under
// "curve25519". Until MarkKeysAsPublished is called, the same keys are listed again.
std::string OlmAccountObj::OneTimeKeysJSON() const {
  std::string out(olm_account_one_time_keys_length(ptr_.get()), '\0');
  olm_account_one_time_keys(ptr_.get(), out.data(), out.size());
  return out;
}

// Replaces the current fallback key. libolm keeps one previous key besides it, so messages already
// under way can still be opened, but a second replacement drops that one.
core::Status OlmAccountObj::GenerateFallbackKey() {
  Scratch random(RandomSecretBytes(olm_account_generate_fallback_key_random_length(ptr_.get())));
  if (olm_account_generate_fallback_key(ptr_.get(), random.data(), random.size()) == olm_error()) {
    return core::Fail(olmError("generate fallback key", olm_account_last_error(ptr_.get())));
  }
  return core::Ok();
}

// Once the fallback key is marked as published, the object under "curve25519" is empty.
std::string OlmAccountObj::UnpublishedFallbackKeyJSON() const {
  std::string out(olm_account_unpublished_fallback_key_length(ptr_.get()), '\0');
  olm_account_unpublished_fallback_key(ptr_.get(), out.data(), out.size());
  return out;
}

// Covers the one-time keys and the fallback key together. Call it after the homeserver has
// accepted them: marked keys no longer show up in the two listings above, so a failed upload could
// not be repeated from there.
void OlmAccountObj::MarkKeysAsPublished() { olm_account_mark_keys_as_published(ptr_.get()); }

// Drops the one-time key that an inbound session was made from. CreateInbound leaves it in the
// account, so this is a separate step, and it fails if the account has no key matching the
// session.
core::Status OlmAccountObj::RemoveOneTimeKeys(OlmSession* session) {
  if (olm_remove_one_time_keys(ptr_.get(), session) == olm_error()) {
    return core::Fail(olmError("remove one-time key", olm_account_last_error(ptr_.get())));
  }
  return core::Ok();
}

// ---- one-to-one session ----

void OlmSessionObj::Free::operator()(OlmSession* p) const {
  olm_clear_session(p);
  std::free(p);
}

OlmSessionObj::OlmSessionObj(OlmSessionObj&&) noexcept = default;
OlmSessionObj& OlmSessionObj::operator=(OlmSessionObj&&) noexcept = default;
OlmSessionObj::~OlmSessionObj() = default;

// Starts a session towards a device from its identity key and a one-time key claimed for it, both
// in base64. The account is just read, so it needs no new pickle; the session does.
core::Result<OlmSessionObj> OlmSessionObj::CreateOutbound(const OlmAccountObj& account,
                                                          std::string_view theirIdentityKey,
                                                          std::string_view theirOneTimeKey) {
  OlmSessionObj s;
  s.ptr_.reset(allocate(olm_session_size(), &olm_session));
  Scratch random(RandomSecretBytes(olm_create_outbound_session_random_length(s.ptr_.get())));
  if (olm_create_outbound_session(s.ptr_.get(), account.Raw(), theirIdentityKey.data(),
                                  theirIdentityKey.size(), theirOneTimeKey.data(),
                                  theirOneTimeKey.size(), random.data(),
                                  random.size()) == olm_error()) {
    return core::Fail(olmError("create outbound olm session", olm_session_last_error(s.ptr_.get())));
  }
  return s;
}

// Builds the receiving side from a pre-key message, looking up in the account the private half of
// the one-time key it names. It fails if that key is gone or the message carries another identity
// key. The message is not decrypted here; pass the same text to Decrypt afterwards.
core::Result<OlmSessionObj> OlmSessionObj::CreateInbound(OlmAccountObj& account,
                                                         std::string_view theirIdentityKey,
                                                         std::string_view preKeyMessage) {
  OlmSessionObj s;
  s.ptr_.reset(allocate(olm_session_size(), &olm_session));
  // The library overwrites the message while decoding it, and the caller still needs the original
  // for Decrypt.
  Scratch msg(preKeyMessage);
  if (olm_create_inbound_session_from(s.ptr_.get(), account.Raw(), theirIdentityKey.data(),
                                      theirIdentityKey.size(), msg.data(),
                                      msg.size()) == olm_error()) {
    return core::Fail(olmError("create inbound olm session", olm_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<OlmSessionObj> OlmSessionObj::Unpickle(std::string_view key, std::string_view pickle) {
  OlmSessionObj s;
  s.ptr_.reset(allocate(olm_session_size(), &olm_session));
  Scratch buf(pickle);
  if (olm_unpickle_session(s.ptr_.get(), key.data(), key.size(), buf.data(), buf.size()) ==
      olm_error()) {
    return core::Fail(olmError("unpickle olm session", olm_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<std::string> OlmSessionObj::Pickle(std::string_view key) const {
  std::string out(olm_pickle_session_length(ptr_.get()), '\0');
  if (olm_pickle_session(ptr_.get(), key.data(), key.size(), out.data(), out.size()) ==
      olm_error()) {
    return core::Fail(olmError("pickle olm session", olm_session_last_error(ptr_.get())));
  }
  return out;
}

// Both ends of a session compute the same id, so it can serve as a key for finding the session in
// a store.
std::string OlmSessionObj::Id() const {
  std::string out(olm_session_id_length(ptr_.get()), '\0');
  olm_session_id(ptr_.get(), out.data(), out.size());
  return out;
}

// Until this is true, Encrypt keeps producing pre-key messages, since the other side has not yet
// shown that it has the session.
bool OlmSessionObj::HasReceivedMessage() const {
  return olm_session_has_received_message(ptr_.get()) != 0;
}

bool OlmSessionObj::MatchesInbound(std::string_view theirIdentityKey,
                                   std::string_view preKeyMessage) const {
  Scratch msg(preKeyMessage);
  size_t r = olm_matches_inbound_session_from(ptr_.get(), theirIdentityKey.data(),
                                              theirIdentityKey.size(), msg.data(), msg.size());
  // libolm answers 1 for a match, 0 for none and olm_error() for a malformed message; comparing
  // with 1 counts the error as no match.
  return r == 1;
}

core::Result<std::pair<int, std::string>> OlmSessionObj::Encrypt(std::string_view plaintext) {
  // This describes the next message to be encrypted, 0 for pre-key and 1 for normal, and the
  // receiver needs it to decrypt.
  int type = static_cast<int>(olm_encrypt_message_type(ptr_.get()));
  // The amount depends on the ratchet's state: it is zero while the current sending chain goes on
  // and a new key's worth when a chain has to be started. So it must be asked for right before
  // encrypting.
  Scratch random(RandomSecretBytes(olm_encrypt_random_length(ptr_.get())));
  std::string out(olm_encrypt_message_length(ptr_.get(), plaintext.size()), '\0');
  size_t n = olm_encrypt(ptr_.get(), plaintext.data(), plaintext.size(), random.data(),
                         random.size(), out.data(), out.size());
  if (n == olm_error()) {
    return core::Fail(olmError("olm encrypt", olm_session_last_error(ptr_.get())));
  }
  out.resize(n);
  return std::pair{type, std::move(out)};
}

// Decrypts one message and advances the ratchet, so the session must be pickled again before the
// result is relied on. The type is the one Encrypt returned on the sending side.
core::Result<std::string> OlmSessionObj::Decrypt(int type, std::string_view message) {
  // Even asking for the maximum length destroys the buffer, so the probe and the real decryption
  // each get a copy of their own.
  Scratch probe(message);
  size_t max = olm_decrypt_max_plaintext_length(ptr_.get(), static_cast<size_t>(type), probe.data(),
                                                probe.size());
  if (max == olm_error()) {
    return core::Fail(olmError("olm decrypt", olm_session_last_error(ptr_.get())));
  }
  Scratch msg(message);
  std::string out(max, '\0');
  size_t n = olm_decrypt(ptr_.get(), static_cast<size_t>(type), msg.data(), msg.size(),
                         out.data(), out.size());
  if (n == olm_error()) {
    return core::Fail(olmError("olm decrypt", olm_session_last_error(ptr_.get())));
  }
  // The maximum still counts the cipher's padding: a 5-byte plaintext comes as a 16-byte block, so
  // max is 16, n is 5, and the tail is cut off.
  out.resize(n);
  return out;
}

// ---- inbound group session ----

void InboundGroupSessionObj::Free::operator()(OlmInboundGroupSession* p) const {
  olm_clear_inbound_group_session(p);
  std::free(p);
}

InboundGroupSessionObj::InboundGroupSessionObj(InboundGroupSessionObj&&) noexcept = default;
InboundGroupSessionObj& InboundGroupSessionObj::operator=(InboundGroupSessionObj&&) noexcept = default;
InboundGroupSessionObj::~InboundGroupSessionObj() = default;

// Takes the signed session key that a sender shares for its room session; libolm checks the
// signature against the signing key contained in it.
core::Result<InboundGroupSessionObj> InboundGroupSessionObj::Create(std::string_view sessionKey) {
  InboundGroupSessionObj s;
  s.ptr_.reset(allocate(olm_inbound_group_session_size(), &olm_inbound_group_session));
  if (olm_init_inbound_group_session(s.ptr_.get(),
                                     reinterpret_cast<const uint8_t*>(sessionKey.data()),
                                     sessionKey.size()) == olm_error()) {
    return core::Fail(olmError("create inbound group session",
                               olm_inbound_group_session_last_error(s.ptr_.get())));
  }
  return s;
}

// Takes the export format, which carries no signature, so unlike with Create the text alone does
// not prove that it comes from the session's creator.
core::Result<InboundGroupSessionObj> InboundGroupSessionObj::Import(std::string_view exportedKey) {
  InboundGroupSessionObj s;
  s.ptr_.reset(allocate(olm_inbound_group_session_size(), &olm_inbound_group_session));
  if (olm_import_inbound_group_session(s.ptr_.get(),
                                       reinterpret_cast<const uint8_t*>(exportedKey.data()),
                                       exportedKey.size()) == olm_error()) {
    return core::Fail(olmError("import inbound group session",
                               olm_inbound_group_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<InboundGroupSessionObj> InboundGroupSessionObj::Unpickle(std::string_view key,
                                                                      std::string_view pickle) {
  InboundGroupSessionObj s;
  s.ptr_.reset(allocate(olm_inbound_group_session_size(), &olm_inbound_group_session));
  Scratch buf(pickle);
  if (olm_unpickle_inbound_group_session(s.ptr_.get(), key.data(), key.size(), buf.data(),
                                         buf.size()) == olm_error()) {
    return core::Fail(olmError("unpickle inbound group session",
                               olm_inbound_group_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<std::string> InboundGroupSessionObj::Pickle(std::string_view key) const {
  std::string out(olm_pickle_inbound_group_session_length(ptr_.get()), '\0');
  if (olm_pickle_inbound_group_session(ptr_.get(), key.data(), key.size(), out.data(),
                                       out.size()) == olm_error()) {
    return core::Fail(olmError("pickle inbound group session",
                               olm_inbound_group_session_last_error(ptr_.get())));
  }
  return out;
}

std::string InboundGroupSessionObj::Id() const {
  std::string out(olm_inbound_group_session_id_length(ptr_.get()), '\0');
  olm_inbound_group_session_id(ptr_.get(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// The ratchet runs forwards and cannot be turned back: a session received at index 5 decrypts
// messages 5 and later, while message 3 fails.
uint32_t InboundGroupSessionObj::FirstKnownIndex() const {
  return olm_inbound_group_session_first_known_index(ptr_.get());
}

// Decrypts a room message and reports the index it was sent at. libolm decrypts the same message
// again without complaint, so noticing a replay is left to the caller, who has to compare indexes.
// As with Olm messages, the length probe uses up its own copy.
core::Result<InboundGroupSessionObj::Plain> InboundGroupSessionObj::Decrypt(std::string_view message) {
  Scratch probe(message);
  size_t max = olm_group_decrypt_max_plaintext_length(ptr_.get(), probe.data(), probe.size());
  if (max == olm_error()) {
    return core::Fail(olmError("megolm decrypt", olm_inbound_group_session_last_error(ptr_.get())));
  }
  Scratch msg(message);
  std::string out(max, '\0');
  uint32_t index = 0;
  size_t n = olm_group_decrypt(ptr_.get(), msg.data(), msg.size(),
                               reinterpret_cast<uint8_t*>(out.data()), out.size(), &index);
  if (n == olm_error()) {
    return core::Fail(olmError("megolm decrypt", olm_inbound_group_session_last_error(ptr_.get())));
  }
  out.resize(n);
  return Plain{std::move(out), index};
}

// ---- outbound group session ----

void OutboundGroupSessionObj::Free::operator()(OlmOutboundGroupSession* p) const {
  olm_clear_outbound_group_session(p);
  std::free(p);
}

OutboundGroupSessionObj::OutboundGroupSessionObj(OutboundGroupSessionObj&&) noexcept = default;
OutboundGroupSessionObj& OutboundGroupSessionObj::operator=(OutboundGroupSessionObj&&) noexcept = default;
OutboundGroupSessionObj::~OutboundGroupSessionObj() = default;

// Starts a new sending session at message index 0. Nobody can read its messages until they have
// been given SessionKey.
core::Result<OutboundGroupSessionObj> OutboundGroupSessionObj::Create() {
  OutboundGroupSessionObj s;
  s.ptr_.reset(allocate(olm_outbound_group_session_size(), &olm_outbound_group_session));
  Scratch random(RandomSecretBytes(olm_init_outbound_group_session_random_length(s.ptr_.get())));
  if (olm_init_outbound_group_session(s.ptr_.get(), random.data(), random.size()) == olm_error()) {
    return core::Fail(olmError("create outbound group session",
                               olm_outbound_group_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<OutboundGroupSessionObj> OutboundGroupSessionObj::Unpickle(std::string_view key,
                                                                        std::string_view pickle) {
  OutboundGroupSessionObj s;
  s.ptr_.reset(allocate(olm_outbound_group_session_size(), &olm_outbound_group_session));
  Scratch buf(pickle);
  if (olm_unpickle_outbound_group_session(s.ptr_.get(), key.data(), key.size(), buf.data(),
                                          buf.size()) == olm_error()) {
    return core::Fail(olmError("unpickle outbound group session",
                               olm_outbound_group_session_last_error(s.ptr_.get())));
  }
  return s;
}

core::Result<std::string> OutboundGroupSessionObj::Pickle(std::string_view key) const {
  std::string out(olm_pickle_outbound_group_session_length(ptr_.get()), '\0');
  if (olm_pickle_outbound_group_session(ptr_.get(), key.data(), key.size(), out.data(),
                                        out.size()) == olm_error()) {
    return core::Fail(olmError("pickle outbound group session",
                               olm_outbound_group_session_last_error(ptr_.get())));
  }
  return out;
}

std::string OutboundGroupSessionObj::Id() const {
  std::string out(olm_outbound_group_session_id_length(ptr_.get()), '\0');
  olm_outbound_group_session_id(ptr_.get(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// The index the next Encrypt will use; it grows by one with each message.
uint32_t OutboundGroupSessionObj::MessageIndex() const {
  return olm_outbound_group_session_message_index(ptr_.get());
}

// Exports the session from its current index onwards. Whoever gets it after three messages can
// read from index 3 but not 0 to 2, so take it before encrypting the first message the recipients
// should read.
std::string OutboundGroupSessionObj::SessionKey() const {
  std::string out(olm_outbound_group_session_key_length(ptr_.get()), '\0');
  olm_outbound_group_session_key(ptr_.get(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// Encrypts and moves the ratchet on by one. No randomness goes in: the message keys follow from
// the ratchet alone, so going back to an older pickle would encrypt a different text under keys
// already used. Store the new state before sending the message.
core::Result<std::string> OutboundGroupSessionObj::Encrypt(std::string_view plaintext) {
  std::string out(olm_group_encrypt_message_length(ptr_.get(), plaintext.size()), '\0');
  size_t n = olm_group_encrypt(ptr_.get(), reinterpret_cast<const uint8_t*>(plaintext.data()),
                               plaintext.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  if (n == olm_error()) {
    return core::Fail(olmError("megolm encrypt", olm_outbound_group_session_last_error(ptr_.get())));
  }
  out.resize(n);
  return out;
}

}  // namespace shell::crypto
