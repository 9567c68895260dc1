/*
 * Lets several launchers share the orchestration of managed rooms over NATS. Each launcher
 * publishes the rooms it manages to a key-value bucket and reads back those of the others, and
 * Intercept uses that view to take room messages and put them on a stream. The launcher that holds
 * the lease fetches from the stream and routes each message through its Orchestrator; one without
 * an Orchestrator only hands messages on. mu_ guards the view of rooms and agents, and flightMu_
 * guards the progress flags shared by consumeLoop and the routing threads.
 */
#include "shell/orchestration/fleet_coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <nlohmann/json.hpp>

#include "shell/bus/nats_bus.h"
#include "shell/bus/nats_kv.h"
#include "shell/bus/nats_stream.h"
#include "shell/orchestration/leader_lease.h"
#include "shell/orchestration/orchestrator.h"

namespace shell::orchestration {

namespace {

using json = nlohmann::json;
using pkg::decision::MessageContext;

// All launchers must use the same bucket, stream and consumer names, as these are where they meet.
constexpr char kFleetLeaseBucket[] = "orchestrator";
constexpr char kFleetRoomsBucket[] = "managed_rooms";
constexpr char kFleetStream[] = "room_messages";
constexpr char kFleetConsumer[] = "leader";
// Event ids a launcher remembers having handed on, or having routed.
constexpr size_t kFleetRememberedEvents = 4096;
// How often a routing that takes long tells the broker it is still at it.
constexpr auto kFleetProgressEvery = std::chrono::seconds(5);

// What one launcher publishes for a managed room.
std::string fleetRoomValue(const std::vector<std::string>& bots, bool commandsAsCommands) {
  return json{{"bots", bots}, {"commands_as_commands", commandsAsCommands}}.dump();
}

struct FleetRoomEntry {
  std::vector<std::string> bots;
  bool commandsAsCommands = false;
};

std::optional<FleetRoomEntry> fleetParseRoom(const std::string& value) {
  // With exceptions turned off, text that is not JSON yields a discarded value, which fails the
  // object check like any other non-object.
  json j = json::parse(value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  FleetRoomEntry e;
  try {
    // A missing list leaves bots empty; one of the wrong type throws and the whole entry is
    // rejected.
    if (auto it = j.find("bots"); it != j.end()) e.bots = it->get<std::vector<std::string>>();
    e.commandsAsCommands = j.value("commands_as_commands", false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return e;
}

// A managed room's message as it travels through the stream: the message and the room's
// agents as the launcher that saw it knew them.
std::string fleetEncodeMessage(const MessageContext& m, const std::vector<std::string>& bots,
                               const std::string& launcher) {
  return json{{"sender_id", m.SenderID},
              {"sender_name", m.SenderName},
              {"room_id", m.RoomID},
              {"event_id", m.EventID},
              {"content", m.Content},
              {"command", m.Command},
              {"args", m.Args},
              {"power_level", m.PowerLevel},
              {"is_direct", m.IsDirectMsg},
              {"is_mention", m.IsMention},
              {"mentioned_user_ids", m.MentionedUserIDs},
              {"thread_id", m.ThreadID},
              {"participants", bots},
              {"launcher", launcher}}
      .dump();
}

// Missing fields fall back to empty, 0 or false, so a message from a launcher that sends fewer
// fields still decodes. A field of the wrong type or an empty room is an error. The "launcher"
// field is not read back.
core::Result<std::pair<MessageContext, std::vector<std::string>>> fleetDecodeMessage(
    const std::string& data) {
  json j = json::parse(data, nullptr, false);
  if (!j.is_object()) return core::Fail("room message is not a JSON object");
  MessageContext m;
  std::vector<std::string> bots;
  try {
    m.SenderID = j.value("sender_id", "");
    m.SenderName = j.value("sender_name", "");
    m.RoomID = j.value("room_id", "");
    m.EventID = j.value("event_id", "");
    m.Content = j.value("content", "");
    m.Command = j.value("command", "");
    m.Args = j.value("args", std::vector<std::string>{});
    m.PowerLevel = j.value("power_level", 0);
    m.IsDirectMsg = j.value("is_direct", false);
    m.IsMention = j.value("is_mention", false);
    m.MentionedUserIDs = j.value("mentioned_user_ids", std::vector<std::string>{});
    m.ThreadID = j.value("thread_id", "");
    bots = j.value("participants", std::vector<std::string>{});
  } catch (const json::exception& e) {
    return core::Fail(fmt::format("room message: {}", e.what()));
  }
  if (m.RoomID.empty()) return core::Fail("room message without a room");
  return std::make_pair(std::move(m), std::move(bots));
}

std::string fleetParticipantKey(const pkg::orchestration::ParticipantInfo& p) {
  // JSON quoting keeps the fields apart, so "a","bc" and "ab","c" give different keys. Because the
  // description and capabilities are part of the key, an agent that changes them counts as new.
  return json{p.ID, p.MatrixUserID, p.Description, p.Capabilities}.dump();
}

// Remembers the last kFleetRememberedEvents ids; false when id was there already.
bool fleetRemember(std::set<std::string>& ids, std::deque<std::string>& order,
                   const std::string& id) {
  // ids and order hold the same entries, one for lookup and one for age. Seeing an id again does
  // not renew its place, and the 4097th distinct id pushes out the oldest. The function takes no
  // lock, so callers must keep others away from both containers.
  if (!ids.insert(id).second) return false;
  order.push_back(id);
  if (order.size() > kFleetRememberedEvents) {
    ids.erase(order.front());
    order.pop_front();
  }
  return true;
}

}  // namespace

// One message the leader took from the stream, while its routing runs.
struct FleetCoordinator::InFlight {
  std::unique_ptr<bus::StreamMessage> msg;
  std::string eventID;
  core::Clock::time_point lastProgress;
  // Set under flightMu_ by the routing thread as its last step; until then consumeLoop keeps the
  // flight and reports progress for it.
  bool done = false;
  bool cut = false;  // its routing was cancelled with the leadership
};

// Opens the buckets and the stream first and starts the loops last, so an early error return
// leaves no thread running. The loops hold a raw pointer to the coordinator, which is sound
// because the destructor waits for them.
core::Result<std::unique_ptr<FleetCoordinator>> FleetCoordinator::Start(
    bus::NatsBus& bus, std::shared_ptr<Orchestrator> orch, FleetCoordinatorOptions opts,
    core::Logger logger) {
  std::unique_ptr<FleetCoordinator> c(new FleetCoordinator());
  c->orch_ = std::move(orch);
  c->opts_ = std::move(opts);
  c->logger_ = std::move(logger);
  auto rooms = bus::KVBucket::Open(bus, {.name = kFleetRoomsBucket, .ttl = c->opts_.roomsTTL},
                                   c->logger_);
  if (!rooms) return core::Wrap("managed rooms bucket", rooms.error());
  c->roomsBucket_ = std::move(*rooms);
  auto stream = bus::NatsStream::Open(bus, {.name = kFleetStream}, c->logger_);
  if (!stream) return core::Wrap("room message stream", stream.error());
  c->stream_ = std::move(*stream);
  // Without an orchestrator there is no lease, so this launcher never leads and consumeLoop is not
  // started.
  if (c->orch_) {
    auto lease = bus::KVBucket::Open(bus, {.name = kFleetLeaseBucket, .ttl = c->opts_.leaseTTL},
                                     c->logger_);
    if (!lease) return core::Wrap("orchestrator lease bucket", lease.error());
    c->leaseBucket_ = std::move(*lease);
    c->lease_ = std::make_unique<LeaderLease>(
        c->leaseBucket_,
        LeaseOptions{.holder = c->opts_.launcherID,
                     .ttl = c->opts_.leaseTTL,
                     .renewEvery = c->opts_.leaseRenew,
                     .margin = c->opts_.leaseTTL / 4},
        c->logger_);
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  c->stop_ = cancel;
  FleetCoordinator* self = c.get();
  // Done before Start returns, so that Intercept recognises this launcher's agents from the first
  // message on.
  c->RefreshParticipants();
  c->loops_.Go([self, ctx] { self->refreshLoop(ctx); });
  if (c->orch_) c->loops_.Go([self, ctx] { self->consumeLoop(ctx); });
  return c;
}

// The order matters. The loops end first because consumeLoop adds to routes_, then the routings
// and pending publishes are waited for, and only then is the lease dropped. stop_ is empty when
// Start failed before setting it. Intercept must not be called any more at this point, since it
// adds to publishes_.
FleetCoordinator::~FleetCoordinator() {
  stopping_ = true;
  if (stop_) stop_();
  loops_.Wait();
  routes_.Wait();
  publishes_.Wait();
  lease_.reset();  // gives the lease up once nothing routes any more
}

bool FleetCoordinator::Leading() const { return lease_ && lease_->Leading(); }

std::map<std::string, std::vector<std::string>> FleetCoordinator::Rooms() const {
  std::lock_guard lock(mu_);
  return fleetRooms_;
}

// Returns true when the message is taken care of here, and false when the caller should handle it
// as usual. This launcher's own orchestrator is asked first, so a room it has just begun to manage
// counts before the next refresh has put it in fleetRooms_.
bool FleetCoordinator::Intercept(const core::Context&, const MessageContext& msg) {
  std::vector<std::string> bots;
  bool managed = false;
  bool commandsAsCommands = false;
  if (orch_) {
    auto local = orch_->ManagedRooms();
    if (auto it = local.find(msg.RoomID); it != local.end()) {
      managed = true;
      bots = it->second;
      commandsAsCommands = orch_->CommandsAsCommands();
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!managed) {
      auto it = fleetRooms_.find(msg.RoomID);
      if (it == fleetRooms_.end()) return false;
      managed = true;
      bots = it->second;
      commandsAsCommands = fleetCommands_.contains(msg.RoomID);
    }
    // Agents' messages in managed rooms are answered by nobody.
    if (knownBots_.contains(msg.SenderID)) return true;
  }
  // Checked before the event is remembered, so a command left to the caller does not use up a
  // place in handed_.
  if (commandsAsCommands && !msg.Command.empty()) return false;
  // Messages without an event id cannot be told apart, so each of them is published.
  if (!msg.EventID.empty()) {
    std::lock_guard lock(mu_);
    // Another agent of this launcher handed it on already.
    if (!fleetRemember(handed_, handedOrder_, msg.EventID)) return true;
  }
  // Publishing may retry for as long as publishFor, so it runs on its own with copies of the
  // message and the bots, and the caller does not wait for the broker.
  publishes_.Go([this, msg, bots] { publish(msg, bots); });
  return true;
}

// Tries until the stream takes the message. Only an Unavailable error is retried, every 500 ms
// until publishFor has passed; any other error is final and the message is dropped with a log
// line. The event id goes along with each try, and a false result is logged as a copy.
void FleetCoordinator::publish(const MessageContext& msg, const std::vector<std::string>& bots) {
  const std::string data = fleetEncodeMessage(msg, bots, opts_.launcherID);
  const auto giveUp = core::Clock::now() + opts_.publishFor;
  bool warned = false;
  while (true) {
    auto r = stream_->Publish(data, msg.EventID);
    if (r) {
      logger_.Debug("room message handed to the orchestrator",
                    {{"room", msg.RoomID}, {"event", msg.EventID}, {"copy", !*r}});
      if (warned) logger_.Info("room message handed to the orchestrator", {{"room", msg.RoomID}});
      return;
    }
    if (!r.error().Is(core::ErrorKind::Unavailable) || core::Clock::now() >= giveUp) {
      logger_.Error("orchestration failed", {{"room", msg.RoomID}, {"err", r.error()}});
      return;
    }
    if (!warned) {
      logger_.Warn("orchestrator unreachable, the message waits for the broker",
                   {{"room", msg.RoomID}, {"err", r.error()}});
      warned = true;
    }
    // Tested after a failed try, not before the first, so a message accepted just before shutdown
    // still gets one chance.
    if (stopping_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void FleetCoordinator::refreshLoop(const core::Context& ctx) {
  auto lastRepublish = core::Clock::now();
  // The first round runs at once, without waiting for refreshEvery. Within a round the order lets
  // new agents take effect immediately: they are registered, the rooms are re-evaluated, and a
  // room that became managed is published.
  do {
    RefreshParticipants();
    // exchange clears the flag before the work starts, so an agent registered meanwhile sets it
    // again for the next round.
    if (orch_ && rescan_.exchange(false)) orch_->ReevaluateRooms(ctx);
    // Entries expire after roomsTTL unless rewritten. With 90 s they are all written again once 30
    // s have passed, which leaves time for another try before they lapse.
    bool republish = core::Clock::now() - lastRepublish >= opts_.roomsTTL / 3;
    if (republish) lastRepublish = core::Clock::now();
    refreshRooms(republish);
  } while (ctx.Sleep(opts_.refreshEvery));
}

void FleetCoordinator::RefreshParticipants() {
  if (!opts_.participants) return;
  std::vector<pkg::orchestration::ParticipantInfo> fresh;
  {
    // The callback runs before mu_ is taken, and the orchestrator is called further down after it
    // is released, so neither runs under the lock.
    auto all = opts_.participants();
    std::lock_guard lock(mu_);
    for (auto& p : all) {
      // Ids are only added: an agent that has gone is still recognised as an agent when its
      // messages arrive.
      if (!p.MatrixUserID.empty()) knownBots_.insert(p.MatrixUserID);
      if (orch_ && registered_.insert(fleetParticipantKey(p)).second) fresh.push_back(p);
    }
  }
  if (fresh.empty()) return;
  for (auto& p : fresh) orch_->RegisterParticipant(std::move(p));
  rescan_ = true;  // a newly known agent can make a room managed
}

// Works on a copy of ownRooms_ so that the broker calls run without mu_ and Intercept is not held
// up by a slow network. The lock is taken again only to store the outcome.
void FleetCoordinator::refreshRooms(bool republish) {
  std::map<std::string, std::vector<std::string>> local;
  const bool commands = orch_ && orch_->CommandsAsCommands();
  if (orch_) local = orch_->ManagedRooms();
  // Publish what changed since the last round (all of it now and then, against the
  // bucket's time to live), and withdraw the rooms this launcher no longer manages.
  std::map<std::string, std::vector<std::string>> own;
  {
    std::lock_guard lock(mu_);
    own = ownRooms_;
  }
  bool reachable = true;
  for (const auto& [room, bots] : local) {
    auto it = own.find(room);
    if (!republish && it != own.end() && it->second == bots) continue;
    if (auto r = roomsBucket_->Put(room, fleetRoomValue(bots, commands)); r) {
      // Recorded only after a successful Put, so a new or changed room that failed is tried again
      // next round.
      own[room] = bots;
    } else {
      reachable = false;
    }
  }
  for (auto it = own.begin(); it != own.end();) {
    if (local.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto st = roomsBucket_->Delete(it->first); st) {
      it = own.erase(it);
    } else {
      // The room stays in own, so the withdrawal is repeated next round.
      reachable = false;
      ++it;
    }
  }
  auto listed = roomsBucket_->List();
  std::lock_guard lock(mu_);
  ownRooms_ = std::move(own);
  // When the listing fails, the last known rooms are kept, and messages for them are still taken
  // and wait in publish.
  if (!listed) {
    reachable = false;
  } else {
    fleetRooms_.clear();
    fleetCommands_.clear();
    for (const auto& e : *listed) {
      auto entry = fleetParseRoom(e.value);
      // An entry that cannot be read is skipped and does not spoil the rest of the list.
      if (!entry) continue;
      fleetRooms_[e.key] = std::move(entry->bots);
      if (entry->commandsAsCommands) fleetCommands_.insert(e.key);
    }
  }
  // This launcher's own view counts at once, whatever the broker says.
  for (auto& [room, bots] : local) {
    fleetRooms_[room] = bots;
    if (commands) fleetCommands_.insert(room);
  }
  if (fleetRooms_ != loggedRooms_) {
    loggedRooms_ = fleetRooms_;
    std::vector<std::string> rooms;
    for (const auto& [room, bots] : fleetRooms_) rooms.push_back(room);
    logger_.Debug("fleet managed rooms", {{"rooms", rooms}});
  }
  // roomsWarned_ limits this to one warning per outage and one line when it is over.
  if (!reachable && !roomsWarned_) {
    roomsWarned_ = true;
    logger_.Warn("managed rooms of the fleet not reachable, orchestration waits for the broker",
                 {{"err", listed ? std::string("publishing failed") : listed.error().Message()}});
  } else if (reachable && roomsWarned_) {
    roomsWarned_ = false;
    logger_.Info("managed rooms of the fleet reachable again");
  }
}

// Runs on one thread, which alone touches flights, routed and the term variables. Each stretch of
// leadership gets a context of its own, and cancelling it stops the routings begun in that
// stretch. Routings run in parallel on routes_ and only set flags; acknowledging is left to
// service on this thread.
void FleetCoordinator::consumeLoop(const core::Context& ctx) {
  std::vector<std::shared_ptr<InFlight>> flights;
  core::Context term = ctx;
  core::CancelFunc cancelTerm;
  bool inTerm = false;
  bool fetchWarned = false;
  std::set<std::string> routed;
  std::deque<std::string> routedOrder;

  // Acknowledges what was routed, hands back what a lost leadership cut off, and tells the
  // broker about routings still running.
  auto service = [&] {
    std::lock_guard lock(flightMu_);
    for (auto it = flights.begin(); it != flights.end();) {
      auto& f = **it;
      if (!f.done) {
        if (core::Clock::now() - f.lastProgress >= kFleetProgressEvery) {
          (void)f.msg->InProgress();
          f.lastProgress = core::Clock::now();
        }
        ++it;
        continue;
      }
      if (f.cut) {
        (void)f.msg->Nak();  // the next leader routes it from the start
      } else {
        // A routing that ended with an error is acknowledged as well: it has been logged and is
        // not tried again. Only one cut off by the end of the leadership goes back.
        if (auto st = f.msg->Ack(); !st) {
          logger_.Warn("routed message not acknowledged", {{"err", st.error()}});
        } else {
          logger_.Debug("routed message acknowledged", {{"event", f.eventID}});
        }
        // Remembered even if the acknowledgement failed, which is the case it is for: when the
        // broker delivers the message again, it is acknowledged without a second routing.
        if (!f.eventID.empty()) fleetRemember(routed, routedOrder, f.eventID);
      }
      it = flights.erase(it);
    }
  };

  while (!ctx.IsDone()) {
    auto until = lease_->LeadingUntil();
    if (!until) {
      if (inTerm) {
        // Cancels the routings of the lost term; this and later calls of service hand them back as
        // they finish.
        cancelTerm();
        inTerm = false;
      }
      service();
      ctx.Sleep(std::chrono::milliseconds(200));
      continue;
    }
    if (!inTerm) {
      auto [t, cancel] = core::WithCancel(ctx);
      term = t;
      cancelTerm = cancel;
      inTerm = true;
    }
    // Never wait past the end of the leadership without looking at it again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - core::Clock::now());
    // With 10 s left this waits 500 ms, with 300 ms left 200 ms, and with 50 ms left the lower
    // bound of 20 ms applies.
    auto wait = std::clamp(left - std::chrono::milliseconds(100), std::chrono::milliseconds(20),
                           std::chrono::milliseconds(500));
    auto got = stream_->Fetch(kFleetConsumer, 8, wait, opts_.ackWait);
    if (!got) {
      if (!fetchWarned) {
        logger_.Warn("orchestrator cannot read the room messages, retrying", {{"err", got.error()}});
        fetchWarned = true;
      }
      service();
      ctx.Sleep(std::chrono::milliseconds(200));
      continue;
    }
    fetchWarned = false;
    for (auto& m : *got) {
      // The lease can end during the fetch or partway through the batch, so it is checked for each
      // message, and the remainder goes back for the next leader.
      if (!lease_->Leading()) {
        (void)m->Nak();
        continue;
      }
      auto decoded = fleetDecodeMessage(m->Data());
      if (!decoded) {
        // Acknowledged although it was not routed, because a message that cannot be decoded would
        // fail the same way at each delivery.
        logger_.Error("orchestration failed", {{"err", decoded.error()}});
        (void)m->Ack();
        continue;
      }
      auto& [msg, bots] = *decoded;
      if (!msg.EventID.empty() && routed.contains(msg.EventID)) {
        (void)m->Ack();  // routed by this leader already; only its acknowledgement was lost
        continue;
      }
      auto flight = std::make_shared<InFlight>();
      flight->msg = std::move(m);
      flight->eventID = msg.EventID;
      flight->lastProgress = core::Clock::now();
      {
        std::lock_guard lock(flightMu_);
        flights.push_back(flight);
      }
      routes_.Go([this, term, flight, msg = std::move(msg), bots = std::move(bots)] {
        // The agents sent along by the publishing launcher are used when there are any; otherwise
        // the orchestrator goes by its own knowledge of the room.
        core::Status st = bots.empty() ? orch_->Route(term, msg) : orch_->Route(term, msg, bots);
        if (term.IsDone()) {
          logger_.Warn("orchestration cut off, left to the next leader",
                       {{"room", msg.RoomID}});
        } else if (!st) {
          logger_.Error("orchestration failed", {{"room", msg.RoomID}, {"err", st.error()}});
        }
        // The lock makes cut and done visible together, so service never sees a finished flight
        // without knowing whether it was cut.
        std::lock_guard lock(flightMu_);
        flight->cut = term.IsDone();
        flight->done = true;
      });
    }
    service();
  }
  // After the wait all flights are done, so this last service call acknowledges or returns each of
  // them and none is left open.
  if (inTerm) cancelTerm();
  routes_.Wait();
  service();
}

}  // namespace shell::orchestration
