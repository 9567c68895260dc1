// Message intake: runs the client's sync loop, filters and parses incoming room messages
// into MessageContext records and hands each accepted one to the agent's handler on a
// bounded pool of workers, one room's messages in order. Also joins rooms the agent
// is invited to and reports membership changes.
//
// Each message is handled once: the sync position is not stored past a message until a
// decision about it was made on facts and its handler has ended; a lookup the decision
// needs (is the room direct?) that fails is retried, and one cut short by a stop leaves the
// message for the next run. A stop lets running handlers finish (up to a deadline) before
// Run returns, and the ids of handled messages are recorded so that a message delivered
// again after a crash is skipped.
//
// A handler may hand back the slow part of a message (a model turn) as a ConversationTurn:
// turns of one conversation run one at a time, in the order their messages came, while the
// conversation's next messages (commands, rule answers) go on being handled.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"
#include "core/worker_pool.h"
#include "pkg/decision/message_context.h"
#include "shell/matrix/client.h"
#include "shell/matrix/event.h"
#include "shell/matrix/handled_log.h"

namespace shell::matrix {

// The part of a message's handling that waits for the conversation's earlier turns. The
// message counts as handled once it has ended.
using ConversationTurn = std::function<void(const core::Context& ctx)>;
// Handles one accepted message; returns the turn still to run, or an empty one when the
// message has been dealt with.
using EventHandler = std::function<ConversationTurn(const core::Context& ctx,
                                                    const pkg::decision::MessageContext& msg,
                                                    const Event& raw)>;
// True: the interceptor took the message and the handler is not called.
using InterceptFunc =
    std::function<bool(const core::Context& ctx, const pkg::decision::MessageContext& msg)>;
// True: msg answers a question the agent is waiting on and was taken by it; the message
// counts as handled and goes no further. Called on the sync thread: it must not wait.
using ReplyTakeFunc = std::function<bool(const pkg::decision::MessageContext& msg)>;
using MembershipNotifyFunc =
    std::function<void(const core::Context& ctx, const std::string& roomID,
                       const std::string& userID, const std::string& membership)>;

// Why the sender and room filter dropped a message (Accept when it did not).
enum class FilterVerdict { Accept, OwnMessage, BotSender, BlockedUser, RoomNotListened };
FilterVerdict CheckSenderAndRoom(const config::MatrixCfg& cfg, std::string_view sender,
                                 std::string_view room);

// The cleartext m.relates_to objects of encrypted events until their decrypted form is
// looked at. Bounded: the oldest entries go first, so entries never looked at (filtered
// or undecryptable events) cannot grow it without limit.
class RelationCache {
 public:
  explicit RelationCache(size_t capacity = 4096);
  ~RelationCache();
  // Stores (replacing) the relation object for the event.
  void Record(const std::string& eventId, const nlohmann::json& relatesTo);
  // Removes and returns the entry; nullptr when there is none.
  std::shared_ptr<const nlohmann::json> Take(const std::string& eventId);
  size_t Size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<const nlohmann::json>, uint64_t>>
      entries_;
  std::deque<std::pair<std::string, uint64_t>> order_;  // (event id, generation)
  uint64_t generation_ = 0;
};

class Listener {
 public:
  // At most this many messages are handled at once.
  static constexpr size_t kDefaultWorkers = 8;
  // How long a stop waits for the handlers running (and queued) when the sync ends.
  static constexpr core::Duration kDefaultStopDeadline = std::chrono::seconds(8);
  // Retries of a failed direct-room check wait this long at first, doubling up to the cap.
  static constexpr core::Duration kLookupRetryMin = std::chrono::milliseconds(500);
  static constexpr core::Duration kLookupRetryMax = std::chrono::seconds(30);

  Listener(Client& client, config::MatrixCfg cfg, EventHandler handler, core::Logger logger,
           size_t workers = kDefaultWorkers);
  // Waits for the handler tasks still running.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Registers the callbacks with the client and runs its sync loop until ctx ends or the
  // loop fails for good; then lets the handlers finish (see SetStopDeadline) and writes the
  // sync position they allow. Returns the loop's error. Call once per listener.
  // Handlers get a context of their own: the end of ctx does not cut an answer short; it is
  // cancelled only when the stop deadline passes.
  core::Status Run(const core::Context& ctx);

  // Set before Run. Without a record, repeats after a crash are not caught.
  void SetHandledLog(std::shared_ptr<HandledLog> log) { handled_ = std::move(log); }
  void SetStopDeadline(core::Duration d) { stopDeadline_ = d; }

  // Set before Run.
  void SetInterceptor(InterceptFunc fn) { interceptor_ = std::move(fn); }
  void SetMembershipNotify(MembershipNotifyFunc fn) { membershipNotify_ = std::move(fn); }
  // Set before Run: offered every parsed message first, before the interceptor and the
  // handler, and before the workers (which turns waiting for such replies may all hold).
  void SetReplyTaker(ReplyTakeFunc fn) { replyTaker_ = std::move(fn); }

  // Blocks until every handler task started so far has ended.
  void WaitHandlers() { pool_.Wait(); }

 private:
  void recordEncryptedRelation(const Event& ev);
  void handleMember(const core::Context& ctx, const Event& ev);
  void handleMessage(const core::Context& ctx, const Event& ev);
  bool shouldHandle(const std::string& sender, const std::string& room) const;
  // The room's kind, retried while the lookup fails; none when the sync stopped first.
  std::optional<bool> checkIsDM(const std::string& room);
  void intake(pkg::decision::MessageContext msg, const Event& ev, std::shared_ptr<PositionHold> hold);
  void runHandler(const pkg::decision::MessageContext& msg, const Event& ev,
                  std::shared_ptr<PositionHold> hold);
  void runTurn(const ConversationTurn& turn, const pkg::decision::MessageContext& msg,
               const Event& ev, PositionHold& hold);
  // With the handlers' context: records the message as handled unless it was cut short.
  void finish(const core::Context& ctx, const Event& ev, PositionHold& hold);
  void recordHandled(const Event& ev);
  void drain();

  Client& client_;
  config::MatrixCfg cfg_;
  EventHandler handler_;
  core::Logger logger_;
  std::map<std::string, bool> dmCache_;
  mutable std::shared_mutex mu_;  // guards dmCache_
  InterceptFunc interceptor_;
  MembershipNotifyFunc membershipNotify_;
  ReplyTakeFunc replyTaker_;
  RelationCache encryptedRelatesTo_;
  std::shared_ptr<HandledLog> handled_;
  core::Duration stopDeadline_ = kDefaultStopDeadline;
  // Written by Run before the sync starts, read by the handlers. Lookups for intake use
  // the sync's context: a stop ends them at once, and the message comes again.
  core::Context syncCtx_ = core::Context::Background();
  core::Context handlerCtx_ = core::Context::Background();
  core::CancelFunc cancelHandlers_;
  core::WorkerPool pool_;  // the message handlers; declared last, joined first
};

}  // namespace shell::matrix
