// The test homeserver's in-memory world: accounts, devices, rooms, timelines, ephemeral
// data and the sync stream. Thread-safe; the HTTP layer and the control API both use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/homeserver_types.h"

namespace testsupport {

// A client-server API error: HTTP status, errcode and message, plus extra members
// (retry_after_ms, soft_logout, ...).
struct ApiError {
  int status = 500;
  std::string errcode = "M_UNKNOWN";
  std::string error;
  nlohmann::json extra = nlohmann::json::object();

  nlohmann::json Body() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;
using ApiStatus = std::expected<void, ApiError>;

inline std::unexpected<ApiError> ApiFail(int status, std::string errcode, std::string error) {
  return std::unexpected<ApiError>(ApiError{status, std::move(errcode), std::move(error), {}});
}

// Who an access token belongs to.
struct Session {
  std::string user_id;
  std::string device_id;
};

struct SyncRequest {
  std::string since;  // empty: initial sync
  std::chrono::milliseconds timeout{0};
  bool full_state = false;
  int timeline_limit = 10;
  std::string set_presence;  // empty: presence untouched
};

class HomeserverState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HomeserverState(std::string server_name);
  HomeserverState(const HomeserverState&) = delete;
  HomeserverState& operator=(const HomeserverState&) = delete;

  const std::string& ServerName() const { return server_name_; }
  // "@alice:server" for "alice"; user ids pass through unchanged.
  std::string UserID(const std::string& localpart_or_id) const;

  // --- accounts and devices
  ApiResult<UserInfo> CreateUser(const std::string& localpart, const CreateUserOptions& opts);
  // Password login: a new device (or the named one) with a fresh token.
  ApiResult<UserInfo> Login(const std::string& user, const std::string& password,
                            const std::string& device_id, const std::string& display_name);
  // A new device and token for an existing user, without a password (control API).
  ApiResult<UserInfo> AddDevice(const std::string& user, const std::string& device_id,
                                const std::string& access_token);
  std::optional<Session> Authenticate(const std::string& token) const;
  // Whether password is the user's (user-interactive auth); false for users without one.
  bool CheckPassword(const std::string& user_id, const std::string& password) const;
  ApiStatus Logout(const std::string& token);
  std::vector<UserInfo> Users() const;  // the first device of every user
  bool UserExists(const std::string& user_id) const;

  // --- rooms
  // Creates a room as the real createRoom endpoint does (preset, name, topic, invite,
  // is_direct, room_alias_name, initial_state, power_level_content_override).
  ApiResult<std::string> CreateRoom(const Session& creator, const nlohmann::json& request);
  ApiResult<std::string> ResolveRoom(const std::string& id_or_alias) const;
  // force skips the join-rule check (control API).
  ApiStatus Join(const std::string& room_id, const std::string& user_id, bool force = false);
  ApiStatus Invite(const std::string& room_id, const std::string& sender,
                   const std::string& target, const std::string& reason, bool is_direct = false);
  ApiStatus Leave(const std::string& room_id, const std::string& user_id,
                  const std::string& reason = "");
  // membership "leave" (kick), "ban" or unban ("leave" of a banned user).
  ApiStatus SetOthersMembership(const std::string& room_id, const std::string& sender,
                                const std::string& target, const std::string& membership,
                                const std::string& reason);
  // txn_id empty: no idempotency (control API).
  ApiResult<std::string> SendMessage(const Session& s, const std::string& room_id,
                                     const std::string& type, const nlohmann::json& content,
                                     const std::string& txn_id);
  ApiResult<std::string> SendState(const Session& s, const std::string& room_id,
                                   const std::string& type, const std::string& state_key,
                                   const nlohmann::json& content);

  ApiResult<nlohmann::json> JoinedRooms(const std::string& user_id) const;
  ApiResult<nlohmann::json> JoinedMembers(const std::string& user_id,
                                          const std::string& room_id) const;
  ApiResult<nlohmann::json> Members(const std::string& user_id, const std::string& room_id,
                                    const std::string& membership,
                                    const std::string& not_membership) const;
  ApiResult<nlohmann::json> RoomState(const std::string& user_id,
                                      const std::string& room_id) const;
  ApiResult<nlohmann::json> StateEvent(const std::string& user_id, const std::string& room_id,
                                       const std::string& type, const std::string& state_key,
                                       bool as_event) const;
  ApiResult<nlohmann::json> GetEvent(const std::string& user_id, const std::string& room_id,
                                     const std::string& event_id) const;

  // --- ephemeral data
  ApiStatus SetTyping(const std::string& user_id, const std::string& room_id,
                      const std::string& target, bool typing,
                      std::optional<int64_t> timeout_ms);
  // Drops typing notices whose time ran out; called periodically.
  void ExpireTyping();
  ApiStatus SetPresence(const std::string& user_id, const std::string& presence,
                        const std::optional<std::string>& status_msg);
  ApiResult<nlohmann::json> GetPresence(const std::string& user_id) const;

  // --- profile
  ApiResult<nlohmann::json> GetProfile(const std::string& user_id) const;
  // field: "displayname" or "avatar_url"; updates the member events of joined rooms too.
  ApiStatus SetProfileField(const std::string& user_id, const std::string& field,
                            const std::string& value);

  // --- account data (room_id empty: global)
  ApiStatus SetAccountData(const std::string& user_id, const std::string& room_id,
                           const std::string& type, const nlohmann::json& content);
  ApiResult<nlohmann::json> GetAccountData(const std::string& user_id,
                                           const std::string& room_id,
                                           const std::string& type) const;

  // --- filters
  ApiResult<std::string> CreateFilter(const std::string& user_id, const nlohmann::json& filter);
  ApiResult<nlohmann::json> GetFilter(const std::string& user_id, const std::string& id) const;

  // --- to-device messages: messages = {user_id: {device_id or "*": content}}
  ApiStatus SendToDevice(const Session& s, const std::string& type, const std::string& txn_id,
                         const nlohmann::json& messages);

  // --- end-to-end encryption keys (homeserver_keys.cpp)
  // keys/upload: the calling device's identity keys, one-time and fallback keys; answers
  // {"one_time_key_counts": {...}}. Changed identity keys mark the user's device list.
  ApiResult<nlohmann::json> UploadKeys(const Session& s, const nlohmann::json& body);
  // keys/query: device keys and cross-signing keys of the users asked for.
  ApiResult<nlohmann::json> QueryKeys(const Session& s, const nlohmann::json& body);
  // keys/claim: one one-time key per device asked for, else its fallback key.
  ApiResult<nlohmann::json> ClaimKeys(const Session& s, const nlohmann::json& body);
  // keys/changes: users sharing a room with the caller whose devices changed in (from, to].
  ApiResult<nlohmann::json> KeyChanges(const Session& s, const std::string& from,
                                       const std::string& to);
  // Replaces the user's cross-signing public keys; each of master, self_signing and
  // user_signing may be null (kept as it is).
  ApiStatus SetCrossSigningKeys(const std::string& user_id, const nlohmann::json& master,
                                const nlohmann::json& self_signing,
                                const nlohmann::json& user_signing);
  // Adds signatures to stored keys: {user_id: {device id or cross-signing public key:
  // signed object}}; answers {"failures": {...}} for keys it does not hold.
  ApiResult<nlohmann::json> AddSignatures(const Session& s, const nlohmann::json& body);
  // Read-back for tests: the device's uploaded identity keys (null when none).
  nlohmann::json DeviceKeys(const std::string& user_id, const std::string& device_id) const;
  // How many one-time keys of the device are left unclaimed.
  size_t OneTimeKeyCount(const std::string& user_id, const std::string& device_id) const;

  // --- media
  std::string StoreMedia(const std::string& uploader, const std::string& content_type,
                         const std::string& filename, std::string data);
  std::optional<MediaInfo> GetMedia(const std::string& server, const std::string& media_id) const;
  std::vector<MediaInfo> AllMedia() const;

  // --- sync
  // Answers at once when there is something new (or for an initial sync), otherwise waits
  // up to the timeout for news. Interrupt(true) ends waiting syncs with what there is.
  ApiResult<nlohmann::json> Sync(const Session& s, const SyncRequest& req);
  void SetInterrupted(bool interrupted);
  bool Interrupted() const;
  // Sleeps up to d unless interrupted; false when interrupted.
  bool InterruptibleSleep(std::chrono::milliseconds d) const;

  // --- room history (homeserver_messages_api.cpp)
  // GET /rooms/{roomId}/messages: tokens are stream positions ("s<pos>"); dir "b" walks
  // back from `from` (inclusive) to `to` (exclusive), "f" forward.
  ApiResult<nlohmann::json> Messages(const Session& s, const std::string& room_id,
                                     const std::string& from, const std::string& to,
                                     const std::string& dir, int limit) const;

  // --- read-back for tests
  ApiResult<std::vector<Event>> Timeline(const std::string& room_id) const;
  // First event of the room (after after_event_id when given) that matches pred, waiting
  // up to timeout for it. Stops early when the predicate never can match (unknown room).
  std::optional<Event> WaitForEvent(const std::string& room_id,
                                    const std::function<bool(const Event&)>& pred,
                                    std::chrono::milliseconds timeout,
                                    const std::string& after_event_id = "",
                                    bool stop_on_interrupt = false) const;
  std::optional<std::string> Membership(const std::string& room_id,
                                        const std::string& user_id) const;
  std::vector<std::string> TypingUsers(const std::string& room_id) const;
  std::vector<TypingNotice> TypingLog(const std::string& room_id) const;
  std::optional<PresenceInfo> Presence(const std::string& user_id) const;
  std::optional<Profile> ProfileOf(const std::string& user_id) const;
  uint64_t StreamPosition() const;
  // Syncs of the user waiting for news now, and how often news woke one of them.
  size_t WaitingSyncs(const std::string& user_id) const;
  uint64_t SyncWakeups(const std::string& user_id) const;

 private:
  struct StoredEvent : Event {
    std::optional<nlohmann::json> prev_content;
    std::string prev_sender;
    std::string replaces_state;
    std::string txn_user;
    std::string txn_device;
    std::string txn_id;
  };
  using EventPtr = std::shared_ptr<const StoredEvent>;
  using StateKey = std::pair<std::string, std::string>;
  using StateMap = std::map<StateKey, EventPtr>;

  struct ToDeviceMessage {
    uint64_t pos = 0;
    nlohmann::json event;
  };
  struct Device {
    std::string device_id;
    std::string display_name;
    std::string access_token;
    // "<room>/<type>/<txn>" -> event id (and "todevice/<type>/<txn>" -> "")
    std::map<std::string, std::string> txns;
    std::deque<ToDeviceMessage> to_device;
    // Filled by the key endpoints; the sync stream reports their counts.
    nlohmann::json device_keys = nullptr;
    std::map<std::string, nlohmann::json> one_time_keys;  // "<algorithm>:<key id>" -> key
    // "<algorithm>" -> {"id": "<algorithm>:<key id>", "key": key, "used": bool}
    std::map<std::string, nlohmann::json> fallback_keys;
  };
  // A user's cross-signing public keys as uploaded (null when absent); signatures added
  // later are merged into these objects.
  struct CrossSigningKeys {
    nlohmann::json master = nullptr;
    nlohmann::json self_signing = nullptr;
    nlohmann::json user_signing = nullptr;
  };
  struct Versioned {
    uint64_t pos = 0;
    nlohmann::json content;
  };
  struct User {
    std::string user_id;
    std::string password;
    Profile profile;
    std::map<std::string, Device> devices;
    std::optional<PresenceInfo> presence;
    uint64_t presence_pos = 0;
    std::map<std::string, Versioned> account_data;
    std::map<std::string, std::map<std::string, Versioned>> room_account_data;
    std::map<std::string, nlohmann::json> filters;
    std::set<std::string> rooms;  // every room that holds a member event of this user
    uint64_t device_list_pos = 0;  // last change of this user's devices or their keys
    CrossSigningKeys cross_signing;
  };
  struct TypingEntry {
    Clock::time_point expires;
  };
  struct Room {
    std::string room_id;
    std::string version;
    std::vector<EventPtr> events;  // in stream order
    StateMap state;
    // Each user's member events in stream order, so membershipAt does not walk the timeline
    // (a sync asks it for every room, and a long-lived room holds thousands of events).
    std::map<std::string, std::vector<EventPtr>> member_history;
    std::map<std::string, TypingEntry> typing;
    uint64_t typing_pos = 0;
    std::vector<TypingNotice> typing_log;
  };

  // A /sync waiting for news. Each waits on its own condition so that news wakes only
  // the syncs it concerns, as a real homeserver does: one shared condition made every
  // event of one room wake every waiting sync of every user.
  struct SyncWaiter {
    std::condition_variable cv;
    bool woken = false;
  };

  // All private helpers expect mu_ held.
  // The next stream position; wakes every waiting sync (for news whose readers are not
  // worked out, such as presence and device lists).
  uint64_t bump();
  // The next stream position for news of one room: wakes the syncs of the users with a
  // member event in it (call after the room's state took the change).
  uint64_t bumpRoom(const Room& room);
  // The next stream position for news of one user only.
  uint64_t bumpUser(const std::string& user_id);
  void wakeSyncsOf(const std::string& user_id);
  void wakeRoomSyncs(const Room& room);
  void wakeAllSyncs();
  std::string randomString(size_t n, const char* alphabet);
  std::string newEventID();
  User* findUser(const std::string& user_id);
  const User* findUser(const std::string& user_id) const;
  Room* findRoom(const std::string& room_id);
  const Room* findRoom(const std::string& room_id) const;
  ApiResult<UserInfo> addDeviceLocked(User& u, const std::string& device_id,
                                      const std::string& token, const std::string& name);
  EventPtr appendEvent(Room& room, const std::string& sender, const std::string& type,
                       const std::optional<std::string>& state_key, nlohmann::json content,
                       const Session* txn_session = nullptr, const std::string& txn_id = "");
  static std::string membershipIn(const Room& room, const std::string& user_id);
  static std::string membershipAt(const Room& room, const std::string& user_id, uint64_t pos);
  static const nlohmann::json* stateContent(const Room& room, const std::string& type,
                                            const std::string& key = "");
  static int64_t powerLevel(const Room& room, const std::string& user_id);
  static int64_t requiredLevel(const Room& room, const std::string& type, bool is_state);
  static int64_t plValue(const Room& room, const std::string& key, int64_t dflt);
  ApiStatus checkJoined(const Room& room, const std::string& user_id) const;
  nlohmann::json memberContent(const std::string& user_id, const std::string& membership);
  ApiStatus changeMembership(Room& room, const std::string& sender, const std::string& target,
                             const std::string& membership, const std::string& reason,
                             bool is_direct, bool force);
  nlohmann::json clientEvent(const StoredEvent& e, const Session* viewer, bool with_room) const;
  nlohmann::json strippedEvent(const StoredEvent& e) const;
  bool sharesRoom(const std::string& a, const std::string& b) const;

  // The sync builder: one response for the stream range (since, now].
  nlohmann::json buildSync(const Session& s, uint64_t since, bool initial, bool full_state,
                           int limit, bool* empty);
  nlohmann::json joinedRoomSync(const Room& room, const User& u, const Session& s,
                                uint64_t since, bool initial, bool full_state, int limit,
                                std::set<std::string>* device_changed);
  nlohmann::json leftRoomSync(const Room& room, const Session& s, uint64_t since, int limit);
  nlohmann::json inviteRoomSync(const Room& room, const std::string& user_id);

  const std::string server_name_;
  mutable std::mutex mu_;
  // Waited on by WaitForEvent and InterruptibleSleep; syncs wait in sync_waiters_.
  mutable std::condition_variable cv_;
  std::multimap<std::string, SyncWaiter*> sync_waiters_;  // by user id
  std::map<std::string, uint64_t> sync_wakeups_;
  uint64_t pos_ = 0;
  bool interrupted_ = false;
  std::mt19937_64 rng_;
  std::map<std::string, User> users_;
  std::map<std::string, Session> tokens_;
  std::map<std::string, Room> rooms_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, MediaInfo> media_;
  uint64_t filter_seq_ = 0;
};

}  // namespace testsupport
