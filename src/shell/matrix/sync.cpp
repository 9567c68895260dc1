// The /sync long-poll loop and the event dispatcher of Client.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/task_group.h"
#include "shell/matrix/api_error.h"
#include "shell/matrix/client.h"
#include "shell/matrix/position_tracker.h"
#include "shell/matrix/sync_state.h"

namespace shell::matrix {

using nlohmann::json;

namespace {

// A 429 asking for more than this is treated as this: the loop must stay responsive.
constexpr core::Duration kMaxRetryAfter = 10min;
// Extra time beyond the server's long-poll timeout before the transfer is abandoned.
constexpr core::Duration kPollGrace = 30s;

const json* member(const json& obj, const char* key, json::value_t type) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->type() != type) return nullptr;
  return &*it;
}

const json* arrayMember(const json& obj, const char* key) {
  return member(obj, key, json::value_t::array);
}
const json* objectMember(const json& obj, const char* key) {
  return member(obj, key, json::value_t::object);
}

// Whether a sync answer carries anything at all: every event, device list change or
// to-device message is an element of some array, while what an idle long-poll's answer
// holds besides its position (key counts, flags, empty room sections, and the list of
// fallback key types an encrypted device still has, sent with every answer) is not.
bool syncBringsNews(const json& doc) {
  if (doc.is_array()) return !doc.empty();
  if (!doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    if (key.ends_with("device_unused_fallback_key_types")) continue;
    if (syncBringsNews(value)) return true;
  }
  return false;
}

std::vector<std::string> textArray(const json* arr) {
  std::vector<std::string> out;
  if (arr == nullptr || !arr->is_array()) return out;
  for (const auto& v : *arr) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

PositionHold Client::HoldPosition() {
  std::shared_ptr<PositionTracker> t;
  {
    std::lock_guard lock(mu_);
    if (redelivering_ != nullptr) return redelivering_->Another();
    t = tracker_;
  }
  return t ? t->Hold() : PositionHold();
}

void Client::FlushPosition() {
  std::shared_ptr<PositionTracker> t;
  {
    std::lock_guard lock(mu_);
    t = tracker_;
  }
  if (t) t->Flush();
}

void Client::dispatch(const core::Context& ctx, const Event& ev) {
  std::shared_ptr<const Callbacks> cbs;
  core::Logger log;
  {
    std::lock_guard lock(mu_);
    cbs = callbacks_;
    log = logger_;
  }
  auto run = [&](const EventCallback& cb) {
    // A throwing callback must not end the sync thread (and with it the process).
    try {
      cb(ctx, ev);
    } catch (const std::exception& e) {
      log.Error("event callback failed", {{"type", ev.type}, {"room", ev.roomId},
                                          {"event_id", ev.eventId}, {"err", e.what()}});
    } catch (...) {
      log.Error("event callback failed", {{"type", ev.type}, {"room", ev.roomId},
                                          {"event_id", ev.eventId}});
    }
  };
  for (const auto& entry : cbs->any) run(entry.second);
  if (auto it = cbs->byType.find(ev.type); it != cbs->byType.end()) {
    for (const auto& entry : it->second) run(entry.second);
  }
}

void Client::deliverRoomEvent(const core::Context& ctx, const json& wire,
                              const std::string& roomId, SyncState& st) {
  auto ev = DecodeEvent(wire, roomId);
  core::Logger log;
  std::shared_ptr<CryptoEngine> crypto;
  {
    std::lock_guard lock(mu_);
    log = logger_;
    crypto = crypto_;
  }
  if (!ev) {
    log.Debug("skipping malformed event", {{"room", roomId}, {"err", ev.error()}});
    return;
  }
  if (!ev->eventId.empty() && st.Repeated(ev->eventId)) return;
  if (ev->IsState()) crypto->ObserveStateEvent(ctx, *ev);
  dispatch(ctx, *ev);
  if (ev->type != "m.room.encrypted") return;
  auto clear = crypto->Decrypt(ctx, *ev);
  if (!clear && clear.error().Is(core::ErrorKind::Pending) && !ev->eventId.empty()) {
    // The room key may still come with a later sync: the event waits for it and keeps the
    // position from passing it meanwhile.
    std::string session = ev->Content().value("session_id", "");
    log.Info("encrypted event waits for its room key",
             {{"room", ev->roomId}, {"event_id", ev->eventId}, {"session_id", session}});
    auto pushedOut = st.lateKeys.Park(*ev, std::move(session), HoldPosition(),
                                      std::chrono::steady_clock::now());
    for (auto& e : pushedOut) giveUpLateKey(e, "too many encrypted events wait for keys");
    return;
  }
  if (!clear) {
    if (ctx.IsDone()) {
      // Not a verdict on the event: a hold dropped unreleased leaves it for the next run.
      PositionHold abandoned = HoldPosition();
      return;
    }
    failedToDecrypt(*ev, clear.error());
    return;
  }
  deliverDecrypted(ctx, *ev, std::move(*clear));
}

void Client::failedToDecrypt(const Event& ev, const core::Error& err) {
  {
    std::lock_guard lock(mu_);
    ++health_.undecryptable;
  }
  logger().Warn("failed to decrypt event",
                {{"room", ev.roomId}, {"event_id", ev.eventId}, {"err", err}});
}

void Client::deliverDecrypted(const core::Context& ctx, const Event& encrypted, Event clear) {
  clear.decrypted = true;
  if (clear.roomId.empty()) clear.roomId = encrypted.roomId;
  if (clear.sender.empty()) clear.sender = encrypted.sender;
  if (clear.eventId.empty()) clear.eventId = encrypted.eventId;
  dispatch(ctx, clear);
}

void Client::giveUpLateKey(LateKeyEvent& e, const char* reason) {
  {
    std::lock_guard lock(mu_);
    ++health_.undecryptable;
  }
  logger().Warn("gave up waiting for the room key of an encrypted event",
                {{"room", e.encrypted.roomId},
                 {"event_id", e.encrypted.eventId},
                 {"session_id", e.sessionId},
                 {"reason", reason}});
  // Nothing more will come of it: the position may pass.
  e.hold.Handled();
}

void Client::redeliverLateKeys(const core::Context& ctx, SyncState& st, bool newKeys) {
  if (st.lateKeys.Size() == 0) return;
  std::shared_ptr<CryptoEngine> crypto = Crypto();
  core::Duration maxWait;
  {
    std::lock_guard lock(mu_);
    maxWait = syncOpts_.lateKeyWait;
  }
  if (newKeys) {
    // One try per session: its first event tells whether the key is here now.
    auto ready = st.lateKeys.TakeReady([&](const LateKeyEvent& e) {
      auto r = crypto->Decrypt(ctx, e.encrypted);
      return r || (!r.error().Is(core::ErrorKind::Pending) && !ctx.IsDone());
    });
    for (auto& e : ready) {
      auto clear = crypto->Decrypt(ctx, e.encrypted);
      if (!clear) {
        // A stop is no verdict: the hold goes unreleased and the event comes again.
        if (ctx.IsDone()) continue;
        failedToDecrypt(e.encrypted, clear.error());
        e.hold.Handled();
        continue;
      }
      logger().Info("encrypted event decrypted after its room key came",
                    {{"room", e.encrypted.roomId}, {"event_id", e.encrypted.eventId}});
      // Whoever takes the event on holds the position of the batch it came with.
      struct Redelivering {
        Client& c;
        Redelivering(Client& client, const PositionHold& h) : c(client) {
          std::lock_guard lock(c.mu_);
          c.redelivering_ = &h;
        }
        ~Redelivering() {
          std::lock_guard lock(c.mu_);
          c.redelivering_ = nullptr;
        }
      };
      {
        Redelivering scope(*this, e.hold);
        deliverDecrypted(ctx, e.encrypted, std::move(*clear));
      }
      e.hold.Handled();
    }
  }
  for (auto& e : st.lateKeys.Expired(std::chrono::steady_clock::now(), maxWait)) {
    giveUpLateKey(e, "its room key did not come in time");
  }
}

// A first sync's timeline is history from before this client listened: answering it would
// answer old messages again, so only the room's state is delivered. The sync describes the
// state as it is now by the state before the timeline plus the state events inside it. Only the latest event of each (type, state key) is delivered:
// an older one (such as the agent's own invitation to a room it has long joined) would
// make callbacks act on a state that is gone.
void Client::deliverCurrentState(const core::Context& ctx, const json& room,
                                 const std::string& roomId, SyncState& st) {
  std::vector<const json*> events;
  for (const char* section : {"state", "timeline"}) {
    const json* sec = objectMember(room, section);
    const json* list = sec ? arrayMember(*sec, "events") : nullptr;
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      const json* type = member(e, "type", json::value_t::string);
      const json* key = member(e, "state_key", json::value_t::string);
      if (type != nullptr && key != nullptr) events.push_back(&e);
    }
  }
  std::map<std::pair<std::string, std::string>, size_t> latest;
  for (size_t i = 0; i < events.size(); ++i) {
    latest[{(*events[i])["type"].get<std::string>(), (*events[i])["state_key"].get<std::string>()}] = i;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = *events[i];
    if (latest[{e["type"].get<std::string>(), e["state_key"].get<std::string>()}] != i) continue;
    deliverRoomEvent(ctx, e, roomId, st);
  }
}

void Client::processSync(const core::Context& ctx, const json& resp, bool initial,
                         SyncState& st, const GapEvents& gaps) {
  std::shared_ptr<CryptoEngine> crypto = Crypto();

  // Keys and device changes first: a room key sent by to-device message must be known
  // before the same sync's encrypted room events are decrypted.
  SyncCryptoData data;
  if (const json* td = objectMember(resp, "to_device")) {
    if (const json* events = arrayMember(*td, "events")) {
      for (const auto& e : *events) {
        if (auto ev = DecodeEvent(e, "")) data.toDevice.push_back(std::move(*ev));
      }
    }
  }
  if (const json* dl = objectMember(resp, "device_lists")) {
    data.deviceListsChanged = textArray(arrayMember(*dl, "changed"));
    data.deviceListsLeft = textArray(arrayMember(*dl, "left"));
  }
  if (const json* otk = objectMember(resp, "device_one_time_keys_count")) {
    for (const auto& [alg, n] : otk->items()) {
      if (n.is_number_integer()) data.oneTimeKeyCounts[alg] = n.get<int64_t>();
    }
  }
  data.unusedFallbackKeyTypes = textArray(arrayMember(resp, "device_unused_fallback_key_types"));
  const bool newKeys = !data.toDevice.empty();
  crypto->ProcessSync(ctx, data);
  // Older than anything this sync brings: events whose room keys came just now.
  redeliverLateKeys(ctx, st, newKeys);

  const json* rooms = objectMember(resp, "rooms");
  if (rooms == nullptr) return;

  if (const json* join = objectMember(*rooms, "join")) {
    for (const auto& [roomId, room] : join->items()) {
      if (initial) {
        deliverCurrentState(ctx, room, roomId, st);
        continue;
      }
      if (const json* state = objectMember(room, "state")) {
        if (const json* events = arrayMember(*state, "events")) {
          for (const auto& e : *events) deliverRoomEvent(ctx, e, roomId, st);
        }
      }
      if (const json* timeline = objectMember(room, "timeline")) {
        if (const json* limited = member(*timeline, "limited", json::value_t::boolean);
            limited && limited->get<bool>()) {
          const json* prev = member(*timeline, "prev_batch", json::value_t::string);
          if (prev == nullptr) {
            logger().Warn("sync timeline gap: older events of the room were skipped",
                          {{"room", roomId}});
          } else {
            if (auto gap = gaps.find(roomId); gap != gaps.end()) {
              for (const auto& e : gap->second) deliverRoomEvent(ctx, e, roomId, st);
            }
          }
        }
        if (const json* events = arrayMember(*timeline, "events")) {
          for (const auto& e : *events) deliverRoomEvent(ctx, e, roomId, st);
        }
      }
    }
  }

  if (const json* invite = objectMember(*rooms, "invite")) {
    for (const auto& [roomId, room] : invite->items()) {
      bool sawOwnInvite = false;
      if (const json* state = objectMember(room, "invite_state")) {
        if (const json* events = arrayMember(*state, "events")) {
          for (const auto& e : *events) {
            auto ev = DecodeEvent(e, roomId);
            if (ev && ev->type == "m.room.member" && ev->stateKey == userId_ &&
                ev->Membership() == "invite") {
              sawOwnInvite = true;
            }
            deliverRoomEvent(ctx, e, roomId, st);
          }
        }
      }
      // The invitation itself must reach membership callbacks even when the server left
      // our member event out of the stripped state.
      if (!sawOwnInvite) {
        dispatch(ctx, MakeEvent("m.room.member", roomId, "", "", json{{"membership", "invite"}},
                                userId_));
      }
    }
  }

  // Rooms we left or were removed from: only their state changes matter (memberships).
  if (const json* leave = objectMember(*rooms, "leave")) {
    for (const auto& [roomId, room] : leave->items()) {
      for (const char* section : {"state", "timeline"}) {
        const json* sec = objectMember(room, section);
        const json* events = sec ? arrayMember(*sec, "events") : nullptr;
        if (events == nullptr) continue;
        for (const auto& e : *events) {
          if (e.is_object() && e.contains("state_key")) {
            deliverRoomEvent(ctx, e, roomId, st);
          }
        }
      }
    }
  }
}

core::Status Client::Sync(const core::Context& ctx) {
  SyncOptions opts;
  std::shared_ptr<SyncStore> store;
  core::Logger log;
  std::string since;
  {
    std::lock_guard lock(mu_);
    opts = syncOpts_;
    store = syncStore_;
    log = logger_;
    since = since_;
  }
  if (since.empty() && store) {
    auto pos = store->LoadPosition();
    if (!pos) {
      log.Warn("could not read stored sync position, starting afresh", {{"err", pos.error()}});
    } else {
      since = *pos;
      std::lock_guard lock(mu_);
      since_ = since;
    }
  }
  bool initial = since.empty();
  SyncState st(opts.dedupeCapacity, opts.lateKeyCapacity);
  auto positions = std::make_shared<PositionTracker>(store, log);
  {
    std::lock_guard lock(mu_);
    tracker_ = positions;
  }
  // Whatever may be stored when the loop ends is written before Sync returns.
  struct FlushAtEnd {
    PositionTracker& t;
    ~FlushAtEnd() { t.Flush(); }
  } flushAtEnd{*positions};
  struct RunningFlag {
    Client& c;
    explicit RunningFlag(Client& client) : c(client) {
      std::lock_guard lock(c.mu_);
      c.health_.running = true;
    }
    ~RunningFlag() {
      std::lock_guard lock(c.mu_);
      c.health_.running = false;
    }
  } runningFlag{*this};
  core::Duration backoff = std::max<core::Duration>(opts.minBackoff, 1ms);
  const core::Duration maxBackoff = std::max(opts.maxBackoff, backoff);
  const auto pollMs = std::chrono::duration_cast<std::chrono::milliseconds>(opts.pollTimeout);
  const int timelineLimit = std::max(opts.timelineLimit, 1);

  auto ctxErr = [&]() -> core::Status {
    return core::Fail(ctx.Err().value_or(core::Error::Cancelled()));
  };

  while (true) {
    if (ctx.IsDone()) return ctxErr();
    // A first sync's timeline is skipped anyway, so it asks for the least of it.
    const std::string filter =
        fmt::format(R"({{"room":{{"timeline":{{"limit":{}}}}}}})", initial ? 1 : timelineLimit);
    // A first sync has nothing to wait for (its timeline is skipped), so it asks for an
    // answer at once.
    std::string path = fmt::format("/_matrix/client/v3/sync?timeout={}&filter={}",
                                   initial ? 0 : pollMs.count(), core::URLEncode(filter));
    if (!since.empty()) path += "&since=" + core::URLEncode(since);
    // Nor is a first sync cut short by a stop: its answer is where this agent starts
    // listening, and an answer the homeserver gave but we dropped would make the next run's
    // first sync start later and take every message sent in between for history. The
    // homeserver answers it at once, so a stop waits no longer than that.
    core::Context callCtx = ctx;
    core::CancelFunc callCancel;
    if (initial) std::tie(callCtx, callCancel) = core::WithCancel(core::Context::Background());
    // A first sync can be large and is worth compressing; the next ones carry what
    // happened since the last answer, usually a few events, on the path of every message.
    auto resp = call(callCtx, "GET", path, "", "", opts.pollTimeout + kPollGrace, initial);
    if (callCancel) callCancel();
    // Events of an abandoned sync come again next run. A first sync is the exception: the
    // next run's first sync would start later and take every message sent in between for
    // history, so an answer that did arrive is processed (its state only; it dispatches no
    // messages) and its position stored, under a short context of its own.
    core::Context procCtx = ctx;
    core::CancelFunc procCancel;
    if (ctx.IsDone()) {
      if (!initial || !resp || resp->status != 200) return ctxErr();
      std::tie(procCtx, procCancel) = core::WithTimeout(core::Context::Background(), 10s);
    }
    struct CancelAtEnd {
      core::CancelFunc& f;
      ~CancelAtEnd() {
        if (f) f();
      }
    } cancelAtEnd{procCancel};

    std::optional<core::Error> failure;
    std::optional<core::Duration> asked;
    json doc;
    if (!resp) {
      failure = resp.error();
    } else if (resp->status < 200 || resp->status > 299) {
      core::Error err = StatusError("GET", path, resp->status, resp->body, token_);
      if (resp->status == 401) {
        std::string code = ErrcodeOf(resp->body);
        // A rejected token will not get better by retrying.
        if (code == "M_UNKNOWN_TOKEN" || code == "M_MISSING_TOKEN") {
          return core::Wrap("sync", std::move(err));
        }
      }
      if (resp->status == 400 && !since.empty()) {
        // A position the homeserver no longer accepts (its store was reset, or ours holds
        // a damaged token) would be rejected forever: start afresh instead.
        log.Warn("homeserver rejected the sync position, starting afresh", {{"err", err}});
        since.clear();
        initial = true;
        continue;
      }
      if (resp->status == 429) asked = RetryAfter(resp->body, resp->headers);
      failure = std::move(err);
    } else {
      // One hostile event must not cost the whole answer (the position would be asked for
      // again and again): bad text becomes U+FFFD, nesting too deep is cut off.
      doc = core::ReadJSON(resp->body, {.tooDeep = core::TooDeep::Drop}).value_or(json());
      if (!doc.is_object()) {
        failure = core::Error("GET /_matrix/client/v3/sync: response is not a JSON object");
      } else if (const json* nb = member(doc, "next_batch", json::value_t::string);
                 nb == nullptr || nb->get<std::string>().empty()) {
        failure = core::Error("GET /_matrix/client/v3/sync: response has no next_batch");
      }
    }

    // The older events of limited timelines come first; without them the sync is not used
    // at all (and asked for again), so no message between is skipped.
    GapEvents gaps;
    st.since = since;
    if (!failure && !initial) {
      if (auto g = fillGaps(ctx, doc, st); !g) {
        if (ctx.IsDone()) return ctxErr();  // the events come again next run
        failure = core::Error::Wrap("sync gap could not be filled", g.error());
      } else {
        gaps = std::move(*g);
      }
    }

    if (failure) {
      {
        std::lock_guard lock(mu_);
        ++health_.consecutiveFailures;
        health_.lastError = failure->what();
      }
      core::Duration delay = asked ? std::min(*asked, kMaxRetryAfter) : backoff;
      backoff = std::min(backoff * 2, maxBackoff);
      log.Warn("sync failed, retrying",
               {{"err", *failure},
                {"retry_in_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}});
      if (!ctx.Sleep(delay)) return ctxErr();
      continue;
    }
    backoff = std::max<core::Duration>(opts.minBackoff, 1ms);
    {
      std::lock_guard lock(mu_);
      health_.lastSuccess = std::chrono::system_clock::now();
      health_.consecutiveFailures = 0;
    }

    // The batch's position is stored only once every event it brought has been handled:
    // a crash or a stop before that makes the next run receive them again.
    std::string next = doc["next_batch"].get<std::string>();
    uint64_t batch = positions->Begin(next, initial || !gaps.empty() || syncBringsNews(doc));
    processSync(procCtx, doc, initial, st, gaps);
    positions->End(batch);
    initial = false;
    since = std::move(next);
    {
      std::lock_guard lock(mu_);
      if (since_ != since) health_.positionAdvanced = std::chrono::system_clock::now();
      since_ = since;
    }
  }
}

Client::SyncHealth Client::Health() const {
  std::lock_guard lock(mu_);
  return health_;
}

}  // namespace shell::matrix
