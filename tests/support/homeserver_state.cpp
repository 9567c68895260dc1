/*
 * Keeps the test homeserver's data in memory: accounts, tokens, rooms, profiles, typing, presence,
 * to-device messages and media. Methods that touch stored data lock mu_ and then call the
 * lower-case helpers, which expect it to be held. Changes that clients should notice take the next
 * value of one counter, pos_, and wake waiting syncs; events get theirs in appendEvent, other data
 * mostly through bump and its variants. Membership rules sit in changeMembership, and powerLevel
 * and requiredLevel read permissions from the room's current state events.
 */
#include "tests/support/homeserver_state.h"

#include <algorithm>

#include <fmt/format.h>

namespace testsupport {

using nlohmann::json;

namespace {

constexpr const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Wall-clock time in milliseconds since the Unix epoch, for the timestamps that clients see. It
// can jump back, which is why ages computed from it are clamped at 0.
int64_t stateNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local parts as real servers accept them for new accounts.
bool validLocalpart(const std::string& s) {
  // The empty case needs its own test, because all_of is true for an empty range. Capitals are
  // refused: "alice.b" passes, "Alice" does not.
  if (s.empty() || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '=' || c == '-' || c == '/' || c == '+';
  });
}

// Checks the shape alone: '@', at least one character, ':', at least one character. "@a:b" passes,
// "@:b" and "@ab:" fail. Whether the user exists is for the caller to find out.
bool validUserID(const std::string& s) {
  auto colon = s.find(':');
  return s.size() > 3 && s[0] == '@' && colon != std::string::npos && colon > 1 &&
         colon + 1 < s.size();
}

// An empty result stands for "no usable membership", so callers can compare it with "join" and the
// like without looking at the content first.
std::string stateMemberOf(const json& content) {
  if (content.is_object()) {
    auto it = content.find("membership");
    if (it != content.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::unexpected<ApiError> notInRoom(const std::string& user, const std::string& room) {
  return ApiFail(403, "M_FORBIDDEN", fmt::format("User {} not in room {}", user, room));
}

std::unexpected<ApiError> unknownRoom(const std::string& room) {
  return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown room {}", room));
}

const std::set<std::string> kPresenceValues = {"online", "offline", "unavailable"};

}  // namespace

json ApiError::Body() const {
  // The extra fields go in first, so errcode and error win when extra holds keys of the same name.
  json body = extra.is_object() ? extra : json::object();
  body["errcode"] = errcode;
  body["error"] = error;
  return body;
}

json Event::ToJSON() const {
  json j = {{"event_id", event_id}, {"room_id", room_id},      {"sender", sender},
            {"type", type},         {"content", content},      {"origin_server_ts", origin_server_ts}};
  // Tests for presence, not for emptiness: a state event with an empty key still shows its
  // state_key, which is what tells it from a message.
  if (state_key) j["state_key"] = *state_key;
  return j;
}

// Gives an empty text when there is no body or it isn't a string, so a predicate can compare it
// directly.
std::string Event::Body() const {
  if (content.is_object()) {
    auto it = content.find("body");
    if (it != content.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The generator is seeded from random_device, so ids and tokens differ from run to run and tests
// can't rely on fixed ones.
HomeserverState::HomeserverState(std::string server_name)
    : server_name_(std::move(server_name)), rng_(std::random_device{}()) {}

// With the server name "test", "alice" becomes "@alice:test". A text that starts with '@' is taken
// as a full id and returned unchanged.
std::string HomeserverState::UserID(const std::string& localpart_or_id) const {
  if (!localpart_or_id.empty() && localpart_or_id[0] == '@') return localpart_or_id;
  return fmt::format("@{}:{}", localpart_or_id, server_name_);
}

// --- helpers -----------------------------------------------------------------------------

uint64_t HomeserverState::bump() {
  // For changes that may concern all users. Like bumpRoom and bumpUser it must run under mu_; the
  // three differ only in which waiting syncs they wake. cv_ is notified each time, as WaitForEvent
  // watches pos_ itself.
  ++pos_;
  cv_.notify_all();
  wakeAllSyncs();
  return pos_;
}

uint64_t HomeserverState::bumpRoom(const Room& room) {
  // For changes seen inside one room, such as typing: just the syncs of users with a member event
  // there are woken.
  ++pos_;
  cv_.notify_all();
  wakeRoomSyncs(room);
  return pos_;
}

uint64_t HomeserverState::bumpUser(const std::string& user_id) {
  // For changes private to one user, such as account data, so that other users' syncs sleep on.
  ++pos_;
  cv_.notify_all();
  wakeSyncsOf(user_id);
  return pos_;
}

void HomeserverState::wakeSyncsOf(const std::string& user_id) {
  // A user can have several syncs waiting at once, hence the range. The flag is set before the
  // notify, and the counter goes up once for each waiter: two waiting syncs add 2.
  auto [first, last] = sync_waiters_.equal_range(user_id);
  for (auto it = first; it != last; ++it) {
    it->second->woken = true;
    it->second->cv.notify_one();
    ++sync_wakeups_[user_id];
  }
}

void HomeserverState::wakeRoomSyncs(const Room& room) {
  // Saves the walk over the members when nobody waits.
  if (sync_waiters_.empty()) return;
  // Joined, invited, left and banned users all hold a member event; each may have news.
  for (auto it = room.state.lower_bound({"m.room.member", ""});
       it != room.state.end() && it->first.first == "m.room.member"; ++it) {
    wakeSyncsOf(it->first.second);
  }
}

void HomeserverState::wakeAllSyncs() {
  for (auto& [user, w] : sync_waiters_) {
    w->woken = true;
    w->cv.notify_one();
    ++sync_wakeups_[user];
  }
}

size_t HomeserverState::WaitingSyncs(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  return sync_waiters_.count(user_id);
}

uint64_t HomeserverState::SyncWakeups(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  // Looked up with find, since the method is const and a user without wakeups has no entry; that
  // reads as 0.
  auto it = sync_wakeups_.find(user_id);
  return it == sync_wakeups_.end() ? 0 : it->second;
}

std::string HomeserverState::randomString(size_t n, const char* alphabet) {
  std::string_view a(alphabet);
  // The bounds are inclusive, hence the minus one, and the alphabet must not be empty. Drawing
  // changes rng_, so callers need mu_.
  std::uniform_int_distribution<size_t> dist(0, a.size() - 1);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(a[dist(rng_)]);
  return s;
}

// A '$' and 43 characters from the URL-safe set, so the part after the '$' can stand in a path
// without escaping.
std::string HomeserverState::newEventID() { return "$" + randomString(43, kUrlSafe); }

// This and the three lookups below give null for an unknown id and take no lock: callers hold mu_
// and keep it for as long as they use the pointer.
HomeserverState::User* HomeserverState::findUser(const std::string& user_id) {
  auto it = users_.find(user_id);
  return it == users_.end() ? nullptr : &it->second;
}
const HomeserverState::User* HomeserverState::findUser(const std::string& user_id) const {
  auto it = users_.find(user_id);
  return it == users_.end() ? nullptr : &it->second;
}
HomeserverState::Room* HomeserverState::findRoom(const std::string& room_id) {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}
const HomeserverState::Room* HomeserverState::findRoom(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

std::string HomeserverState::membershipIn(const Room& room, const std::string& user_id) {
  // Empty when the user has no member event in the room, which differs from "leave" for one who
  // was there or was invited before.
  auto it = room.state.find({"m.room.member", user_id});
  return it == room.state.end() ? "" : stateMemberOf(it->second->content);
}

std::string HomeserverState::membershipAt(const Room& room, const std::string& user_id,
                                          uint64_t pos) {
  auto h = room.member_history.find(user_id);
  if (h == room.member_history.end()) return "";
  const auto& events = h->second;
  // History is in rising position order, so the last event at or before pos is the one just ahead
  // of the upper bound. With a join at 5 and a leave at 9, position 7 gives "join", 9 gives
  // "leave" and 4 gives an empty text.
  auto after = std::upper_bound(events.begin(), events.end(), pos,
                                [](uint64_t p, const EventPtr& e) { return p < e->stream_pos; });
  if (after == events.begin()) return "";
  return stateMemberOf((*std::prev(after))->content);
}

const json* HomeserverState::stateContent(const Room& room, const std::string& type,
                                          const std::string& key) {
  // Null means no such state event; otherwise the pointer leads into the stored event, not to a
  // copy.
  auto it = room.state.find({type, key});
  return it == room.state.end() ? nullptr : &it->second->content;
}

int64_t HomeserverState::plValue(const Room& room, const std::string& key, int64_t dflt) {
  const json* pl = stateContent(room, "m.room.power_levels");
  if (!pl || !pl->is_object()) return dflt;
  auto it = pl->find(key);
  // A level that is missing or not an integer, such as the text "50", falls back to the default
  // the caller names.
  return it != pl->end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
}

// Looks for the user's own entry first, then users_default, then 0. An entry that is not an
// integer is passed over like a missing one.
int64_t HomeserverState::powerLevel(const Room& room, const std::string& user_id) {
  const json* pl = stateContent(room, "m.room.power_levels");
  if (!pl || !pl->is_object()) {
    // Without power levels the creator rules the room.
    const json* create = stateContent(room, "m.room.create");
    if (create && create->value("creator", "") == user_id) return 100;
    return 0;
  }
  auto users = pl->find("users");
  if (users != pl->end() && users->is_object()) {
    auto u = users->find(user_id);
    if (u != users->end() && u->is_number_integer()) return u->get<int64_t>();
  }
  return plValue(room, "users_default", 0);
}

int64_t HomeserverState::requiredLevel(const Room& room, const std::string& type,
                                       bool is_state) {
  // Without a power level event nothing is restricted, state included.
  const json* pl = stateContent(room, "m.room.power_levels");
  if (!pl || !pl->is_object()) return 0;
  auto events = pl->find("events");
  if (events != pl->end() && events->is_object()) {
    auto e = events->find(type);
    if (e != events->end() && e->is_number_integer()) return e->get<int64_t>();
  }
  // Types without an entry of their own use the default for their kind. In a room made with
  // CreateRoom's levels, m.room.topic needs state_default, 50, while m.room.message needs
  // events_default, 0, and m.room.encryption has its own 100.
  return is_state ? plValue(room, "state_default", 50) : plValue(room, "events_default", 0);
}

ApiStatus HomeserverState::checkJoined(const Room& room, const std::string& user_id) const {
  // Being invited is not enough: only "join" passes, and others get the 403 that names user and
  // room.
  if (membershipIn(room, user_id) != "join") return notInRoom(user_id, room.room_id);
  return {};
}

json HomeserverState::memberContent(const std::string& user_id, const std::string& membership) {
  json c = {{"membership", membership}};
  // Profile fields belong to a user who is or may soon be in the room, so leave and ban events go
  // without them. Empty fields are left out rather than sent as empty texts.
  if (membership == "join" || membership == "invite") {
    if (const User* u = findUser(user_id)) {
      if (!u->profile.displayname.empty()) c["displayname"] = u->profile.displayname;
      if (!u->profile.avatar_url.empty()) c["avatar_url"] = u->profile.avatar_url;
    }
  }
  return c;
}

HomeserverState::EventPtr HomeserverState::appendEvent(
    Room& room, const std::string& sender, const std::string& type,
    const std::optional<std::string>& state_key, json content, const Session* txn_session,
    const std::string& txn_id) {
  // The one place where events come into being. It checks no permissions, so callers do that
  // first, and it needs mu_. A state_key of nullopt makes a message; an empty text makes a state
  // event.
  auto e = std::make_shared<StoredEvent>();
  // The syncs to wake are known once the event is in the room's state (a new member's own).
  e->stream_pos = ++pos_;
  e->event_id = newEventID();
  e->room_id = room.room_id;
  e->sender = sender;
  e->type = type;
  e->state_key = state_key;
  e->content = std::move(content);
  e->origin_server_ts = stateNowMillis();
  // Remembers which device sent the event, so clientEvent can hand the transaction id back to that
  // device.
  if (txn_session && !txn_id.empty()) {
    e->txn_user = txn_session->user_id;
    e->txn_device = txn_session->device_id;
    e->txn_id = txn_id;
  }
  if (state_key) {
    auto key = StateKey{type, *state_key};
    auto prev = room.state.find(key);
    // Copies what the new event replaces before the map entry is overwritten; clientEvent later
    // reports it under unsigned.
    if (prev != room.state.end()) {
      e->prev_content = prev->second->content;
      e->prev_sender = prev->second->sender;
      e->replaces_state = prev->second->event_id;
    }
    room.state[key] = e;
    // Keeps two indexes up to date. User::rooms gains the room on each kind of membership and
    // isn't trimmed on leaving, so its readers must still test for "join". member_history feeds
    // membershipAt.
    if (type == "m.room.member") {
      if (User* u = findUser(*state_key)) u->rooms.insert(room.room_id);
      room.member_history[*state_key].push_back(e);
    }
  }
  // The list stays in position order because events are numbered and appended under the same lock;
  // Messages and WaitForEvent build on that.
  room.events.push_back(e);
  // Comes last, once the state holds the event: a user who is invited just now already has a
  // member event, so wakeRoomSyncs reaches them too.
  cv_.notify_all();
  wakeRoomSyncs(room);
  return e;
}

// Builds the form that clients receive. The viewer may be null, in which case no transaction id is
// added; with_room decides whether room_id is included.
json HomeserverState::clientEvent(const StoredEvent& e, const Session* viewer,
                                  bool with_room) const {
  json j = {{"event_id", e.event_id},
            {"sender", e.sender},
            {"origin_server_ts", e.origin_server_ts},
            {"type", e.type},
            {"content", e.content}};
  if (e.state_key) j["state_key"] = *e.state_key;
  if (with_room) j["room_id"] = e.room_id;
  // The clamp keeps the age from going negative if the wall clock was set back after the event was
  // stored.
  json unsigned_ = {{"age", std::max<int64_t>(0, stateNowMillis() - e.origin_server_ts)}};
  if (e.prev_content) {
    unsigned_["prev_content"] = *e.prev_content;
    unsigned_["prev_sender"] = e.prev_sender;
    unsigned_["replaces_state"] = e.replaces_state;
  }
  // User and device must both match: another device of the same user sees the event without the id
  // and so doesn't take it for its own send.
  if (viewer && !e.txn_id.empty() && viewer->user_id == e.txn_user &&
      viewer->device_id == e.txn_device) {
    unsigned_["transaction_id"] = e.txn_id;
  }
  j["unsigned"] = std::move(unsigned_);
  return j;
}

json HomeserverState::strippedEvent(const StoredEvent& e) const {
  // The short form carries no event id, timestamp or unsigned part, and a missing state key
  // becomes an empty text.
  return {{"type", e.type},
          {"state_key", e.state_key.value_or("")},
          {"sender", e.sender},
          {"content", e.content}};
}

bool HomeserverState::sharesRoom(const std::string& a, const std::string& b) const {
  const User* ua = findUser(a);
  if (!ua) return false;
  // Walking a's rooms is enough, since a shared room must be among them. Both have to be joined
  // now; a room that one of them has left doesn't count.
  for (const auto& rid : ua->rooms) {
    const Room* r = findRoom(rid);
    if (r && membershipIn(*r, a) == "join" && membershipIn(*r, b) == "join") return true;
  }
  return false;
}

// --- accounts ----------------------------------------------------------------------------

ApiResult<UserInfo> HomeserverState::addDeviceLocked(User& u, const std::string& device_id,
                                                     const std::string& token,
                                                     const std::string& name) {
  // Runs under the caller's lock, as the name says. An empty token or device id asks for a
  // generated one, such as "syt_" and 32 characters for the token.
  std::string tok = token.empty() ? fmt::format("syt_{}", randomString(32, kAlnum)) : token;
  // Refuses a token that is already mapped, even to this same device, because tokens_ can lead to
  // one session each.
  if (tokens_.count(tok)) {
    return ApiFail(400, "M_INVALID_PARAM", "Access token already in use");
  }
  std::string dev = device_id.empty() ? randomString(10, kUpper) : device_id;
  auto it = u.devices.find(dev);
  if (it != u.devices.end()) {
    // Logging in again on a known device replaces its token and keeps its keys.
    tokens_.erase(it->second.access_token);
    // The device list position stays as it is here, because the set of devices hasn't changed; the
    // display name given at this login is not stored either.
    it->second.access_token = tok;
  } else {
    Device d;
    d.device_id = dev;
    d.display_name = name;
    d.access_token = tok;
    u.devices.emplace(dev, std::move(d));
    // A new device moves the user's device list position and wakes all syncs, since users in
    // shared rooms may need to hear of it.
    u.device_list_pos = bump();
  }
  // Token and device point at each other: Authenticate and Logout go from token to device, and a
  // later login goes from device to the old token. Both sides have to change together.
  tokens_[tok] = Session{u.user_id, dev};
  return UserInfo{u.user_id, tok, dev};
}

ApiResult<UserInfo> HomeserverState::CreateUser(const std::string& localpart,
                                                const CreateUserOptions& opts) {
  std::lock_guard lock(mu_);
  if (!validLocalpart(localpart)) {
    return ApiFail(400, "M_INVALID_USERNAME",
                   fmt::format("Invalid user name: {}", localpart));
  }
  std::string id = fmt::format("@{}:{}", localpart, server_name_);
  if (users_.count(id)) return ApiFail(400, "M_USER_IN_USE", "User ID already taken.");
  // addDeviceLocked makes the same test, but by then the user would already be stored. Testing
  // here means a taken token leaves no account without a device behind.
  if (!opts.access_token.empty() && tokens_.count(opts.access_token)) {
    return ApiFail(400, "M_INVALID_PARAM", "Access token already in use");
  }
  User u;
  u.user_id = id;
  u.password = opts.password;
  // Without a display name the local part is used, so a fresh user shows up with a readable name.
  u.profile.displayname = opts.displayname.empty() ? localpart : opts.displayname;
  u.profile.avatar_url = opts.avatar_url;
  auto [it, _] = users_.emplace(id, std::move(u));
  return addDeviceLocked(it->second, opts.device_id, opts.access_token, "");
}

ApiResult<UserInfo> HomeserverState::Login(const std::string& user, const std::string& password,
                                           const std::string& device_id,
                                           const std::string& display_name) {
  std::lock_guard lock(mu_);
  User* u = findUser(UserID(user));
  // An account without a password can't log in this way, not even with an empty one. An unknown
  // user and a wrong password get the same answer.
  if (!u || u->password.empty() || u->password != password) {
    return ApiFail(403, "M_FORBIDDEN", "Invalid username or password");
  }
  return addDeviceLocked(*u, device_id, "", display_name);
}

ApiResult<UserInfo> HomeserverState::AddDevice(const std::string& user,
                                               const std::string& device_id,
                                               const std::string& access_token) {
  // Works like Login without the password check, and lets the caller choose the token; an empty
  // one is generated.
  std::lock_guard lock(mu_);
  User* u = findUser(UserID(user));
  if (!u) return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown user {}", UserID(user)));
  return addDeviceLocked(*u, device_id, access_token, "");
}

// Returns a copy of the session, so the caller can use it after the lock is released.
std::optional<Session> HomeserverState::Authenticate(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

ApiStatus HomeserverState::Logout(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return ApiFail(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  // Copied before the erase, which destroys the entry the iterator refers to.
  Session s = it->second;
  tokens_.erase(it);
  if (User* u = findUser(s.user_id)) {
    // Removes the device itself, and with it the to-device messages and transaction ids kept
    // there. The bump lets syncs pick up the shorter device list.
    u->devices.erase(s.device_id);
    u->device_list_pos = bump();
  }
  return {};
}

std::vector<UserInfo> HomeserverState::Users() const {
  std::lock_guard lock(mu_);
  std::vector<UserInfo> out;
  for (const auto& [id, u] : users_) {
    UserInfo info{id, "", ""};
    // Reports the first device in the container's order, which need not be the first one created.
    // A user who has logged out everywhere keeps empty fields.
    if (!u.devices.empty()) {
      info.device_id = u.devices.begin()->first;
      info.access_token = u.devices.begin()->second.access_token;
    }
    out.push_back(std::move(info));
  }
  return out;
}

bool HomeserverState::UserExists(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  return findUser(user_id) != nullptr;
}

// --- rooms -------------------------------------------------------------------------------

ApiResult<std::string> HomeserverState::CreateRoom(const Session& creator, const json& req) {
  // The request is checked in full before the lock is taken and before anything is stored, so most
  // bad requests end without a trace of a room.
  if (!req.is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  // Absent and null both read as an empty text; another type is an error. The results are looked
  // at together in the loop below, which reports the first failure in its order.
  auto optString = [&](const char* key) -> ApiResult<std::string> {
    auto it = req.find(key);
    if (it == req.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      return ApiFail(400, "M_BAD_JSON", fmt::format("{} must be a string", key));
    }
    return it->get<std::string>();
  };
  auto name = optString("name");
  auto topic = optString("topic");
  auto preset = optString("preset");
  auto visibility = optString("visibility");
  auto alias_name = optString("room_alias_name");
  auto version = optString("room_version");
  for (const auto* r : {&name, &topic, &preset, &visibility, &alias_name, &version}) {
    if (!*r) return std::unexpected(r->error());
  }
  std::string p = *preset;
  // The preset decides the join rule and the invite level further down. Without one it follows
  // visibility: "public" leads to public_chat, everything else to private_chat.
  if (p.empty()) p = *visibility == "public" ? "public_chat" : "private_chat";
  if (p != "private_chat" && p != "public_chat" && p != "trusted_private_chat") {
    return ApiFail(400, "M_INVALID_PARAM", fmt::format("Unknown preset {}", p));
  }
  std::string room_version = version->empty() ? "10" : *version;
  static const std::set<std::string> kVersions = {"1", "2", "3", "4",  "5", "6",
                                                  "7", "8", "9", "10", "11"};
  if (!kVersions.count(room_version)) {
    return ApiFail(400, "M_UNSUPPORTED_ROOM_VERSION",
                   fmt::format("Your homeserver does not support room version {}", room_version));
  }
  bool is_direct = false;
  if (auto it = req.find("is_direct"); it != req.end() && !it->is_null()) {
    if (!it->is_boolean()) return ApiFail(400, "M_BAD_JSON", "is_direct must be a boolean");
    is_direct = it->get<bool>();
  }
  std::vector<std::string> invites;
  if (auto it = req.find("invite"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) return ApiFail(400, "M_BAD_JSON", "invite must be a list of user ids");
    for (const auto& v : *it) {
      // Only the shape is tested here; whether the users exist is looked up later, under the lock.
      if (!v.is_string() || !validUserID(v.get<std::string>())) {
        return ApiFail(400, "M_INVALID_PARAM", "invite must be a list of user ids");
      }
      invites.push_back(v.get<std::string>());
    }
  }
  json initial_state = json::array();
  if (auto it = req.find("initial_state"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) return ApiFail(400, "M_BAD_JSON", "initial_state must be a list");
    for (const auto& ev : *it) {
      // The state_key may be missing and then becomes an empty text when the event is made, but a
      // key of another type is refused.
      if (!ev.is_object() || !ev.contains("type") || !ev["type"].is_string() ||
          !ev.contains("content") || !ev["content"].is_object() ||
          (ev.contains("state_key") && !ev["state_key"].is_string())) {
        return ApiFail(400, "M_BAD_JSON", "initial_state entries need type and content");
      }
      initial_state.push_back(ev);
    }
  }
  // This and creation_content below point into req, which lives as long as the call, and stay null
  // when the field is absent.
  const json* pl_override = nullptr;
  if (auto it = req.find("power_level_content_override"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) {
      return ApiFail(400, "M_BAD_JSON", "power_level_content_override must be an object");
    }
    pl_override = &*it;
  }
  const json* creation_content = nullptr;
  if (auto it = req.find("creation_content"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) return ApiFail(400, "M_BAD_JSON", "creation_content must be an object");
    creation_content = &*it;
  }

  std::lock_guard lock(mu_);
  if (!findUser(creator.user_id)) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // Looks up all invited users before the room exists, so an unknown one fails the request without
  // leaving a half-made room.
  for (const auto& inv : invites) {
    if (!findUser(inv)) return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown user {}", inv));
  }
  std::string alias;
  if (!alias_name->empty()) {
    // The client gives the local part alone: "general" is completed to "#general:" and the server
    // name, so those separators may not appear in it.
    if (alias_name->find_first_of(":# \t\n") != std::string::npos) {
      return ApiFail(400, "M_INVALID_PARAM", "Invalid characters in room alias");
    }
    alias = fmt::format("#{}:{}", *alias_name, server_name_);
    if (aliases_.count(alias)) return ApiFail(400, "M_ROOM_IN_USE", "Room alias already taken");
  }

  std::string room_id;
  // Draws again in the unlikely case that the id is taken, because rooms_[room_id] below would
  // otherwise open the existing room.
  do {
    room_id = fmt::format("!{}:{}", randomString(18, kAlnum), server_name_);
  } while (rooms_.count(room_id));
  Room& room = rooms_[room_id];
  room.room_id = room_id;
  room.version = room_version;
  const std::string& me = creator.user_id;

  json create = {{"creator", me}, {"room_version", room_version}};
  if (creation_content) {
    // Entries from the request go in after the defaults and replace those of the same name.
    for (auto& [k, v] : creation_content->items()) create[k] = v;
  }
  // Order matters from here on: create, the creator's join and then the power levels, as a client
  // replaying the timeline expects. appendEvent checks nothing, so it is this sequence that keeps
  // the room sound.
  appendEvent(room, me, "m.room.create", "", create);
  appendEvent(room, me, "m.room.member", me, memberContent(me, "join"));

  // The creator gets 100 and others 0. State needs 50 unless listed with its own level, and
  // messages need 0, so a plain member can talk but not rename the room. In a public_chat room
  // inviting takes 50, elsewhere 0.
  json pl = {{"users", {{me, 100}}},
             {"users_default", 0},
             {"events",
              {{"m.room.name", 50},
               {"m.room.power_levels", 100},
               {"m.room.history_visibility", 100},
               {"m.room.canonical_alias", 50},
               {"m.room.avatar", 50},
               {"m.room.tombstone", 100},
               {"m.room.server_acl", 100},
               {"m.room.encryption", 100}}},
             {"events_default", 0},
             {"state_default", 50},
             {"ban", 50},
             {"kick", 50},
             {"redact", 50},
             {"invite", p == "public_chat" ? 50 : 0},
             {"historical", 100},
             {"notifications", {{"room", 50}}}};
  // In this preset the invited users rank with the creator, so neither can kick or ban the other.
  if (p == "trusted_private_chat") {
    for (const auto& inv : invites) pl["users"][inv] = 100;
  }
  if (pl_override) {
    // Replaces whole top-level entries and doesn't merge them: an override of {"events": {}} drops
    // all the per-type levels above, and those types then fall back to state_default.
    for (auto& [k, v] : pl_override->items()) pl[k] = v;
  }
  appendEvent(room, me, "m.room.power_levels", "", pl);
  if (!alias.empty()) {
    // The map entry is what ResolveRoom uses; the event tells clients. Both are written under the
    // same lock, so one isn't seen without the other.
    aliases_[alias] = room_id;
    appendEvent(room, me, "m.room.canonical_alias", "", json{{"alias", alias}});
  }
  appendEvent(room, me, "m.room.join_rules", "",
              json{{"join_rule", p == "public_chat" ? "public" : "invite"}});
  appendEvent(room, me, "m.room.history_visibility", "", json{{"history_visibility", "shared"}});
  if (p != "public_chat") {
    appendEvent(room, me, "m.room.guest_access", "", json{{"guest_access", "can_join"}});
  }
  // Comes after the preset's events, so an initial m.room.join_rules replaces the preset's rule,
  // and before name and topic, so those fields win over initial events of the same type.
  for (const auto& ev : initial_state) {
    appendEvent(room, me, ev["type"].get<std::string>(), ev.value("state_key", ""),
                ev["content"]);
  }
  if (!name->empty()) appendEvent(room, me, "m.room.name", "", json{{"name", *name}});
  if (!topic->empty()) appendEvent(room, me, "m.room.topic", "", json{{"topic", *topic}});
  // Invitations come last, because changeMembership reads the creator's join and the power levels,
  // overrides included, from the room's state.
  for (const auto& inv : invites) {
    // The creator has joined by now, and inviting a joined user would fail the whole request with
    // a 403.
    if (inv == me) continue;
    auto st = changeMembership(room, me, inv, "invite", "", is_direct, false);
    if (!st) return std::unexpected(st.error());
  }
  return room_id;
}

ApiResult<std::string> HomeserverState::ResolveRoom(const std::string& id_or_alias) const {
  std::lock_guard lock(mu_);
  // The first character decides: '#' goes through the alias map, '!' must be a known room, and
  // anything else, an empty text included, is a 400 rather than a 404.
  if (!id_or_alias.empty() && id_or_alias[0] == '#') {
    auto it = aliases_.find(id_or_alias);
    if (it == aliases_.end()) {
      return ApiFail(404, "M_NOT_FOUND", fmt::format("Room alias {} not found", id_or_alias));
    }
    return it->second;
  }
  if (id_or_alias.empty() || id_or_alias[0] != '!') {
    return ApiFail(400, "M_INVALID_PARAM",
                   fmt::format("{} was not legal room ID or room alias", id_or_alias));
  }
  if (!findRoom(id_or_alias)) return unknownRoom(id_or_alias);
  return id_or_alias;
}

ApiStatus HomeserverState::changeMembership(Room& room, const std::string& sender,
                                            const std::string& target,
                                            const std::string& membership,
                                            const std::string& reason, bool is_direct,
                                            bool force) {
  // Holds the rules for each kind of membership change and needs mu_ held. Success doesn't always
  // mean a new event: joining, inviting or banning someone who already has that membership returns
  // without one.
  if (!findUser(target)) return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown user {}", target));
  const std::string current = membershipIn(room, target);
  const std::string sender_mem = membershipIn(room, sender);
  // Prepared with the target's profile, not the sender's, since a member event describes its
  // target.
  json content = memberContent(target, membership);
  if (!reason.empty()) content["reason"] = reason;

  if (membership == "join") {
    if (sender != target) return ApiFail(403, "M_FORBIDDEN", "Cannot force another user to join.");
    if (current == "ban") return ApiFail(403, "M_FORBIDDEN", "You are banned from this room");
    if (current == "join") return {};
    // force skips the join rule and nothing else; the ban test above has already been made.
    // Without it a user gets in when the rule is "public" or an invitation is open, and a missing
    // rule counts as "invite".
    if (!force) {
      const json* jr = stateContent(room, "m.room.join_rules");
      std::string rule = jr ? jr->value("join_rule", "invite") : "invite";
      if (rule != "public" && current != "invite") {
        return ApiFail(403, "M_FORBIDDEN", "You are not invited to this room.");
      }
    }
    appendEvent(room, target, "m.room.member", target, std::move(content));
    return {};
  }
  if (membership == "invite") {
    // Being in the room comes before the level: someone outside can't invite, whatever level the
    // power level event gives them.
    if (sender_mem != "join") return notInRoom(sender, room.room_id);
    if (current == "join") {
      return ApiFail(403, "M_FORBIDDEN", fmt::format("{} is already in the room.", target));
    }
    if (current == "ban") {
      return ApiFail(403, "M_FORBIDDEN", fmt::format("{} is banned from the room", target));
    }
    if (current == "invite") return {};
    // Reaching the level is enough: 50 against 50 passes. Without power levels in the room the
    // requirement is 0.
    if (powerLevel(room, sender) < plValue(room, "invite", 0)) {
      return ApiFail(403, "M_FORBIDDEN", "You don't have permission to invite users");
    }
    // Marks the invitation as a direct chat, so the invited client can file the room accordingly.
    if (is_direct) content["is_direct"] = true;
    appendEvent(room, sender, "m.room.member", target, std::move(content));
    return {};
  }
  if (membership == "leave" && sender == target) {
    // The same path serves leaving a room and turning down an invitation. A banned user is refused
    // here, so a ban can't be shaken off by leaving.
    if (current != "join" && current != "invite" && current != "knock") {
      return notInRoom(target, room.room_id);
    }
    appendEvent(room, sender, "m.room.member", target, std::move(content));
    return {};
  }
  if (membership == "leave" || membership == "ban") {
    if (sender_mem != "join") return notInRoom(sender, room.room_id);
    int64_t mine = powerLevel(room, sender);
    // The target's present membership tells what a "leave" set by another user means: an unban if
    // banned, otherwise a kick. An unban puts the user at "leave", so a private room needs a new
    // invitation.
    if (membership == "leave" && current == "ban") {  // unban
      if (mine < plValue(room, "ban", 50)) {
        return ApiFail(403, "M_FORBIDDEN", "You don't have permission to unban");
      }
    } else if (membership == "leave") {  // kick
      if (current != "join" && current != "invite") {
        return ApiFail(403, "M_FORBIDDEN", fmt::format("{} is not in the room", target));
      }
      // Two conditions: the kick level itself and a level strictly above the target's. A user with
      // 50 can kick one with 0 but not another with 50.
      if (mine < plValue(room, "kick", 50) || mine <= powerLevel(room, target)) {
        return ApiFail(403, "M_FORBIDDEN", "You don't have permission to kick this user");
      }
    } else {  // ban
      // The target need not be in the room, so a user can be banned before ever joining. A
      // repeated ban makes no event, but the sender's level is tested all the same.
      if (mine < plValue(room, "ban", 50) || mine <= powerLevel(room, target)) {
        return ApiFail(403, "M_FORBIDDEN", "You don't have permission to ban this user");
      }
      if (current == "ban") return {};
    }
    appendEvent(room, sender, "m.room.member", target, std::move(content));
    return {};
  }
  // Values without a branch of their own, "knock" among them, end here.
  return ApiFail(400, "M_BAD_JSON", fmt::format("Unknown membership {}", membership));
}

// Sender and target are the same user, as changeMembership demands for a join.
ApiStatus HomeserverState::Join(const std::string& room_id, const std::string& user_id,
                                bool force) {
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  return changeMembership(*room, user_id, user_id, "join", "", false, force);
}

ApiStatus HomeserverState::Invite(const std::string& room_id, const std::string& sender,
                                  const std::string& target, const std::string& reason,
                                  bool is_direct) {
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  return changeMembership(*room, sender, target, "invite", reason, is_direct, false);
}

ApiStatus HomeserverState::Leave(const std::string& room_id, const std::string& user_id,
                                 const std::string& reason) {
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  return changeMembership(*room, user_id, user_id, "leave", reason, false, false);
}

ApiStatus HomeserverState::SetOthersMembership(const std::string& room_id,
                                               const std::string& sender,
                                               const std::string& target,
                                               const std::string& membership,
                                               const std::string& reason) {
  // Hands the membership through unchanged, so kick, unban and ban all use this one entry and are
  // told apart in changeMembership.
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  return changeMembership(*room, sender, target, membership, reason, false, false);
}

ApiResult<std::string> HomeserverState::SendMessage(const Session& s, const std::string& room_id,
                                                    const std::string& type,
                                                    const json& content,
                                                    const std::string& txn_id) {
  // Goes from cheap to costly: shape of the content, a repeat of an earlier send, room,
  // membership, and power level last.
  if (!content.is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  std::lock_guard lock(mu_);
  User* u = findUser(s.user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  Device* dev = nullptr;
  std::string txn_key;
  if (!txn_id.empty()) {
    auto d = u->devices.find(s.device_id);
    if (d != u->devices.end()) dev = &d->second;
    // Room and type are part of the key, so one transaction id can be used in two rooms without
    // the second send being taken for a repeat.
    txn_key = fmt::format("{}/{}/{}", room_id, type, txn_id);
    if (dev) {
      auto t = dev->txns.find(txn_key);
      // A repeated request gets the first event's id and adds nothing. This comes before the
      // membership test, so a retry still succeeds when the user has left in the meantime.
      if (t != dev->txns.end()) return t->second;
    }
  }
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, s.user_id); !st) return std::unexpected(st.error());
  int64_t have = powerLevel(*room, s.user_id);
  // Messages are measured against the entry for their type or events_default, not state_default.
  int64_t need = requiredLevel(*room, type, false);
  if (have < need) {
    return ApiFail(403, "M_FORBIDDEN",
                   fmt::format("You don't have permission to post that to the room. "
                               "user_level ({}) < send_level ({})",
                               have, need));
  }
  auto e = appendEvent(*room, s.user_id, type, std::nullopt, content, &s, txn_id);
  // Recorded only after the event exists, so a send that was refused can be tried again with the
  // same transaction id.
  if (dev) dev->txns[txn_key] = e->event_id;
  return e->event_id;
}

ApiResult<std::string> HomeserverState::SendState(const Session& s, const std::string& room_id,
                                                  const std::string& type,
                                                  const std::string& state_key,
                                                  const json& content) {
  if (!content.is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  // Member events sent as plain state obey the same rules as the join, invite and kick calls,
  // because they are passed on to changeMembership.
  if (type == "m.room.member") {
    auto m = content.find("membership");
    if (m == content.end() || !m->is_string()) {
      return ApiFail(400, "M_BAD_JSON", "membership must be a string");
    }
    std::string membership = m->get<std::string>();
    std::string current = membershipIn(*room, state_key);
    // The single exception is a user who is joined and stays joined: changeMembership would return
    // without an event there, and a changed name in the room would be lost.
    if (!(state_key == s.user_id && membership == "join" && current == "join")) {
      std::string reason = content.value("reason", "");
      bool direct = content.value("is_direct", false);
      auto st = changeMembership(*room, s.user_id, state_key, membership, reason, direct, false);
      if (!st) return std::unexpected(st.error());
      // changeMembership reports success alone, so the id is read back from the state. If nothing
      // had to change, this is the id of the event already there.
      auto it = room->state.find({type, state_key});
      return it == room->state.end() ? std::string() : it->second->event_id;
    }
    // A joined member changing its own per-room profile falls through to a plain update.
  }
  if (auto st = checkJoined(*room, s.user_id); !st) return std::unexpected(st.error());
  int64_t have = powerLevel(*room, s.user_id);
  // Member events follow the membership rules above, not the state power level.
  int64_t need = type == "m.room.member" ? 0 : requiredLevel(*room, type, true);
  if (have < need) {
    return ApiFail(403, "M_FORBIDDEN",
                   fmt::format("You don't have permission to post that to the room. "
                               "user_level ({}) < send_level ({})",
                               have, need));
  }
  // CreateRoom writes the create event once; even a user with level 100 can't replace it later.
  if (type == "m.room.create") {
    return ApiFail(403, "M_FORBIDDEN", "The room's create event cannot be replaced");
  }
  auto it = room->state.find({type, state_key});
  // The sender counts too: the same content set by another user makes a new event, since the state
  // then has a different author.
  if (it != room->state.end() && it->second->content == content &&
      it->second->sender == s.user_id) {
    return it->second->event_id;  // unchanged state makes no new event
  }
  if (type == "m.room.canonical_alias") {
    auto a = content.find("alias");
    // Lets ResolveRoom find the room by the new alias from now on; only the alias field of the
    // content is read.
    if (a != content.end() && a->is_string()) aliases_[a->get<std::string>()] = room_id;
  }
  return appendEvent(*room, s.user_id, type, state_key, content)->event_id;
}

ApiResult<json> HomeserverState::JoinedRooms(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  // An unknown user gets an empty list, not an error.
  json list = json::array();
  if (u) {
    for (const auto& rid : u->rooms) {
      const Room* r = findRoom(rid);
      // The set also holds rooms the user was merely invited to or has left, hence the test.
      if (r && membershipIn(*r, user_id) == "join") list.push_back(rid);
    }
  }
  return json{{"joined_rooms", list}};
}

ApiResult<json> HomeserverState::JoinedMembers(const std::string& user_id,
                                               const std::string& room_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  // Built from the member events of this room, so it shows the name a user has here, which may
  // differ from the profile.
  json joined = json::object();
  for (const auto& [key, ev] : room->state) {
    if (key.first != "m.room.member" || stateMemberOf(ev->content) != "join") continue;
    json m = json::object();
    if (auto d = ev->content.find("displayname"); d != ev->content.end() && d->is_string()) {
      // The reply spells it display_name, while the member event has displayname.
      m["display_name"] = *d;
    }
    if (auto a = ev->content.find("avatar_url"); a != ev->content.end() && a->is_string()) {
      m["avatar_url"] = *a;
    }
    joined[key.second] = std::move(m);
  }
  return json{{"joined", joined}};
}

ApiResult<json> HomeserverState::Members(const std::string& user_id, const std::string& room_id,
                                         const std::string& membership,
                                         const std::string& not_membership) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  // The filters are independent, and an empty one lets all pass. Without either, users who left or
  // were banned are listed as well.
  json chunk = json::array();
  for (const auto& [key, ev] : room->state) {
    if (key.first != "m.room.member") continue;
    std::string m = stateMemberOf(ev->content);
    if (!membership.empty() && m != membership) continue;
    if (!not_membership.empty() && m == not_membership) continue;
    chunk.push_back(clientEvent(*ev, nullptr, true));
  }
  return json{{"chunk", chunk}};
}

ApiResult<json> HomeserverState::RoomState(const std::string& user_id,
                                           const std::string& room_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  json list = json::array();
  // Covers the current state only: replaced events are gone from this map, though they remain in
  // the timeline. No viewer is passed, so no transaction id is shown.
  for (const auto& [key, ev] : room->state) list.push_back(clientEvent(*ev, nullptr, true));
  return list;
}

ApiResult<json> HomeserverState::StateEvent(const std::string& user_id,
                                            const std::string& room_id, const std::string& type,
                                            const std::string& state_key, bool as_event) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  auto it = room->state.find({type, state_key});
  if (it == room->state.end()) return ApiFail(404, "M_NOT_FOUND", "Event not found.");
  // Either the full event as clients see it or just its content, depending on what the request
  // asked for.
  return as_event ? clientEvent(*it->second, nullptr, true) : it->second->content;
}

ApiResult<json> HomeserverState::GetEvent(const std::string& user_id, const std::string& room_id,
                                          const std::string& event_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  // Searches the whole timeline from the oldest event, so messages and state that has since been
  // replaced are found too.
  for (const auto& e : room->events) {
    if (e->event_id == event_id) return clientEvent(*e, nullptr, true);
  }
  return ApiFail(404, "M_NOT_FOUND", "Event not found.");
}

// --- ephemeral ---------------------------------------------------------------------------

ApiStatus HomeserverState::SetTyping(const std::string& user_id, const std::string& room_id,
                                     const std::string& target, bool typing,
                                     std::optional<int64_t> timeout_ms) {
  std::lock_guard lock(mu_);
  Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  if (user_id != target) {
    return ApiFail(403, "M_FORBIDDEN", "Cannot set another user's typing state");
  }
  if (auto st = checkJoined(*room, user_id); !st) return std::unexpected(st.error());
  // Each accepted notice is logged, even one that changes nothing, so a test can see how often a
  // client sent it. Refused ones have returned above.
  room->typing_log.push_back(TypingNotice{user_id, typing, timeout_ms});
  bool changed = false;
  if (typing) {
    // Without a timeout the notice lasts the server's default of 30 seconds.
    int64_t ms = std::clamp<int64_t>(timeout_ms.value_or(30000), 0, 120000);
    // Renewing a notice moves its end time but isn't a change in who is typing, so the syncs are
    // not woken for it.
    changed = !room->typing.count(user_id);
    room->typing[user_id] = TypingEntry{Clock::now() + std::chrono::milliseconds(ms)};
  } else {
    changed = room->typing.erase(user_id) > 0;
  }
  if (changed) room->typing_pos = bumpRoom(*room);
  return {};
}

// Entries that have run out stay in the map until this is called; it removes them and tells the
// rooms concerned.
void HomeserverState::ExpireTyping() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (auto& [id, room] : rooms_) {
    bool changed = false;
    for (auto it = room.typing.begin(); it != room.typing.end();) {
      if (it->second.expires <= now) {
        // erase returns the next entry, so the iterator moves forward only in the other branch.
        it = room.typing.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    // One bump for a room, however many of its notices ran out.
    if (changed) room.typing_pos = bumpRoom(room);
  }
}

ApiStatus HomeserverState::SetPresence(const std::string& user_id, const std::string& presence,
                                       const std::optional<std::string>& status_msg) {
  if (!kPresenceValues.count(presence)) {
    return ApiFail(400, "M_INVALID_PARAM", fmt::format("Invalid presence state: {}", presence));
  }
  std::lock_guard lock(mu_);
  User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown user {}", user_id));
  PresenceInfo p;
  p.presence = presence;
  // A call without a status message clears the earlier one, since the whole record is replaced.
  p.status_msg = status_msg.value_or("");
  p.last_active_ts = stateNowMillis();
  u->presence = p;
  // Wakes all syncs, because the method doesn't work out who shares a room with this user.
  u->presence_pos = bump();
  return {};
}

ApiResult<json> HomeserverState::GetPresence(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", fmt::format("Unknown user {}", user_id));
  // A user who has not set a presence yet reads as offline, without the activity fields.
  if (!u->presence) return json{{"presence", "offline"}};
  json j = {{"presence", u->presence->presence},
            {"last_active_ago", std::max<int64_t>(0, stateNowMillis() - u->presence->last_active_ts)},
            {"currently_active", u->presence->presence == "online"}};
  if (!u->presence->status_msg.empty()) j["status_msg"] = u->presence->status_msg;
  return j;
}

// --- profile -----------------------------------------------------------------------------

ApiResult<json> HomeserverState::GetProfile(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Profile was not found");
  // Empty fields are left out, so a profile with nothing set is an empty object and not a 404.
  json j = json::object();
  if (!u->profile.displayname.empty()) j["displayname"] = u->profile.displayname;
  if (!u->profile.avatar_url.empty()) j["avatar_url"] = u->profile.avatar_url;
  return j;
}

ApiStatus HomeserverState::SetProfileField(const std::string& user_id, const std::string& field,
                                           const std::string& value) {
  std::lock_guard lock(mu_);
  User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Profile was not found");
  if (field == "displayname") {
    u->profile.displayname = value;
  } else if (field == "avatar_url") {
    u->profile.avatar_url = value;
  } else {
    // Returns before the loop below, so an unknown field leaves the rooms untouched.
    return ApiFail(400, "M_INVALID_PARAM", fmt::format("Unknown profile field {}", field));
  }
  // Rooms the user is in see the new profile through a new member event.
  for (const auto& rid : u->rooms) {
    Room* r = findRoom(rid);
    // Rooms the user has left or is only invited to stay in the set and are skipped. appendEvent
    // inserts the room into this same set, but it is already there, so the loop's iterators stay
    // valid.
    if (r && membershipIn(*r, user_id) == "join") {
      appendEvent(*r, user_id, "m.room.member", user_id, memberContent(user_id, "join"));
    }
  }
  return {};
}

// --- account data ------------------------------------------------------------------------

ApiStatus HomeserverState::SetAccountData(const std::string& user_id, const std::string& room_id,
                                          const std::string& type, const json& content) {
  if (!content.is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  std::lock_guard lock(mu_);
  User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // An empty room_id means the user's global data. For a room it is enough that the room exists;
  // the user need not have joined it.
  if (!room_id.empty() && !findRoom(room_id)) return unknownRoom(room_id);
  // The syncs are woken before the value is stored, but mu_ is held throughout, so a reader that
  // takes the lock finds position and value together.
  Versioned v{bumpUser(u->user_id), content};
  if (room_id.empty()) {
    u->account_data[type] = std::move(v);
  } else {
    u->room_account_data[room_id][type] = std::move(v);
  }
  return {};
}

ApiResult<json> HomeserverState::GetAccountData(const std::string& user_id,
                                                const std::string& room_id,
                                                const std::string& type) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // Starts with the global map and switches to the room's own, so one lookup serves both. No data
  // for the room and no data of the type give the same 404.
  const std::map<std::string, Versioned>* m = &u->account_data;
  if (!room_id.empty()) {
    auto r = u->room_account_data.find(room_id);
    if (r == u->room_account_data.end()) {
      return ApiFail(404, "M_NOT_FOUND", "Account data not found");
    }
    m = &r->second;
  }
  auto it = m->find(type);
  if (it == m->end()) return ApiFail(404, "M_NOT_FOUND", "Account data not found");
  return it->second.content;
}

// --- filters -----------------------------------------------------------------------------

ApiResult<std::string> HomeserverState::CreateFilter(const std::string& user_id,
                                                     const json& filter) {
  if (!filter.is_object()) return ApiFail(400, "M_BAD_JSON", "Filter must be a JSON object");
  std::lock_guard lock(mu_);
  User* u = findUser(user_id);
  if (!u) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // The counter is shared among users, so two users don't get the same id, while the filter itself
  // is kept with its owner.
  std::string id = std::to_string(++filter_seq_);
  u->filters[id] = filter;
  return id;
}

ApiResult<json> HomeserverState::GetFilter(const std::string& user_id,
                                           const std::string& id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  // Looks only among the user's own filters, so the id of another user's filter is a 404.
  if (u) {
    auto it = u->filters.find(id);
    if (it != u->filters.end()) return it->second;
  }
  return ApiFail(404, "M_NOT_FOUND", "No such filter");
}

// --- to-device ---------------------------------------------------------------------------

ApiStatus HomeserverState::SendToDevice(const Session& s, const std::string& type,
                                        const std::string& txn_id, const json& messages) {
  if (!messages.is_object()) return ApiFail(400, "M_BAD_JSON", "messages must be an object");
  // Goes through the whole request before the first message is queued, so a bad entry for one
  // device doesn't leave others with theirs delivered.
  for (const auto& [user, devices] : messages.items()) {
    if (!devices.is_object()) return ApiFail(400, "M_BAD_JSON", "messages must map devices");
    for (const auto& [dev, content] : devices.items()) {
      if (!content.is_object()) {
        return ApiFail(400, "M_BAD_JSON", "to-device content must be an object");
      }
    }
  }
  std::lock_guard lock(mu_);
  User* sender = findUser(s.user_id);
  if (!sender) return ApiFail(404, "M_NOT_FOUND", "Unknown user");
  // The prefix keeps these keys apart from those of SendMessage, which start with a room id, as
  // both live in the same map of the device.
  std::string txn_key = fmt::format("todevice/{}/{}", type, txn_id);
  auto sd = sender->devices.find(s.device_id);
  if (sd != sender->devices.end() && !txn_id.empty()) {
    // A repeat counts as success and delivers nothing. The stored value is empty because there is
    // no event id to hand back; the key alone matters.
    if (sd->second.txns.count(txn_key)) return {};
    sd->second.txns[txn_key] = "";
  }
  // The whole request shares one position. The lock is held until all messages are queued, so a
  // sync can't find the position without them.
  uint64_t pos = bump();
  for (const auto& [user, devices] : messages.items()) {
    User* target = findUser(user);
    if (!target) continue;  // unknown users are dropped, as for remote servers
    for (const auto& [dev, content] : devices.items()) {
      json ev = {{"sender", s.user_id}, {"type", type}, {"content", content}};
      if (dev == "*") {
        // "*" gives each of the user's present devices its own copy; devices added later don't get
        // it.
        for (auto& [id, d] : target->devices) d.to_device.push_back({pos, ev});
      } else if (auto d = target->devices.find(dev); d != target->devices.end()) {
        d->second.to_device.push_back({pos, ev});
      }
    }
  }
  return {};
}

// --- media -------------------------------------------------------------------------------

std::string HomeserverState::StoreMedia(const std::string& uploader,
                                        const std::string& content_type,
                                        const std::string& filename, std::string data) {
  std::lock_guard lock(mu_);
  MediaInfo m;
  do {
    m.media_id = randomString(24, kAlnum);
  } while (media_.count(m.media_id));
  m.content_uri = fmt::format("mxc://{}/{}", server_name_, m.media_id);
  m.content_type = content_type;
  m.filename = filename;
  m.uploader = uploader;
  m.data = std::move(data);
  // Taken before the move on the next line, which leaves m without usable contents.
  std::string uri = m.content_uri;
  media_.emplace(m.media_id, std::move(m));
  return uri;
}

std::optional<MediaInfo> HomeserverState::GetMedia(const std::string& server,
                                                   const std::string& media_id) const {
  std::lock_guard lock(mu_);
  // Media of other servers is treated as not found, since nothing is fetched from elsewhere.
  if (server != server_name_) return std::nullopt;
  auto it = media_.find(media_id);
  if (it == media_.end()) return std::nullopt;
  // A copy including the data, so the caller can send it after the lock is gone.
  return it->second;
}

std::vector<MediaInfo> HomeserverState::AllMedia() const {
  std::lock_guard lock(mu_);
  std::vector<MediaInfo> out;
  for (const auto& [id, m] : media_) out.push_back(m);
  return out;
}

// --- read-back ---------------------------------------------------------------------------

ApiResult<std::vector<Event>> HomeserverState::Timeline(const std::string& room_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return unknownRoom(room_id);
  std::vector<Event> out;
  out.reserve(room->events.size());
  // Cut down to the Event part, so what StoredEvent adds, such as the stream position, stays
  // inside this class.
  for (const auto& e : room->events) out.push_back(static_cast<const Event&>(*e));
  return out;
}

std::optional<Event> HomeserverState::WaitForEvent(const std::string& room_id,
                                                   const std::function<bool(const Event&)>& pred,
                                                   std::chrono::milliseconds timeout,
                                                   const std::string& after_event_id,
                                                   bool stop_on_interrupt) const {
  // Fixed once, so rounds that bring no match don't stretch the total wait.
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  // Events are only appended, so next carries over between rounds and each event is shown to pred
  // once.
  size_t next = 0;
  bool after_found = after_event_id.empty();
  while (true) {
    // Looked up anew in each round, because waiting releases the lock.
    const Room* room = findRoom(room_id);
    if (!room) return std::nullopt;
    if (!after_found) {
      // From the end: the event waited after is usually one just sent.
      for (size_t i = room->events.size(); i-- > 0;) {
        if (room->events[i]->event_id == after_event_id) {
          after_found = true;
          next = i + 1;
          break;
        }
      }
    }
    // While the event to wait after hasn't appeared, pred is not called; each new round searches
    // for it again, so it may arrive during the wait.
    if (after_found) {
      for (; next < room->events.size(); ++next) {
        const Event& e = *room->events[next];
        // Events already in the room count too, so a match that came before the call is returned
        // at once. pred runs with mu_ held and must not call methods here that lock it.
        if (pred(e)) return e;
      }
    }
    // Read while the lock is held, so a change between the scan and the wait can't be missed. A
    // change elsewhere on the server also ends the wait and just leads to another scan.
    uint64_t seen = pos_;
    if (!cv_.wait_until(lock, deadline, [&] {
          return pos_ != seen || (stop_on_interrupt && interrupted_);
        })) {
      return std::nullopt;
    }
    // The wait also ends on an interrupt, which is checked here before another scan, so a match
    // that arrives together with the interrupt is not returned.
    if (stop_on_interrupt && interrupted_) return std::nullopt;
  }
}

std::optional<std::string> HomeserverState::Membership(const std::string& room_id,
                                                       const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  if (!room) return std::nullopt;
  std::string m = membershipIn(*room, user_id);
  // An unknown room and a user without a member event both give nullopt; one who has left gives
  // "leave".
  if (m.empty()) return std::nullopt;
  return m;
}

std::vector<std::string> HomeserverState::TypingUsers(const std::string& room_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const Room* room = findRoom(room_id);
  if (!room) return out;
  auto now = Clock::now();
  for (const auto& [user, t] : room->typing) {
    // Leaves out notices that have run out but that ExpireTyping hasn't removed yet, so the answer
    // doesn't depend on when that last ran.
    if (t.expires > now) out.push_back(user);
  }
  return out;
}

std::vector<TypingNotice> HomeserverState::TypingLog(const std::string& room_id) const {
  std::lock_guard lock(mu_);
  const Room* room = findRoom(room_id);
  // An unknown room gives an empty log, the same as a room where nobody has typed.
  return room ? room->typing_log : std::vector<TypingNotice>{};
}

std::optional<PresenceInfo> HomeserverState::Presence(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return std::nullopt;
  // Empty as well when the user exists but has set no presence, unlike GetPresence, which reports
  // offline.
  return u->presence;
}

std::optional<Profile> HomeserverState::ProfileOf(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  if (!u) return std::nullopt;
  return u->profile;
}

// The position of the latest change of whatever kind, not just of the latest event.
uint64_t HomeserverState::StreamPosition() const {
  std::lock_guard lock(mu_);
  return pos_;
}

}  // namespace testsupport
