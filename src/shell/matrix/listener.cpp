#include "shell/matrix/listener.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "pkg/message/parse.h"

namespace shell::matrix {

using nlohmann::json;

namespace {

// The body cut to its first 80 code points, with "…" when it was longer.
std::string contentPreview(const std::string& body) {
  constexpr size_t kMax = 80;
  size_t points = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (points == kMax) return body.substr(0, i) + "…";
    ++points;
  }
  return body;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// event_id of a relation object whose rel_type is m.thread; empty otherwise.
std::string threadRootOf(const json& rel) {
  if (!rel.is_object()) return {};
  auto type = rel.find("rel_type");
  if (type == rel.end() || !type->is_string() || *type != "m.thread") return {};
  auto id = rel.find("event_id");
  if (id == rel.end() || !id->is_string()) return {};
  return id->get<std::string>();
}

}  // namespace

FilterVerdict CheckSenderAndRoom(const config::MatrixCfg& cfg, std::string_view sender,
                                 std::string_view room) {
  if (sender == cfg.user_id) return FilterVerdict::OwnMessage;
  if (cfg.filters.ignore_bots && endsWith(sender, "-bot:" + ServerName(cfg.user_id))) {
    return FilterVerdict::BotSender;
  }
  const auto& ignored = cfg.filters.ignore_users;
  if (std::find(ignored.begin(), ignored.end(), sender) != ignored.end()) {
    return FilterVerdict::BlockedUser;
  }
  const auto& listen = cfg.rooms.listen;
  if (listen.empty() || std::find(listen.begin(), listen.end(), room) != listen.end()) {
    return FilterVerdict::Accept;
  }
  return FilterVerdict::RoomNotListened;
}

// ---- RelationCache ----

RelationCache::RelationCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
RelationCache::~RelationCache() = default;

void RelationCache::Record(const std::string& eventId, const json& relatesTo) {
  std::lock_guard lock(mu_);
  uint64_t gen = ++generation_;
  entries_[eventId] = {std::make_shared<const json>(relatesTo), gen};
  order_.emplace_back(eventId, gen);
  // The order list may hold stale pairs of replaced or taken entries; they are skipped.
  while (entries_.size() > capacity_ && !order_.empty()) {
    auto [id, g] = order_.front();
    order_.pop_front();
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.second == g) entries_.erase(it);
  }
  if (order_.size() > 4 * capacity_) {
    std::erase_if(order_, [this](const auto& p) {
      auto it = entries_.find(p.first);
      return it == entries_.end() || it->second.second != p.second;
    });
  }
}

std::shared_ptr<const json> RelationCache::Take(const std::string& eventId) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(eventId);
  if (it == entries_.end()) return nullptr;
  auto rel = std::move(it->second.first);
  entries_.erase(it);
  return rel;
}

size_t RelationCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- Listener ----

Listener::Listener(Client& client, config::MatrixCfg cfg, EventHandler handler,
                   core::Logger logger, size_t workers)
    : client_(client),
      cfg_(std::move(cfg)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      pool_(workers) {}

Listener::~Listener() { pool_.Wait(); }

core::Status Listener::Run(const core::Context& ctx) {
  {
    auto [hctx, cancel] = core::WithCancel(core::Context::Background());
    handlerCtx_ = hctx;
    cancelHandlers_ = cancel;
    syncCtx_ = ctx;
  }
  uint64_t handles[] = {
      client_.OnAnyEvent([this](const core::Context&, const Event& ev) {
        recordEncryptedRelation(ev);
      }),
      client_.OnEvent("m.room.member",
                      [this](const core::Context& c, const Event& ev) { handleMember(c, ev); }),
      client_.OnEvent("m.room.message",
                      [this](const core::Context& c, const Event& ev) { handleMessage(c, ev); }),
  };
  logger_.Info("starting matrix sync");
  core::Status result = client_.Sync(ctx);
  // The client may outlive this listener; its callbacks must not.
  for (uint64_t h : handles) client_.RemoveCallback(h);
  drain();
  return result;
}

// Messages already taken are answered before the agent goes: running and queued handlers
// get until the deadline. What is still unfinished then is cancelled; its batch's position
// is not stored, so the next run receives those messages again.
void Listener::drain() {
  if (size_t pending = pool_.Pending(); pending > 0) {
    logger_.Info("waiting for message handlers to finish", {{"pending", pending}});
    if (!pool_.WaitIdleFor(stopDeadline_)) {
      size_t queued = pool_.DropQueued();
      logger_.Warn("message handlers did not finish before the stop deadline, cancelling them",
                   {{"running", pool_.Pending()}, {"queued", queued}});
      cancelHandlers_();
      pool_.Wait();
    }
  }
  cancelHandlers_();
  client_.FlushPosition();
}

void Listener::runHandler(const pkg::decision::MessageContext& msg, const Event& ev,
                          std::shared_ptr<PositionHold> hold) {
  const core::Context ctx = handlerCtx_;
  ConversationTurn turn;
  try {
    turn = handler_(ctx, msg, ev);
  } catch (const std::exception& e) {
    // Counted as handled: the same message would fail the same way again.
    logger_.Error("message handler failed", {{"room", msg.RoomID}, {"err", e.what()}});
  } catch (...) {
    logger_.Error("message handler failed", {{"room", msg.RoomID}});
  }
  if (!turn) {
    finish(ctx, ev, *hold);
    return;
  }
  // The conversation's turns queue apart from its messages: the next message is taken at
  // once, while this turn waits for the turns before it.
  std::string key = "turn " + (msg.ThreadID.empty() ? msg.RoomID : msg.ThreadID);
  pool_.Submit(key, [this, turn = std::move(turn), msg, ev, hold] { runTurn(turn, msg, ev, *hold); });
}

void Listener::runTurn(const ConversationTurn& turn, const pkg::decision::MessageContext& msg,
                       const Event& ev, PositionHold& hold) {
  const core::Context ctx = handlerCtx_;
  // Reached only after the stop deadline: left for the next run, nothing done yet.
  if (ctx.IsDone()) return;
  try {
    turn(ctx);
  } catch (const std::exception& e) {
    logger_.Error("message handler failed", {{"room", msg.RoomID}, {"err", e.what()}});
  } catch (...) {
    logger_.Error("message handler failed", {{"room", msg.RoomID}});
  }
  finish(ctx, ev, hold);
}

void Listener::finish(const core::Context& ctx, const Event& ev, PositionHold& hold) {
  // Cut short by the stop deadline: not handled, it comes again with the next run.
  if (ctx.IsDone()) return;
  recordHandled(ev);
  hold.Handled();
}

void Listener::recordHandled(const Event& ev) {
  if (handled_ && !ev.eventId.empty()) {
    if (auto st = handled_->Record(ev.eventId); !st) {
      logger_.Warn("could not record handled event", {{"event_id", ev.eventId}, {"err", st.error()}});
    }
  }
}

void Listener::recordEncryptedRelation(const Event& ev) {
  if (ev.type != "m.room.encrypted" || ev.eventId.empty()) return;
  const json& content = ev.Content();
  auto it = content.find("m.relates_to");
  if (it == content.end() || !it->is_object()) return;
  encryptedRelatesTo_.Record(ev.eventId, *it);
}

void Listener::handleMember(const core::Context& ctx, const Event& ev) {
  const std::string target = ev.stateKey.value_or("");
  const std::string membership = ev.Membership();
  {
    // A join or leave may turn a direct room into a group (or back): count its members again.
    std::unique_lock lock(mu_);
    dmCache_.erase(ev.roomId);
  }
  if (membershipNotify_) membershipNotify_(ctx, ev.roomId, target, membership);
  if (target != cfg_.user_id || membership != "invite") return;
  logger_.Info("received room invite, joining", {{"room", ev.roomId}, {"inviter", ev.sender}});
  auto joined = client_.JoinRoom(ctx, ev.roomId);
  if (!joined) {
    logger_.Error("failed to auto-join room", {{"room", ev.roomId}, {"err", joined.error()}});
    return;
  }
  logger_.Info("auto-joined room", {{"room", ev.roomId}});
}

bool Listener::shouldHandle(const std::string& sender, const std::string& room) const {
  switch (CheckSenderAndRoom(cfg_, sender, room)) {
    case FilterVerdict::Accept: return true;
    case FilterVerdict::OwnMessage: logger_.Debug("ignoring own message", {{"room", room}}); break;
    case FilterVerdict::BotSender: logger_.Debug("ignoring bot sender", {{"sender", sender}}); break;
    case FilterVerdict::BlockedUser:
      logger_.Debug("ignoring blocked user", {{"sender", sender}});
      break;
    case FilterVerdict::RoomNotListened:
      logger_.Debug("ignoring event: room not in listen list", {{"room", room}});
      break;
  }
  return false;
}

namespace {

// The homeserver's own answer that the agent may not see the room (it is no member, or the
// room is gone): a fact, not a failure to retry.
bool definiteRefusal(const core::Error& err) {
  return err.Kind() == core::ErrorKind::PermissionDenied || err.Kind() == core::ErrorKind::NotFound;
}

}  // namespace

std::optional<bool> Listener::checkIsDM(const std::string& room) {
  core::Duration wait = kLookupRetryMin;
  while (true) {
    {
      std::shared_lock lock(mu_);
      if (auto it = dmCache_.find(room); it != dmCache_.end()) return it->second;
    }
    auto members = client_.JoinedMembers(syncCtx_, room);
    if (members) {
      bool isDM = members->size() == 2;
      std::unique_lock lock(mu_);
      dmCache_[room] = isDM;
      return isDM;
    }
    if (definiteRefusal(members.error())) {
      logger_.Warn("could not fetch room members for DM check",
                   {{"room", room}, {"err", members.error()}});
      return false;
    }
    // Not knowing whether the room is direct decides nothing: the message waits (and the
    // conversation's next ones behind it) until the homeserver answers.
    if (syncCtx_.IsDone()) {
      logger_.Warn("message left for the next run: the agent stopped before its room was known",
                   {{"room", room}, {"err", members.error()}});
      return std::nullopt;
    }
    logger_.Warn("could not fetch room members for DM check",
                 {{"room", room},
                  {"err", members.error()},
                  {"retry_in_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
    if (!syncCtx_.Sleep(wait)) {
      logger_.Warn("message left for the next run: the agent stopped before its room was known",
                   {{"room", room}, {"err", members.error()}});
      return std::nullopt;
    }
    wait = std::min(wait * 2, kLookupRetryMax);
  }
}

void Listener::handleMessage(const core::Context&, const Event& ev) {
  // The position does not pass the event until a decision about it is made on facts; an
  // exception on the way drops the hold and leaves the event for the next run.
  PositionHold hold = client_.HoldPosition();
  logger_.Debug("event received", {{"sender", ev.sender}, {"room", ev.roomId}});
  if (!shouldHandle(ev.sender, ev.roomId)) {
    hold.Handled();
    return;
  }
  if (handled_ && !ev.eventId.empty() && handled_->Contains(ev.eventId)) {
    logger_.Debug("event already handled, skipping", {{"room", ev.roomId}, {"event_id", ev.eventId}});
    hold.Handled();
    return;
  }

  const json& content = ev.Content();
  auto bodyIt = content.find("body");
  if (bodyIt == content.end() || !bodyIt->is_string() || bodyIt->get_ref<const std::string&>().empty()) {
    logger_.Debug("event has no body, skipping", {{"room", ev.roomId}});
    hold.Handled();
    return;
  }
  const std::string& body = bodyIt->get_ref<const std::string&>();

  pkg::message::ParseOptions opts;
  opts.CommandPrefix = cfg_.filters.command_prefix;
  opts.BotUserID = cfg_.user_id;
  if (auto m = content.find("m.mentions"); m != content.end() && m->is_object()) {
    if (auto ids = m->find("user_ids"); ids != m->end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (id.is_string()) opts.MentionedUserIDs.push_back(id.get<std::string>());
      }
    }
  }

  // Whether the room is direct is set by the intake job; the parse does not depend on it.
  pkg::decision::MessageContext msg =
      pkg::message::Parse(body, ev.sender, ev.roomId, 0, false, opts);
  msg.EventID = ev.eventId;

  if (cfg_.threads.enabled) {
    std::string thread;
    if (auto rel = content.find("m.relates_to"); rel != content.end()) thread = threadRootOf(*rel);
    if (thread.empty() && ev.relation && ev.relation->relType == "m.thread" &&
        !ev.relation->eventId.empty()) {
      thread = ev.relation->eventId;
      logger_.Debug("thread detected via typed content fallback", {{"thread_id", thread}});
    }
    if (thread.empty()) {
      if (auto rel = encryptedRelatesTo_.Take(ev.eventId)) {
        thread = threadRootOf(*rel);
        if (!thread.empty()) {
          logger_.Debug("thread detected via encrypted event cache", {{"thread_id", thread}});
        }
      }
    }
    msg.ThreadID = thread;
  }

  // A reply to a question the agent waits on is taken here, on the sync thread: every
  // worker below may be busy with a turn that waits for such a reply.
  if (replyTaker_ && replyTaker_(msg)) {
    logger_.Debug("event taken as the answer to a question", {{"room", ev.roomId}});
    recordHandled(ev);
    hold.Handled();
    return;
  }

  // The rest needs the homeserver (is the room direct?) and runs off the sync thread: one
  // room's messages in order, rooms in parallel. Model turns queue per conversation (a
  // thread, else the room) apart from this, see runHandler.
  std::string room = msg.RoomID;
  auto shared = std::make_shared<PositionHold>(std::move(hold));
  pool_.Submit(room, [this, msg = std::move(msg), ev, shared]() mutable {
    intake(std::move(msg), ev, std::move(shared));
  });
}

void Listener::intake(pkg::decision::MessageContext msg, const Event& ev,
                      std::shared_ptr<PositionHold> hold) {
  std::optional<bool> isDM = checkIsDM(msg.RoomID);
  if (!isDM) return;  // the hold goes unreleased: the event comes again with the next run
  msg.IsDirectMsg = *isDM;

  logger_.Debug("message parsed", {{"sender", msg.SenderID},
                                   {"room", msg.RoomID},
                                   {"is_dm", msg.IsDirectMsg},
                                   {"is_mention", msg.IsMention},
                                   {"command", msg.Command},
                                   {"content_preview", contentPreview(msg.Content)}});

  if (interceptor_ && interceptor_(syncCtx_, msg)) {
    logger_.Debug("event intercepted by orchestrator", {{"room", msg.RoomID}});
    hold->Handled();
    return;
  }
  runHandler(msg, ev, std::move(hold));
}

}  // namespace shell::matrix
