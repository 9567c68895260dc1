/*
 * Persists the encryption state in SQLite and keeps it readable by one store key and one holder at
 * a time. CryptoStore::Open is the way in: it takes the file lock, creates the tables and compares
 * a key check value before it hands out a store. The load and save methods then run single
 * statements on the shared db_. Session and account objects pass through Pickle and Unpickle with
 * key_ on their way, so rows written under one key cannot be loaded under another. Failures come
 * back as results, and an absent row is reported apart from an error. Saves that must land
 * together belong inside a transaction from Begin.
 */
#include "shell/crypto/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "shell/crypto/encoding.h"

namespace shell::crypto {

namespace {

// Runs on each open, so a statement must stay harmless on a store that already has the tables. IF
// NOT EXISTS leaves an existing table exactly as it is: editing a column here changes new stores
// only, and older files would need a migration step. The primary keys matter beyond lookup,
// because the ON CONFLICT clauses of the save methods name these same columns.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS account (id INTEGER PRIMARY KEY CHECK (id = 1), pickle TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS olm_sessions (
  session_id TEXT NOT NULL, sender_key TEXT NOT NULL, pickle TEXT NOT NULL,
  last_used_ms INTEGER NOT NULL, PRIMARY KEY (sender_key, session_id));
CREATE TABLE IF NOT EXISTS inbound_group_sessions (
  room_id TEXT NOT NULL, sender_key TEXT NOT NULL, session_id TEXT NOT NULL,
  signing_key TEXT NOT NULL, forwarded INTEGER NOT NULL, pickle TEXT NOT NULL,
  PRIMARY KEY (room_id, sender_key, session_id));
CREATE TABLE IF NOT EXISTS outbound_group_sessions (
  room_id TEXT PRIMARY KEY, pickle TEXT NOT NULL, created_ms INTEGER NOT NULL,
  messages INTEGER NOT NULL, shared_with TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tracked_users (
  user_id TEXT PRIMARY KEY, devices TEXT NOT NULL, cross_signing TEXT NOT NULL,
  outdated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS seen_indexes (
  sender_key TEXT NOT NULL, session_id TEXT NOT NULL, message_index INTEGER NOT NULL,
  event_id TEXT NOT NULL, PRIMARY KEY (sender_key, session_id, message_index));
CREATE TABLE IF NOT EXISTS room_encryption (room_id TEXT PRIMARY KEY, content TEXT NOT NULL);
)";

// Input of the key check. Changing this text changes the expected value, and existing stores would
// then be rejected as written with another key.
constexpr std::string_view kCheckLabel = "launcher crypto store key check v1";

// Fingerprint of the store key: HMAC-SHA-256 of the fixed label, keyed with the store key, so the
// key itself is never written to the meta table. The 32-byte MAC becomes 64 hexadecimal
// characters. The result depends on nothing but the key, which lets Open recompute and compare it.
std::string keyCheck(const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(kCheckLabel.data()), kCheckLabel.size(), mac, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Newline-separated list (device entries never hold a newline).
std::string joinLines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    // The separator goes in front of an entry once there is text before it, so the result has no
    // trailing newline and an empty list gives an empty string.
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

// Inverse of joinLines that drops empty lines. For "a\n\nb" the newline at 1 yields "a", the one
// at 2 equals start and yields nothing, and the missing third newline is taken as the end of the
// text at 4, which yields "b". Empty text gives an empty list, not a list with one empty entry.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    if (nl > start) out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

core::Result<std::string> DeriveStoreKey(const std::string& pickleKeyHex,
                                         const std::string& accessToken) {
  // A given key takes precedence, and bad hexadecimal text fails instead of falling back to the
  // token, which would silently select a different key. With the token as source, a new access
  // token means a new store key, and Open then refuses the old store.
  if (!pickleKeyHex.empty()) {
    auto key = HexDecode(pickleKeyHex);
    if (!key) return core::Wrap("decode pickle_key_env", key.error());
    return std::move(*key);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(accessToken.data()), accessToken.size(), digest);
  std::string key(reinterpret_cast<const char*>(digest), sizeof digest);
  // The digest is the store key itself. OPENSSL_cleanse is used because the compiler may drop a
  // plain memset on a buffer that is not read again.
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

CryptoStore::CryptoStore(core::Database db, std::string path, std::string key, int lockFd)
    : path_(std::move(path)), key_(std::move(key)), db_(std::move(db)), lockFd_(lockFd) {}

// Also runs when Open fails after the object was built, which is how the lock and the database are
// released on those paths. The status of Close is dropped because a destructor cannot report it;
// call Close directly to see it.
CryptoStore::~CryptoStore() {
  (void)Close();
  OPENSSL_cleanse(key_.data(), key_.size());
}

core::Result<std::unique_ptr<CryptoStore>> CryptoStore::Open(const std::string& path,
                                                             std::string pickleKey) {
  // Checked before the file system is touched, so a missing key does not leave an empty store file
  // behind.
  if (pickleKey.empty()) return core::Fail("open crypto store: the store key is empty");
  // The file exists with owner-only permissions before SQLite writes anything into it;
  // its journal files take the same permissions.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(fmt::format("open crypto store {}: {}", path, std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  // One holder at a time: two agents (or two launchers) on one store would each write their
  // own account over the other's. The lock lives on a file of its own, so closing it never
  // touches SQLite's locks on the store.
  const std::string lockPath = path + ".lock";
  // The lock file is left in place after closing; what counts is the flock on the open descriptor,
  // not that the file exists. O_CLOEXEC keeps a program started by this process from inheriting
  // the descriptor and holding the lock on.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    return core::Fail(fmt::format("open crypto store {}: {}: {}", path, lockPath,
                                  std::strerror(errno)));
  }
  // LOCK_NB makes a second holder fail at once instead of waiting. A flock belongs to the open
  // file description, so a second Open in the same process is refused too. The kernel drops the
  // lock when the process ends, so a crash does not leave the store locked.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno, and both the test and the message below need
    // the value from flock.
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) {
      return core::Fail(fmt::format(
          "open crypto store {}: the store is in use by another agent or process", path));
    }
    return core::Fail(fmt::format("open crypto store {}: lock: {}", path, std::strerror(err)));
  }
  core::DatabaseOptions opts;
  auto db = core::Database::Open(path, opts);
  // Until the CryptoStore object exists nothing owns lockFd, so each failing path up to that point
  // has to close it by hand.
  if (!db) {
    ::close(lockFd);
    return core::Wrap("open crypto store", db.error());
  }
  if (auto st = db->Exec(kSchema); !st) {
    ::close(lockFd);
    return core::Wrap("open crypto store", st.error());
  }
  // From here the object owns the database, the key and the lock, and a plain return is enough to
  // release them. pickleKey has been moved from, which is why the check below reads store->key_.
  std::unique_ptr<CryptoStore> store(
      new CryptoStore(std::move(*db), path, std::move(pickleKey), lockFd));
  auto check = store->Meta("key_check");
  if (!check) return core::Wrap("open crypto store", check.error());
  std::string want = keyCheck(store->key_);
  // Meta gives empty text for a missing row, which marks a store whose key has not been recorded
  // yet. The first key to open it is written down and becomes the one required from then on.
  if (check->empty()) {
    if (auto st = store->SetMeta("key_check", want); !st) return core::Fail(st.error());
  } else if (!ConstantTimeEqual(*check, want)) {
    return core::Fail(fmt::format(
        "open crypto store {}: the store was written with another store key (the access token "
        "or the pickle key changed); restore the old key or remove the store to start afresh",
        path));
  }
  return store;
}

core::Status CryptoStore::Close() {
  // The database closes before the lock is released, so the next holder cannot get in while this
  // one still has the file open.
  auto st = db_.Close();
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    // Marks the lock as released, so a later Close, such as the one in the destructor, does not
    // close a descriptor number that may by then belong to something else.
    lockFd_ = -1;
  }
  return st;
}

// The methods of this class use the same db_, so saves made while the transaction is open become
// part of it without being passed anything.
core::Result<core::Transaction> CryptoStore::Begin() { return db_.Begin(); }

core::Result<std::string> CryptoStore::Meta(const std::string& key) {
  auto rows = db_.Query("SELECT value FROM meta WHERE key = ?1", {key});
  if (!rows) return core::Fail(rows.error());
  // An unset name and a name set to empty text look the same to the caller; only a database
  // failure is an error.
  if (rows->empty()) return std::string();
  return (*rows)[0].Text(0);
}

core::Status CryptoStore::SetMeta(const std::string& key, const std::string& value) {
  auto r = db_.Execute(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::optional<OlmAccountObj>> CryptoStore::LoadAccount() {
  auto rows = db_.Query("SELECT pickle FROM account WHERE id = 1");
  if (!rows) return core::Fail(rows.error());
  // No row means that no account was saved yet, which is a normal result. A pickle that cannot be
  // opened is an error instead, so a caller does not mistake a damaged account for a new store.
  if (rows->empty()) return std::optional<OlmAccountObj>();
  auto acc = OlmAccountObj::Unpickle(key_, (*rows)[0].Text(0));
  if (!acc) return core::Fail(acc.error());
  return std::optional<OlmAccountObj>(std::move(*acc));
}

// The id is fixed at 1, so a save replaces the single account row and the store never holds two
// accounts.
core::Status CryptoStore::SaveAccount(const OlmAccountObj& account) {
  auto pickle = account.Pickle(key_);
  if (!pickle) return core::Fail(pickle.error());
  auto r = db_.Execute(
      "INSERT INTO account (id, pickle) VALUES (1, ?1) "
      "ON CONFLICT (id) DO UPDATE SET pickle = excluded.pickle",
      {*pickle});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// The session id breaks ties between equal times, which keeps the order the same from call to
// call. One session that fails to unpickle fails the whole call, so a partial list is never
// returned.
core::Result<std::vector<StoredOlmSession>> CryptoStore::OlmSessions(const std::string& senderKey) {
  auto rows = db_.Query(
      "SELECT pickle, last_used_ms FROM olm_sessions WHERE sender_key = ?1 "
      "ORDER BY last_used_ms DESC, session_id",
      {senderKey});
  if (!rows) return core::Fail(rows.error());
  std::vector<StoredOlmSession> out;
  for (const auto& row : *rows) {
    auto s = OlmSessionObj::Unpickle(key_, row.Text(0));
    if (!s) return core::Fail(s.error());
    out.push_back(StoredOlmSession{std::move(*s), row.Int64(1)});
  }
  return out;
}

// Both the pickle and the time are replaced when the session is already there. The time given here
// decides the place of the session in the list from OlmSessions.
core::Status CryptoStore::SaveOlmSession(const std::string& senderKey, const OlmSessionObj& session,
                                         int64_t lastUsedMs) {
  auto pickle = session.Pickle(key_);
  if (!pickle) return core::Fail(pickle.error());
  auto r = db_.Execute(
      "INSERT INTO olm_sessions (session_id, sender_key, pickle, last_used_ms) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (sender_key, session_id) DO UPDATE SET "
      "pickle = excluded.pickle, last_used_ms = excluded.last_used_ms",
      {session.Id(), senderKey, *pickle, lastUsedMs});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Room, sender key and session id must all match. A session saved for one room is therefore not
// found when asked for under another.
core::Result<std::optional<StoredInboundGroup>> CryptoStore::InboundGroup(
    const std::string& roomId, const std::string& senderKey, const std::string& sessionId) {
  auto rows = db_.Query(
      "SELECT pickle, signing_key, forwarded FROM inbound_group_sessions "
      "WHERE room_id = ?1 AND sender_key = ?2 AND session_id = ?3",
      {roomId, senderKey, sessionId});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<StoredInboundGroup>();
  const auto& row = (*rows)[0];
  auto s = InboundGroupSessionObj::Unpickle(key_, row.Text(0));
  if (!s) return core::Fail(s.error());
  return std::optional<StoredInboundGroup>(
      StoredInboundGroup{std::move(*s), row.Text(1), row.Int64(2) != 0});
}

// Saving the same room, sender and session id again replaces the signing key, the forwarded flag
// and the pickle in one statement, so the three keep describing the same save. The flag is stored
// as 0 or 1.
core::Status CryptoStore::SaveInboundGroup(const std::string& roomId, const std::string& senderKey,
                                           const std::string& signingKey, bool forwarded,
                                           const InboundGroupSessionObj& session) {
  auto pickle = session.Pickle(key_);
  if (!pickle) return core::Fail(pickle.error());
  auto r = db_.Execute(
      "INSERT INTO inbound_group_sessions (room_id, sender_key, session_id, signing_key, "
      "forwarded, pickle) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (room_id, sender_key, session_id) DO UPDATE SET "
      "signing_key = excluded.signing_key, forwarded = excluded.forwarded, pickle = excluded.pickle",
      {roomId, senderKey, session.Id(), signingKey, int64_t{forwarded ? 1 : 0}, *pickle});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::optional<StoredOutboundGroup>> CryptoStore::OutboundGroup(const std::string& roomId) {
  auto rows = db_.Query(
      "SELECT pickle, created_ms, messages, shared_with FROM outbound_group_sessions "
      "WHERE room_id = ?1",
      {roomId});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<StoredOutboundGroup>();
  const auto& row = (*rows)[0];
  auto s = OutboundGroupSessionObj::Unpickle(key_, row.Text(0));
  if (!s) return core::Fail(s.error());
  // The share list comes back from its newline-separated column; a session shared with nobody yet
  // gives an empty vector.
  return std::optional<StoredOutboundGroup>(
      StoredOutboundGroup{std::move(*s), row.Int64(1), row.Int64(2), splitLines(row.Text(3))});
}

// There is one row per room, so saving a new session overwrites the previous one. The share list
// and message count are replaced and not merged: out must carry the complete list, including
// devices recorded by earlier saves.
core::Status CryptoStore::SaveOutboundGroup(const std::string& roomId, const StoredOutboundGroup& out) {
  auto pickle = out.session.Pickle(key_);
  if (!pickle) return core::Fail(pickle.error());
  auto r = db_.Execute(
      "INSERT INTO outbound_group_sessions (room_id, pickle, created_ms, messages, shared_with) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (room_id) DO UPDATE SET pickle = excluded.pickle, "
      "created_ms = excluded.created_ms, messages = excluded.messages, "
      "shared_with = excluded.shared_with",
      {roomId, *pickle, out.createdMs, out.messages, joinLines(out.sharedWith)});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Succeeds as well when the room has no session; afterwards OutboundGroup gives nullopt for it.
core::Status CryptoStore::DeleteOutboundGroup(const std::string& roomId) {
  auto r = db_.Execute("DELETE FROM outbound_group_sessions WHERE room_id = ?1", {roomId});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::optional<CryptoStore::UserKeys>> CryptoStore::TrackedUser(const std::string& userId) {
  auto rows = db_.Query(
      "SELECT devices, cross_signing, outdated FROM tracked_users WHERE user_id = ?1", {userId});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<UserKeys>();
  const auto& row = (*rows)[0];
  return std::optional<UserKeys>(UserKeys{row.Text(0), row.Text(1), row.Int64(2) != 0});
}

// A new row starts with empty JSON objects and outdated set, so empty devices together with that
// flag mean "not fetched yet", not "has no devices". For a user already tracked nothing changes,
// and the known keys and the flag survive.
core::Status CryptoStore::TrackUser(const std::string& userId) {
  auto r = db_.Execute(
      "INSERT INTO tracked_users (user_id, devices, cross_signing, outdated) "
      "VALUES (?1, '{}', '{}', 1) ON CONFLICT (user_id) DO NOTHING",
      {userId});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// An update only: a user who is not tracked stays untracked, and the call still succeeds. The
// stored keys are kept and remain readable through TrackedUser.
core::Status CryptoStore::MarkOutdated(const std::string& userId) {
  auto r = db_.Execute("UPDATE tracked_users SET outdated = 1 WHERE user_id = ?1", {userId});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status CryptoStore::UntrackUser(const std::string& userId) {
  auto r = db_.Execute("DELETE FROM tracked_users WHERE user_id = ?1", {userId});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Stores the fetched keys and clears the flag in one statement, which takes the user off the
// OutdatedUsers list. It also inserts a row when there is none, so saving keys starts tracking the
// user.
core::Status CryptoStore::SaveUserKeys(const std::string& userId, const std::string& devicesJSON,
                                       const std::string& crossSigningJSON) {
  auto r = db_.Execute(
      "INSERT INTO tracked_users (user_id, devices, cross_signing, outdated) "
      "VALUES (?1, ?2, ?3, 0) ON CONFLICT (user_id) DO UPDATE SET devices = excluded.devices, "
      "cross_signing = excluded.cross_signing, outdated = 0",
      {userId, devicesJSON, crossSigningJSON});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::vector<std::string>> CryptoStore::OutdatedUsers() {
  auto rows = db_.Query("SELECT user_id FROM tracked_users WHERE outdated = 1 ORDER BY user_id");
  if (!rows) return core::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(row.Text(0));
  return out;
}

// The index is widened to a signed 64-bit value for SQLite, so the full uint32_t range is kept
// without turning negative.
core::Result<std::optional<std::string>> CryptoStore::SeenIndex(const std::string& senderKey,
                                                                const std::string& sessionId,
                                                                uint32_t index) {
  auto rows = db_.Query(
      "SELECT event_id FROM seen_indexes WHERE sender_key = ?1 AND session_id = ?2 "
      "AND message_index = ?3",
      {senderKey, sessionId, int64_t{index}});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].Text(0));
}

// Succeeds even when the index already belongs to a different event, because the conflict is
// ignored. To notice a message index used twice, compare the event id from SeenIndex; the status
// returned here does not tell.
core::Status CryptoStore::RecordIndex(const std::string& senderKey, const std::string& sessionId,
                                      uint32_t index, const std::string& eventId) {
  auto r = db_.Execute(
      "INSERT INTO seen_indexes (sender_key, session_id, message_index, event_id) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
      {senderKey, sessionId, int64_t{index}, eventId});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::optional<std::string>> CryptoStore::RoomEncryption(const std::string& roomId) {
  auto rows = db_.Query("SELECT content FROM room_encryption WHERE room_id = ?1", {roomId});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].Text(0));
}

// Replaces whatever content was stored for the room. The text is kept as given, without being
// parsed or checked here.
core::Status CryptoStore::SetRoomEncryption(const std::string& roomId,
                                            const std::string& contentJSON) {
  auto r = db_.Execute(
      "INSERT INTO room_encryption (room_id, content) VALUES (?1, ?2) "
      "ON CONFLICT (room_id) DO UPDATE SET content = excluded.content",
      {roomId, contentJSON});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace shell::crypto
