// The sync stream of the test homeserver. Every change (room event, typing, presence,
// account data, to-device message, device change) takes the next position of one global
// stream; a since token "s<pos>" names a position, and a sync reports what changed in
// (since, now] for the requesting user and device.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tests/support/homeserver_state.h"

namespace testsupport {

using nlohmann::json;

namespace {

int64_t syncNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Inverse of the parsing in Sync: position 42 becomes "s42". next_batch and prev_batch both use
// this form, so a client can hand either back as a position.
std::string token(uint64_t pos) { return fmt::format("s{}", pos); }

// Gives "" when the content is not an object or has no string membership, so callers can compare
// the result with "join" or "leave" without checking the content first.
std::string syncMemberOf(const json& content) {
  if (content.is_object()) {
    auto it = content.find("membership");
    if (it != content.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

// Two wake-ups are needed because WaitForEvent and InterruptibleSleep wait on cv_, while each
// waiting sync has its own condition. The flag stays set until a call with false; until then Sync
// answers without waiting.
void HomeserverState::SetInterrupted(bool interrupted) {
  std::lock_guard lock(mu_);
  interrupted_ = interrupted;
  cv_.notify_all();
  wakeAllSyncs();
}

bool HomeserverState::Interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

// wait_for returns the final value of the predicate, so the negation gives true when the full time
// passed and false on interruption, at once if the flag was already set. The wait releases mu_, so
// the rest of the server keeps working meanwhile.
bool HomeserverState::InterruptibleSleep(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return interrupted_; });
}

ApiResult<json> HomeserverState::Sync(const Session& s, const SyncRequest& req) {
  bool initial = req.since.empty();
  uint64_t since = 0;
  if (!initial) {
    const std::string& t = req.since;
    // The whole token must be consumed: "s12" gives 12, while "s", "12" and "s12x" are refused, as
    // is a number too large for 64 bits, which from_chars reports as out of range.
    auto [ptr, ec] = t.size() > 1 && t[0] == 's'
                         ? std::from_chars(t.data() + 1, t.data() + t.size(), since)
                         : std::from_chars_result{t.data(), std::errc::invalid_argument};
    if (ec != std::errc() || ptr != t.data() + t.size()) {
      return ApiFail(400, "M_INVALID_PARAM", fmt::format("Invalid stream token: {}", t));
    }
  }
  const std::string& sp = req.set_presence;
  if (!sp.empty() && sp != "online" && sp != "offline" && sp != "unavailable") {
    return ApiFail(400, "M_INVALID_PARAM", fmt::format("Invalid set_presence: {}", sp));
  }
  // A negative limit must not get past this point: the room builders cast it to size_t, where it
  // would turn into a huge number and disable the limit.
  int limit = std::clamp(req.timeline_limit, 0, 1000);

  std::unique_lock lock(mu_);
  User* u = findUser(s.user_id);
  if (!u) return ApiFail(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  // A token from an earlier life of the server (a new process) cannot be resumed: such a
  // client gets a fresh initial sync rather than silently missing events.
  if (!initial && since > pos_) initial = true;
  // Polling marks the user online or idle; "offline" only means "do not mark me online".
  if ((sp == "online" || sp == "unavailable") && (!u->presence || u->presence->presence != sp)) {
    PresenceInfo p;
    p.presence = sp;
    p.last_active_ts = syncNowMillis();
    // The new record replaces the old one as a whole, so the status message has to be carried over
    // or polling would erase it.
    if (u->presence) p.status_msg = u->presence->status_msg;
    u->presence = p;
    // The new position lies after since, and the user counts among the related users in buildSync,
    // so this sync answers at once with the user's own presence. A poll that repeats the same
    // presence does not get here; otherwise no such sync could ever wait.
    u->presence_pos = bump();
  }
  // Fixed once before the loop, so wake-ups that turn out to bring nothing for this device do not
  // extend the total wait.
  auto deadline = Clock::now() + req.timeout;
  while (true) {
    bool empty = false;
    json resp = buildSync(s, since, initial, req.full_state, limit, &empty);
    if (initial || !empty || interrupted_ || req.timeout.count() <= 0) return resp;
    // Woken only by news that may concern this user (see bumpRoom); the answer is built
    // again to find out.
    SyncWaiter w;
    // The map points at a waiter on this stack frame, so the entry must be erased before w goes
    // out of scope. mu_ is held from building the answer until the wait releases it, so no news
    // can slip in between unnoticed. Erasing by iterator leaves other syncs of the same user
    // registered.
    auto registered = sync_waiters_.emplace(s.user_id, &w);
    bool woken = w.cv.wait_until(lock, deadline, [&] { return w.woken || interrupted_; });
    sync_waiters_.erase(registered);
    if (!woken) return resp;  // nothing new: the answer for the position it names
  }
}

// Needs mu_ held and an existing user, since the lookup is dereferenced directly. Rooms are sorted
// by the user's present membership first; that pass also collects candidates for the device lists,
// which are settled only once the related users of all rooms are known. A device that is not found
// merely leaves out to-device messages and key counts.
json HomeserverState::buildSync(const Session& s, uint64_t since, bool initial, bool full_state,
                                int limit, bool* empty) {
  User& u = *findUser(s.user_id);
  auto dev_it = u.devices.find(s.device_id);
  Device* dev = dev_it == u.devices.end() ? nullptr : &dev_it->second;

  json join = json::object(), invite = json::object(), leave = json::object();
  std::set<std::string> device_changed, maybe_left;
  for (const auto& rid : u.rooms) {
    const Room* room = findRoom(rid);
    if (!room) continue;
    std::string mem = membershipIn(*room, u.user_id);
    if (mem == "join") {
      json r = joinedRoomSync(*room, u, s, since, initial, full_state, limit, &device_changed);
      // Null means the room has nothing new; leaving it out keeps join empty, so that the sync can
      // go on waiting.
      if (!r.is_null()) join[rid] = std::move(r);
      // Members who left a shared room may no longer share any room with us.
      auto first = std::upper_bound(room->events.begin(), room->events.end(), since,
                                    [](uint64_t p, const EventPtr& e) { return p < e->stream_pos; });
      for (auto it = first; !initial && it != room->events.end(); ++it) {
        const auto& e = **it;
        if (e.type == "m.room.member" && e.state_key && *e.state_key != u.user_id) {
          std::string m = syncMemberOf(e.content);
          // Only a candidate: this user may still share another room with us, which is checked
          // when left is filled.
          if (m == "leave" || m == "ban") maybe_left.insert(*e.state_key);
        }
      }
    } else if (mem == "invite") {
      auto it = room->state.find({"m.room.member", u.user_id});
      // An invite is reported once, by the sync whose range contains its member event; an initial
      // sync lists every pending one.
      if (initial || it->second->stream_pos > since) invite[rid] = inviteRoomSync(*room, u.user_id);
    } else if ((mem == "leave" || mem == "ban") && !initial) {
      // Comparing with the membership at since reports a departure once. With a leave at position
      // 12, a sync from 10 sees "join" and reports it; the next one, from 12, sees "leave" and
      // skips the room.
      std::string was = membershipAt(*room, u.user_id, since);
      if (was == "join" || was == "invite") {
        leave[rid] = leftRoomSync(*room, s, since, limit);
        if (was == "join") {
          for (const auto& [key, ev] : room->state) {
            if (key.first == "m.room.member" && key.second != u.user_id) {
              maybe_left.insert(key.second);
            }
          }
        }
      }
    }
  }

  // Users sharing a joined room with us, and ourselves: whose presence and devices we see.
  std::set<std::string> related{u.user_id};
  // u.rooms also holds rooms the user was only invited to or has left, hence the check for "join".
  for (const auto& rid : u.rooms) {
    const Room* room = findRoom(rid);
    if (!room || membershipIn(*room, u.user_id) != "join") continue;
    for (const auto& [key, ev] : room->state) {
      if (key.first == "m.room.member" && syncMemberOf(ev->content) == "join") {
        related.insert(key.second);
      }
    }
  }

  json presence = json::array();
  for (const auto& id : related) {
    const User* o = findUser(id);
    if (!o || !o->presence || (!initial && o->presence_pos <= since)) continue;
    json c = {{"presence", o->presence->presence},
              {"last_active_ago", std::max<int64_t>(0, syncNowMillis() - o->presence->last_active_ts)},
              {"currently_active", o->presence->presence == "online"}};
    if (!o->presence->status_msg.empty()) c["status_msg"] = o->presence->status_msg;
    presence.push_back({{"type", "m.presence"}, {"sender", id}, {"content", c}});
  }

  json account_data = json::array();
  for (const auto& [type, v] : u.account_data) {
    if (initial || v.pos > since) account_data.push_back({{"type", type}, {"content", v.content}});
  }

  json to_device = json::array();
  // Starts at zero so that a device without any such keys still gets an explicit count; other
  // algorithms appear only when a key exists. Counts and fallback types do not enter into empty,
  // so they alone never end a wait.
  json otk_counts = {{"signed_curve25519", 0}};
  json fallback_types = json::array();
  if (dev) {
    // Using a later since token acknowledges the messages delivered before it.
    if (!initial) {
      // Relies on the queue being in position order. With messages at 5 and 8, since 5 drops the
      // first and keeps the second. Messages stay queued after being sent, so a client that lost
      // the answer gets them again by repeating its old token.
      while (!dev->to_device.empty() && dev->to_device.front().pos <= since) {
        dev->to_device.pop_front();
      }
    }
    for (const auto& m : dev->to_device) to_device.push_back(m.event);
    for (const auto& [key, k] : dev->one_time_keys) {
      std::string alg = key.substr(0, key.find(':'));
      otk_counts[alg] = otk_counts.value(alg, 0) + 1;
    }
    for (const auto& [alg, k] : dev->fallback_keys) {
      if (!k.value("used", false)) fallback_types.push_back(alg);
    }
  }

  json changed = json::array(), left = json::array();
  if (!initial) {
    for (const auto& id : related) {
      const User* o = findUser(id);
      // Joins the ids that joinedRoomSync collected from new memberships; the set keeps a user
      // found both ways from being listed twice.
      if (o && o->device_list_pos > since) device_changed.insert(id);
    }
    for (const auto& id : device_changed) changed.push_back(id);
    for (const auto& id : maybe_left) {
      // Someone who left one room but is joined to another joined room of ours is in related and
      // so is not reported.
      if (!related.count(id) && !sharesRoom(u.user_id, id)) left.push_back(id);
    }
  }

  *empty = join.empty() && invite.empty() && leave.empty() && presence.empty() &&
           account_data.empty() && to_device.empty() && changed.empty() && left.empty();
  // Since mu_ is held throughout, pos_ covers just what was looked at here, and the next sync
  // continues from it without gap or overlap.
  return json{{"next_batch", token(pos_)},
              {"rooms", {{"join", join}, {"invite", invite}, {"leave", leave}}},
              {"presence", {{"events", presence}}},
              {"account_data", {{"events", account_data}}},
              {"to_device", {{"events", to_device}}},
              {"device_lists", {{"changed", changed}, {"left", left}}},
              {"device_one_time_keys_count", otk_counts},
              {"device_unused_fallback_key_types", fallback_types}};
}

json HomeserverState::joinedRoomSync(const Room& room, const User& u, const Session& s,
                                     uint64_t since, bool initial, bool full_state, int limit,
                                     std::set<std::string>* device_changed) {
  const auto& events = room.events;
  const size_t n = events.size();
  // upper_bound finds the first event strictly after since: with events at 3, 7 and 9 and since 7
  // it yields the one at 9. This needs events sorted by stream position.
  auto first_new = std::upper_bound(events.begin(), events.end(), since,
                                    [](uint64_t p, const EventPtr& e) { return p < e->stream_pos; });
  size_t idx_since = static_cast<size_t>(first_new - events.begin());
  // A user who was not joined at since has not been following the room, so it is sent in full even
  // in an incremental sync.
  bool fresh = initial || membershipAt(room, u.user_id, since) != "join";

  size_t start;
  if (fresh) {
    start = n > static_cast<size_t>(limit) ? n - limit : 0;
  } else {
    // With 50 events, limit 10 and idx_since 45, the five new ones fit and start is 45. With
    // idx_since 30 there are 20 new ones, so start is 40, limited is true and indexes 30 to 39
    // form the gap.
    start = n - idx_since > static_cast<size_t>(limit) ? n - limit : idx_since;
  }
  bool limited = start > (fresh ? 0 : idx_since);

  // State at the start of the timeline: all of it for a room new to the client (or when
  // asked), else only the keys that changed in the gap a limited timeline skips.
  std::set<StateKey> gap_keys;
  if (!fresh && !full_state) {
    for (size_t i = idx_since; i < start; ++i) {
      if (events[i]->state_key) gap_keys.insert({events[i]->type, *events[i]->state_key});
    }
  }
  json state = json::array();
  if (fresh || full_state || !gap_keys.empty()) {
    StateMap at;
    // The state is replayed from the first event because room.state already includes changes
    // inside the timeline. Later events overwrite earlier ones: a topic set at indexes 3 and 42
    // with start 40 yields the one from 3, and the client learns the other from the timeline.
    for (size_t i = 0; i < start; ++i) {
      if (events[i]->state_key) at[{events[i]->type, *events[i]->state_key}] = events[i];
    }
    for (const auto& [key, ev] : at) {
      if (fresh || full_state || gap_keys.count(key)) state.push_back(clientEvent(*ev, &s, false));
    }
  }

  json timeline = json::array();
  for (size_t i = start; i < n; ++i) timeline.push_back(clientEvent(*events[i], &s, false));

  json ephemeral = json::array();
  // A known room gets the notice even when nobody is typing any more, since the empty list is what
  // tells the client that typing stopped. For a fresh room an empty list would say nothing.
  if ((fresh && !room.typing.empty()) || (!fresh && room.typing_pos > since)) {
    json ids = json::array();
    for (const auto& [user, t] : room.typing) ids.push_back(user);
    ephemeral.push_back({{"type", "m.typing"}, {"content", {{"user_ids", ids}}}});
  }

  json account_data = json::array();
  if (auto it = u.room_account_data.find(room.room_id); it != u.room_account_data.end()) {
    for (const auto& [type, v] : it->second) {
      if (fresh || v.pos > since) account_data.push_back({{"type", type}, {"content", v.content}});
    }
  }

  // Device lists: every member of a room we just joined, and whoever joined since.
  if (!initial) {
    for (const auto& [key, ev] : room.state) {
      if (key.first != "m.room.member" || key.second == u.user_id) continue;
      if (syncMemberOf(ev->content) != "join") continue;
      // The look back at since filters out member events of users who were already joined, such as
      // a changed display name; only a real join adds the user.
      if (fresh || (ev->stream_pos > since && membershipAt(room, key.second, since) != "join")) {
        device_changed->insert(key.second);
      }
    }
  }

  // A fresh room is returned even when all its lists are empty, because the client must learn that
  // it is joined.
  if (!fresh && timeline.empty() && state.empty() && ephemeral.empty() && account_data.empty()) {
    return nullptr;
  }
  int64_t joined = 0, invited = 0;
  for (const auto& [key, ev] : room.state) {
    if (key.first != "m.room.member") continue;
    std::string m = syncMemberOf(ev->content);
    joined += m == "join";
    invited += m == "invite";
  }
  // Points just before the first event sent: one at position 42 gives "s41", so paging back from
  // there does not repeat it. With an empty timeline, since takes its place.
  uint64_t prev = start < n ? events[start]->stream_pos - 1 : since;
  return json{
      {"timeline", {{"events", timeline}, {"limited", limited}, {"prev_batch", token(prev)}}},
      {"state", {{"events", state}}},
      {"ephemeral", {{"events", ephemeral}}},
      {"account_data", {{"events", account_data}}},
      {"unread_notifications", {{"highlight_count", 0}, {"notification_count", 0}}},
      {"summary", {{"m.joined_member_count", joined}, {"m.invited_member_count", invited}}}};
}

json HomeserverState::leftRoomSync(const Room& room, const Session& s, uint64_t since,
                                   int limit) {
  auto own = room.state.find({"m.room.member", s.user_id});
  // The user's current member event is the upper bound, so nothing that happened in the room after
  // it is shown.
  uint64_t until = own->second->stream_pos;
  bool was_joined = membershipAt(room, s.user_id, since) == "join";
  // A joined user sees what happened up to its leave; a rejected invite shows only itself.
  std::vector<EventPtr> picked;
  for (const auto& e : room.events) {
    if (e->stream_pos <= since || e->stream_pos > until) continue;
    // Compares pointers, not contents, so the state map and the timeline must share the same event
    // object.
    if (was_joined || e == own->second) picked.push_back(e);
  }
  bool limited = picked.size() > static_cast<size_t>(limit);
  // Keeps the newest events: 13 picked with limit 10 start at index 3.
  size_t start = limited ? picked.size() - limit : 0;
  json timeline = json::array();
  for (size_t i = start; i < picked.size(); ++i) timeline.push_back(clientEvent(*picked[i], &s, false));
  uint64_t prev = start < picked.size() ? picked[start]->stream_pos - 1 : since;
  return json{
      {"timeline", {{"events", timeline}, {"limited", limited}, {"prev_batch", token(prev)}}},
      {"state", {{"events", json::array()}}},
      {"account_data", {{"events", json::array()}}}};
}

// Expects the user's member event in the room state. The client is not in the room yet, so it gets
// a short list of stripped state events instead of a timeline; types the room has not set are
// skipped.
json HomeserverState::inviteRoomSync(const Room& room, const std::string& user_id) {
  static const char* kShared[] = {"m.room.create",       "m.room.join_rules", "m.room.name",
                                  "m.room.canonical_alias", "m.room.avatar", "m.room.topic",
                                  "m.room.encryption"};
  json events = json::array();
  for (const char* type : kShared) {
    auto it = room.state.find({type, ""});
    if (it != room.state.end()) events.push_back(strippedEvent(*it->second));
  }
  const auto& invite = *room.state.find({"m.room.member", user_id})->second;
  // Adds the inviter's member event, if there is one, so the client can show who sent the invite.
  // The check keeps the user's own event from appearing twice.
  if (invite.sender != user_id) {
    auto inviter = room.state.find({"m.room.member", invite.sender});
    if (inviter != room.state.end()) events.push_back(strippedEvent(*inviter->second));
  }
  // The invite itself comes last, with its id and time so clients can show it.
  json own = strippedEvent(invite);
  own["event_id"] = invite.event_id;
  own["origin_server_ts"] = invite.origin_server_ts;
  events.push_back(std::move(own));
  return json{{"invite_state", {{"events", events}}}};
}

}  // namespace testsupport
