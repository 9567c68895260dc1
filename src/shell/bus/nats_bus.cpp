/*
 * Carries agent messages through a NATS broker: an agent here listens on a task subject made from
 * its id, and the launcher has one random subject for answers. A send is a request that waits
 * until the receiving callback has put the message into the in-process Bus and acknowledged it.
 * Tasks also carry their id and reply subject in headers; the receiver keeps both in pending, so
 * Reply finds the way back and onReply hands the answer to the waiter in AgentBus. Closing a
 * subscription waits for its callbacks, which take mu and pendMu, so neither may be held then.
 */
#include "shell/bus/nats_bus.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <vector>

#include "core/format.h"

namespace shell::bus {

namespace {

using json = nlohmann::json;

// Answered tasks remembered so that a second answer is refused rather than delivered.
constexpr size_t kNatsAnsweredKept = 256;

// Launchers on both ends must agree on these header texts: one that writes a changed name is not
// understood by one that reads the old name.
constexpr char kTaskHeader[] = "Task-Id";
constexpr char kReplyToHeader[] = "Reply-To";
constexpr char kNoticeHeader[] = "Notice";
constexpr char kNoticeGone[] = "gone";
constexpr char kProbeHeader[] = "Probe";

// '.', '*', '>' and blanks have a meaning in NATS subjects and are left out; '%' is left out too,
// because natsEscapeToken uses it as its escape sign.
bool natsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// Turns any text into one subject token: "a.b" becomes "a%2Eb". Since '%' itself becomes "%25",
// two different ids never share a token. A lone "%" stands for the empty text and cannot come from
// another one, because an escape has two hex digits after the sign.
std::string natsEscapeToken(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (natsTokenChar(c)) {
      out += c;
    } else {
      // Without the cast, a byte above 0x7F would be negative where char is signed; 0xC3 has to
      // give "%C3".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out.empty() ? "%" : out;
}

// The texts must be valid UTF-8, as dump() throws on anything else.
std::string natsEncodeMessage(const AgentMessage& msg) {
  json payload = json::object();
  for (const auto& [k, v] : msg.Payload) payload[k] = v;
  return json{{"from", msg.From}, {"to", msg.To}, {"kind", msg.Kind}, {"payload", payload}}
      .dump();
}

// Missing fields become empty strings and a payload that is not an object is ignored, but a field
// of the wrong type rejects the whole message.
std::optional<AgentMessage> natsDecodeMessage(natsMsg* m) {
  json j = json::parse(natsMsg_GetData(m), natsMsg_GetData(m) + natsMsg_GetDataLength(m),
                       nullptr, false);
  // With exceptions turned off a parse failure gives a discarded value, which is not an object
  // either, so this one test covers both cases.
  if (!j.is_object()) return std::nullopt;
  AgentMessage out;
  try {
    out.From = j.value("from", "");
    out.To = j.value("to", "");
    out.Kind = j.value("kind", "");
    if (auto it = j.find("payload"); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) out.Payload[k] = v.get<std::string>();
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return out;
}

// An absent header and an empty one look the same to callers, which test for empty().
std::string natsHeader(natsMsg* m, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(m, key, &value) != NATS_OK || value == nullptr) return "";
  return value;
}

// Error kinds that cross the wire in acknowledgements.
constexpr std::pair<core::ErrorKind, const char*> kNatsKinds[] = {
    {core::ErrorKind::NotFound, "not_found"},
    {core::ErrorKind::Unavailable, "unavailable"},
    {core::ErrorKind::Closed, "closed"},
    {core::ErrorKind::InvalidArgument, "invalid_argument"},
};

// The acknowledgement of a message: {} taken, {"none":true} no waiter, or the refusal.
std::string natsAck(const core::Status& st) {
  if (st) return "{}";
  // A kind that is not in kNatsKinds travels as "unknown", and request() turns a name it cannot
  // find into ErrorKind::Unknown.
  std::string kind = "unknown";
  for (const auto& [k, name] : kNatsKinds) {
    if (st.error().Is(k)) kind = name;
  }
  return json{{"error", st.error().Message()}, {"kind", kind}}.dump();
}

// 16 hex digits, 64 random bits, keep the reply subjects of launchers in one fleet apart; with a
// shared subject each would receive the other's answers.
std::string natsRandomID() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string id;
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[hex(rd)];
  return id;
}

// A natsMsg released however the scope is left.
struct NatsMsgOwner {
  natsMsg* m = nullptr;
  ~NatsMsgOwner() {
    if (m) natsMsg_Destroy(m);
  }
};

}  // namespace

// The fleet goes into subjects unescaped, unlike agent ids, so a '.' or a wildcard in it would
// change the structure of the subject.
core::Status CheckFleetName(const std::string& fleet) {
  if (fleet.empty() || !std::all_of(fleet.begin(), fleet.end(), natsTokenChar)) {
    return core::Fail(fmt::format("fleet name {} must be letters, digits, '-' or '_'",
                                  core::Quote(fleet)),
                      core::ErrorKind::InvalidArgument);
  }
  return core::Ok();
}

core::Status CheckBrokerURL(const std::string& url) {
  size_t start = 0;
  while (true) {
    size_t comma = url.find(',', start);
    std::string one = url.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start);
    // Stays empty for an unknown scheme as well as for a scheme with nothing after it, so the test
    // below rejects both.
    std::string_view host;
    for (std::string_view scheme : {"nats://", "tls://"}) {
      if (one.starts_with(scheme)) host = std::string_view(one).substr(scheme.size());
    }
    if (host.empty() || host.find_first_of(" /") != std::string_view::npos) {
      return core::Fail(fmt::format("broker address {} must be nats://host:port or "
                                    "tls://host:port",
                                    core::Quote(RedactBrokerURL(one))),
                        core::ErrorKind::InvalidArgument);
    }
    if (comma == std::string::npos) return core::Ok();
    start = comma + 1;
  }
}

std::string RedactBrokerURL(const std::string& url) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = url.find(',', start);
    std::string one = url.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start);
    size_t scheme = one.find("://");
    size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
    // The last '@' ends the credentials, so a password that contains '@' is hidden whole.
    size_t at = one.rfind('@');
    // Comparing first keeps the unsigned subtraction from wrapping when the '@' stands before
    // "://".
    if (at != std::string::npos && at >= hostAt) one.replace(hostAt, at - hostAt, "***");
    out += one;
    if (comma == std::string::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

// Fleet "lab" and id "a.b" give "lab.agent.a%2Eb.task"; sender and recipient both build the
// subject here, so they meet on it.
std::string TaskSubject(const std::string& fleet, const AgentID& id) {
  return fleet + ".agent." + natsEscapeToken(id) + ".task";
}

// Library callbacks hold raw pointers to this object and to its Subs, so it must stay at one
// address and outlive the connection; ~NatsBus sees to the latter.
struct NatsBus::Impl {
  // One NATS subscription and what its callbacks need. Lives until the library says the
  // subscription's last callback has returned.
  struct Sub {
    Impl* impl = nullptr;
    AgentID id;
    natsSubscription* sub = nullptr;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m; set once the library has run the last callback of the subscription.
    bool done = false;

    static void onComplete(void* closure) {
      auto* s = static_cast<Sub*>(closure);
      // Notifying with m held keeps close() from passing its wait, after which the Sub may be
      // freed, while cv is still in use here.
      std::lock_guard lock(s->m);
      s->done = true;
      s->cv.notify_all();
    }
    // Unsubscribes and waits for the callbacks to be over.
    void close() {
      // A null sub makes a second close() do nothing. Never call this from a callback of the same
      // subscription or with mu or pendMu held: the wait would be for a callback that cannot
      // finish.
      if (!sub) return;
      natsSubscription_Unsubscribe(sub);
      {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return done; });
      }
      natsSubscription_Destroy(sub);
      sub = nullptr;
    }
  };
  // Ties the broker subscription to the local queue it feeds; the queue pointer also tells this
  // subscriber from a later one under the same id.
  struct Agent {
    std::shared_ptr<Sub> sub;
    std::shared_ptr<Queue> queue;
  };
  // A task taken for one of this launcher's agents: where its answer goes.
  struct Pending {
    std::string replyTo;
    AgentID agent;
    // An answered entry is kept for a while, so that a second Reply still goes to the launcher
    // that sent the task and is judged there.
    bool answered = false;
  };

  NatsBus* self = nullptr;
  core::Logger logger;
  std::string fleet;
  std::string replySubject;  // this launcher's answers
  // How long a sender waits for the recipient's launcher to take or refuse a message, and
  // a replier for the sending launcher to take an answer.
  int64_t ackTimeoutMs = 5000;
  natsConnection* nc = nullptr;
  Bus local;  // the queues of this launcher's agents

  mutable std::mutex mu;  // agents; taken before pendMu, never the other way round
  std::map<AgentID, Agent> agents;
  // Guards pending and answered, which change together in Reply and markAnswered.
  std::mutex pendMu;
  std::map<std::string, Pending> pending;
  std::deque<std::string> answered;  // oldest first
  std::shared_ptr<Sub> replySub;

  std::mutex closedMu;
  std::condition_variable closedCv;
  // Set by onClosed under closedMu; the destructor waits for it before the connection and this
  // object are freed.
  bool closed = false;

  Impl(core::Logger log) : logger(log), local(std::move(log)) {}

  static void onDisconnected(natsConnection*, void* closure) {
    static_cast<Impl*>(closure)->logger.Warn(
        "agent bus broker unreachable, reconnecting in the background");
  }
  static void onReconnected(natsConnection*, void* closure) {
    static_cast<Impl*>(closure)->logger.Info("agent bus broker connected");
  }
  static void onClosed(natsConnection*, void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    std::lock_guard lock(impl->closedMu);
    impl->closed = true;
    impl->closedCv.notify_all();
  }

  void respond(natsMsg* m, const std::string& body) {
    const char* reply = natsMsg_GetReply(m);
    // A message that was published rather than requested names no reply subject and gets no
    // acknowledgement.
    if (reply == nullptr || *reply == '\0') return;
    natsConnection_Publish(nc, reply, body.data(), static_cast<int>(body.size()));
  }

  // A task or message for one of this launcher's agents.
  static void onTask(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    // The library hands the message over to the callback, which has to destroy it; own does that
    // on every return path.
    NatsMsgOwner own{m};
    auto* sub = static_cast<Sub*>(closure);
    Impl* impl = sub->impl;
    auto msg = natsDecodeMessage(m);
    if (!msg) {
      impl->logger.Warn("bus_bad_message", {{"agent", sub->id}});
      impl->respond(m, natsAck(core::Fail("malformed bus message",
                                          core::ErrorKind::InvalidArgument)));
      return;
    }
    // Comes after decoding, so a probe needs a well-formed body too; Subscribed sends an otherwise
    // empty message for that.
    if (!natsHeader(m, kProbeHeader).empty()) {
      impl->respond(m, "{}");  // the agent is here; nothing is queued
      return;
    }
    std::string task = natsHeader(m, kTaskHeader);
    std::string replyTo = natsHeader(m, kReplyToHeader);
    core::Status st;
    {
      std::lock_guard lock(impl->mu);
      // While Subscribe replaces a subscription, the old and the new one both receive what is sent
      // to the subject. Only the one held in agents may queue it, or the agent would read the
      // message twice.
      auto it = impl->agents.find(sub->id);
      // A newer subscription of the same agent answers this one.
      if (it != impl->agents.end() && it->second.sub.get() != sub) return;
      // Without both headers it is a plain send, which has no answer to route.
      bool track = it != impl->agents.end() && !task.empty() && !replyTo.empty();
      if (track) {
        std::lock_guard plock(impl->pendMu);
        // Recorded before the message is queued: the agent may read it and call Reply at once, and
        // Reply must find the entry by then.
        impl->pending[task] = Pending{replyTo, sub->id};
      }
      // The local bus routes by To, so the subject the message came in on decides the recipient,
      // not the body.
      msg->To = sub->id;
      st = impl->local.Send(*msg);
      // A refused task will never be answered by the agent, so its entry must not stay behind.
      if (!st && track) {
        std::lock_guard plock(impl->pendMu);
        impl->pending.erase(task);
      }
    }
    // Sent only after the local queue has decided, so the sender learns of a full or missing queue
    // as it would within one process.
    impl->respond(m, natsAck(st));
  }

  // An answer to a task this launcher sent, or the notice that its agent left.
  static void onReply(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    NatsMsgOwner own{m};
    Impl* impl = static_cast<Sub*>(closure)->impl;
    std::string task = natsHeader(m, kTaskHeader);
    // Tested before decoding because a notice has no body; it is published without a reply
    // subject, so nothing is acknowledged.
    if (natsHeader(m, kNoticeHeader) == kNoticeGone) {
      impl->self->abandonTask(task);
      return;
    }
    auto msg = natsDecodeMessage(m);
    if (!msg) {
      impl->respond(m, natsAck(core::Fail("malformed bus message",
                                          core::ErrorKind::InvalidArgument)));
      return;
    }
    switch (impl->self->offerReply(task, *msg)) {
      case Offered::Taken:
        impl->respond(m, "{}");
        break;
      case Offered::Refused:
        impl->respond(m, natsAck(std::unexpected(replyFull(task))));
        break;
      case Offered::NoWaiter:
        // Tells the replier that nobody waits any more; its Reply then falls back to a plain Send.
        impl->respond(m, R"({"none":true})");
        break;
    }
  }

  // The library gets sub.get() as its closure, so the caller must keep the returned pointer until
  // close() has finished.
  core::Result<std::shared_ptr<Sub>> subscribe(const std::string& subject, const AgentID& id,
                                               natsMsgHandler handler) {
    auto sub = std::make_shared<Sub>();
    // Filled in before subscribing, as the handler can run on a library thread as soon as the
    // subscription exists.
    sub->impl = this;
    sub->id = id;
    natsStatus s = natsConnection_Subscribe(&sub->sub, nc, subject.c_str(), handler, sub.get());
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub->sub, &Sub::onComplete, sub.get());
    if (s != NATS_OK) {
      if (sub->sub) {
        natsSubscription_Unsubscribe(sub->sub);
        natsSubscription_Destroy(sub->sub);
      }
      return core::Fail(fmt::format("subscribe {}: {}", subject, natsStatus_GetText(s)),
                        core::ErrorKind::Unavailable);
    }
    // The subscription is in place at the broker before the agent counts as subscribed (a
    // broker that is away gets it when the connection is back).
    natsConnection_FlushTimeout(nc, ackTimeoutMs);
    return sub;
  }

  // NoWaiter comes from a launcher that was reached, NoResponders from the broker when nobody
  // listens on the subject. Unreachable covers a missing connection, a time-out and an unreadable
  // acknowledgement; after a time-out the message may still have been taken.
  enum class AckOutcome { Taken, NoWaiter, Refused, NoResponders, Unreachable };
  struct Ack {
    AckOutcome outcome;
    core::Error err;
  };

  // Sends body to subject and waits for the acknowledgement of the launcher behind it.
  Ack request(const std::string& subject, const std::string& body,
              const std::vector<std::pair<const char*, std::string>>& headers,
              int64_t timeoutMs) {
    // While the broker is away the client would hold the message and send it on reconnect,
    // after the sender has been told it failed: refuse it at once instead.
    if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
      return {AckOutcome::Unreachable, core::Error("broker not connected")};
    }
    NatsMsgOwner req;
    natsStatus s = natsMsg_Create(&req.m, subject.c_str(), nullptr, body.data(),
                                  static_cast<int>(body.size()));
    for (const auto& [k, v] : headers) {
      // Once a step fails the later ones are skipped, and the status check after the request
      // reports the first failure.
      if (s == NATS_OK) s = natsMsgHeader_Set(req.m, k, v.c_str());
    }
    NatsMsgOwner resp;
    if (s == NATS_OK) s = natsConnection_RequestMsg(&resp.m, nc, req.m, timeoutMs);
    // The broker reports this at once, which tells an absent agent from a launcher that is slow to
    // answer and runs into the time-out.
    if (s == NATS_NO_RESPONDERS) return {AckOutcome::NoResponders, {}};
    if (s != NATS_OK) return {AckOutcome::Unreachable, core::Error(natsStatus_GetText(s))};
    json j = json::parse(natsMsg_GetData(resp.m),
                         natsMsg_GetData(resp.m) + natsMsg_GetDataLength(resp.m), nullptr, false);
    if (!j.is_object()) {
      return {AckOutcome::Unreachable, core::Error("malformed acknowledgement")};
    }
    if (j.value("none", false)) return {AckOutcome::NoWaiter, {}};
    if (auto e = j.find("error"); e != j.end() && e->is_string()) {
      core::ErrorKind kind = core::ErrorKind::Unknown;
      std::string name = j.value("kind", "");
      for (const auto& [k, n] : kNatsKinds) {
        if (name == n) kind = k;
      }
      return {AckOutcome::Refused, core::Error(e->get<std::string>(), kind)};
    }
    // An object with neither "none" nor an error text counts as taken, which is how "{}" reads.
    return {AckOutcome::Taken, {}};
  }

  // Send and sendTask: the message and, for a task, where its answer goes.
  core::Status send(const AgentMessage& msg, const std::string& taskID) {
    std::vector<std::pair<const char*, std::string>> headers;
    // The headers are what makes a message a task: onTask records a way back only when it finds
    // both.
    if (!taskID.empty()) headers = {{kTaskHeader, taskID}, {kReplyToHeader, replySubject}};
    Ack ack = request(TaskSubject(fleet, msg.To), natsEncodeMessage(msg), headers,
                      ackTimeoutMs);
    switch (ack.outcome) {
      case AckOutcome::Taken:
      // onTask does not answer "none"; the case completes the switch.
      case AckOutcome::NoWaiter:
        logger.Debug("bus_send", {{"from", msg.From}, {"to", msg.To}, {"kind", msg.Kind}});
        return core::Ok();
      case AckOutcome::Refused:
        // The recipient's own error text and kind are passed on unchanged, so a full queue reads
        // the same as with the in-process bus.
        return std::unexpected(ack.err);
      case AckOutcome::NoResponders:
        logger.Warn("bus_not_found", {{"to", msg.To}, {"from", msg.From}, {"kind", msg.Kind}});
        return core::Fail(fmt::format("agent {} not registered on bus", core::Quote(msg.To)),
                          core::ErrorKind::NotFound);
      case AckOutcome::Unreachable:
        break;
    }
    logger.Warn("bus_unreachable", {{"to", msg.To}, {"from", msg.From}, {"kind", msg.Kind},
                                    {"err", ack.err}});
    return core::Fail(fmt::format("agent {} unreachable on bus: {}", core::Quote(msg.To),
                                  ack.err.Message()),
                      core::ErrorKind::Unavailable);
  }

  // Remembers that taskID was answered; forgets the oldest answered tasks beyond the limit.
  void markAnswered(const std::string& taskID) {
    // The caller holds pendMu. The 257th answered task pushes the first one out of both answered
    // and pending.
    answered.push_back(taskID);
    while (answered.size() > kNatsAnsweredKept) {
      // The entry may be gone already, or the same task id may have been sent again and still be
      // open; only an answered entry is dropped.
      if (auto it = pending.find(answered.front()); it != pending.end() && it->second.answered) {
        pending.erase(it);
      }
      answered.pop_front();
    }
  }

  // Tells the waiters of tasks id took but will never answer that it has gone.
  void noticeGone(const AgentID& id) {
    // Callers close the agent's subscription first, so no callback adds tasks for id after this
    // scan. The notices are collected under pendMu and published after it is released, so no lock
    // is held during network calls.
    std::vector<std::pair<std::string, std::string>> gone;  // task, reply subject
    {
      std::lock_guard lock(pendMu);
      for (auto it = pending.begin(); it != pending.end();) {
        // Answered tasks stay, since their waiters have nothing left to be told.
        if (it->second.agent == id && !it->second.answered) {
          gone.emplace_back(it->first, it->second.replyTo);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [task, replyTo] : gone) {
      NatsMsgOwner note;
      if (natsMsg_Create(&note.m, replyTo.c_str(), nullptr, nullptr, 0) != NATS_OK) continue;
      natsMsgHeader_Set(note.m, kTaskHeader, task.c_str());
      natsMsgHeader_Set(note.m, kNoticeHeader, kNoticeGone);
      natsConnection_PublishMsg(nc, note.m);
    }
    // Pushes the notices out before the caller goes on; the destructor closes the connection soon
    // after.
    if (!gone.empty()) natsConnection_FlushTimeout(nc, ackTimeoutMs);
  }
};

NatsBus::NatsBus(core::Logger logger) : AgentBus(logger), impl_(std::make_unique<Impl>(logger)) {
  impl_->self = this;
}

// Returns a usable bus even while the broker is away: the client keeps trying in the background,
// and until then sends fail as unreachable. Fails on bad options or when the library reports
// another error.
core::Result<std::unique_ptr<NatsBus>> NatsBus::Connect(const NatsBusOptions& opts,
                                                        core::Logger logger) {
  if (auto st = CheckFleetName(opts.fleet); !st) return std::unexpected(st.error());
  if (auto st = CheckBrokerURL(opts.url); !st) return std::unexpected(st.error());
  std::unique_ptr<NatsBus> bus(new NatsBus(std::move(logger)));
  Impl& impl = *bus->impl_;
  impl.fleet = opts.fleet;
  impl.replySubject = opts.fleet + ".reply." + natsRandomID();
  // At least 1 ms: an ackTimeout of 500 microseconds would otherwise be cut to 0.
  impl.ackTimeoutMs = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(opts.ackTimeout).count());

  natsOptions* no = nullptr;
  natsStatus s = natsOptions_Create(&no);
  std::string name = "launcher " + opts.fleet;
  if (s == NATS_OK) s = natsOptions_SetURL(no, opts.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(no, name.c_str());
  // -1 means no limit: a bus that gave up after some attempts would stay dead until the launcher
  // restarts.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(no, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(no, 500);
  if (s == NATS_OK) s = natsOptions_SetTimeout(no, 2000);
  // Makes a failed first attempt return NATS_NOT_YET_CONNECTED and go on in the background instead
  // of failing.
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(no, true, &Impl::onReconnected, &impl);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(no, &Impl::onDisconnected, &impl);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(no, &Impl::onReconnected, &impl);
  // The destructor waits for this callback, so a connection must not be made without it.
  if (s == NATS_OK) s = natsOptions_SetClosedCB(no, &Impl::onClosed, &impl);
  if (s == NATS_OK) s = natsConnection_Connect(&impl.nc, no);
  // The connection works on its own copy of the options.
  if (no) natsOptions_Destroy(no);
  if (s == NATS_NOT_YET_CONNECTED) {
    impl.logger.Warn("agent bus broker unreachable, connecting in the background",
                     {{"url", RedactBrokerURL(opts.url)}});
  } else if (s != NATS_OK) {
    return core::Fail(fmt::format("connect to broker {}: {}", RedactBrokerURL(opts.url),
                                  natsStatus_GetText(s)),
                      core::ErrorKind::Unavailable);
  } else {
    impl.logger.Info("agent bus broker connected",
                     {{"url", RedactBrokerURL(opts.url)}, {"fleet", opts.fleet}});
  }
  // In place before the bus is handed out, so no task can leave before its answer has somewhere to
  // arrive.
  auto reply = impl.subscribe(impl.replySubject, "", &Impl::onReply);
  if (!reply) return std::unexpected(reply.error());
  impl.replySub = std::move(*reply);
  return bus;
}

// The order matters: agents go first, while the connection can still carry their notices, then the
// reply subscription, whose callback uses this object, and the connection last.
NatsBus::~NatsBus() {
  std::map<AgentID, Impl::Agent> agents;
  {
    std::lock_guard lock(impl_->mu);
    // Emptied by a swap so that close() below runs without mu, which a running onTask may be
    // waiting for.
    agents.swap(impl_->agents);
  }
  for (auto& [id, a] : agents) {
    a.sub->close();
    impl_->local.Unsubscribe(id, a.queue);
    impl_->noticeGone(id);
  }
  if (impl_->replySub) impl_->replySub->close();
  if (impl_->nc) {
    natsConnection_Close(impl_->nc);
    {
      std::unique_lock lock(impl_->closedMu);
      // onClosed runs on a library thread and touches Impl, so Impl must not be freed before it
      // has run. Without a connection nothing would ever set closed, hence the test of nc.
      impl_->closedCv.wait(lock, [this] { return impl_->closed; });
    }
    natsConnection_Destroy(impl_->nc);
  }
}

std::shared_ptr<Queue> NatsBus::Subscribe(const AgentID& id) {
  // The local queue comes first: a task can arrive as soon as the broker knows the subscription,
  // and it needs a queue to go to.
  auto queue = impl_->local.Subscribe(id);
  auto sub = impl_->subscribe(TaskSubject(impl_->fleet, id), id, &Impl::onTask);
  if (!sub) {
    // The agent still runs and answers its own rooms; tasks cannot reach it.
    logger_.Error("bus_subscribe_failed", {{"agent", id}, {"err", sub.error()}});
    return queue;
  }
  std::shared_ptr<Impl::Sub> old;
  {
    std::lock_guard lock(impl_->mu);
    auto& slot = impl_->agents[id];
    old = std::exchange(slot.sub, std::move(*sub));
    slot.queue = queue;
  }
  // Outside mu, because close() waits for callbacks of the old subscription that may themselves be
  // waiting for mu.
  if (old) old->close();
  return queue;
}

void NatsBus::Unsubscribe(const AgentID& id) { unsubscribe(id, nullptr); }

void NatsBus::Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue) {
  // A null queue is ignored here, since unsubscribe takes null to mean whatever queue id has now.
  if (queue) unsubscribe(id, queue.get());
}

void NatsBus::unsubscribe(const AgentID& id, const Queue* only) {
  Impl::Agent gone;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->agents.find(id);
    // With only given, an entry whose queue differs belongs to a newer subscriber and is left
    // alone.
    if (it == impl_->agents.end() || (only != nullptr && it->second.queue.get() != only)) return;
    gone = std::move(it->second);
    impl_->agents.erase(it);
  }
  // Deliveries stop before the queue is closed, and the notices come last, when no callback can
  // add a pending task for this agent.
  gone.sub->close();
  // The broker has dropped the interest before the agent counts as gone: a send from now
  // on finds no responder.
  natsConnection_FlushTimeout(impl_->nc, impl_->ackTimeoutMs);
  // Names the queue, so that one created by a Subscribe running at the same time survives.
  impl_->local.Unsubscribe(id, gone.queue);
  impl_->noticeGone(id);
}

// Takes the way through the broker even for an agent of this launcher, so it needs a connection in
// either case. The empty task id marks a plain message.
core::Status NatsBus::Send(const AgentMessage& msg) { return impl_->send(msg, ""); }

core::Status NatsBus::sendTask(const AgentMessage& msg, const std::string& taskID) {
  return impl_->send(msg, taskID);
}

// Looks up where the task came from, then sends the answer there as a request. An entry already
// marked answered does not stop it, so a Reply can be repeated after a failure; the waiter's
// launcher decides whether to take it.
core::Status NatsBus::Reply(const std::string& taskID, const AgentMessage& msg) {
  std::string replyTo;
  {
    std::lock_guard lock(impl_->pendMu);
    if (auto it = impl_->pending.find(taskID); it != impl_->pending.end()) {
      // Copied because the request below runs without pendMu and the entry may be dropped
      // meanwhile.
      replyTo = it->second.replyTo;
      if (!it->second.answered) {
        // Marked only once, so a task stands in answered a single time however often Reply is
        // called.
        it->second.answered = true;
        impl_->markAnswered(taskID);
      }
    }
  }
  // Not a task this launcher took: a waiter here may still want it.
  if (replyTo.empty()) return replyHere(taskID, msg);
  auto ack = impl_->request(replyTo, natsEncodeMessage(msg), {{kTaskHeader, taskID}},
                            impl_->ackTimeoutMs);
  switch (ack.outcome) {
    case Impl::AckOutcome::Taken:
      logger_.Debug("bus_reply", {{"task", taskID}, {"from", msg.From}});
      return core::Ok();
    case Impl::AckOutcome::Refused:
      return std::unexpected(ack.err);
    case Impl::AckOutcome::NoWaiter:
    case Impl::AckOutcome::NoResponders:
      // The waiter gave up, or its launcher is gone: an ordinary message for msg.To.
      return Send(msg);
    case Impl::AckOutcome::Unreachable:
      break;
  }
  // No fallback to Send here: after a time-out the answer may have arrived, and a plain message
  // could deliver it a second time.
  logger_.Warn("bus_unreachable", {{"task", taskID}, {"to", msg.To}, {"err", ack.err}});
  return core::Fail(fmt::format("task {}: answer unreachable on bus: {}", taskID,
                                ack.err.Message()),
                    core::ErrorKind::Unavailable);
}

// For an agent not found locally this blocks for up to the acknowledgement time-out, and it gives
// false while the broker is away.
bool NatsBus::Subscribed(const AgentID& id) const {
  if (impl_->local.Subscribed(id)) return true;
  // An agent of another launcher: its launcher answers a probe without queuing anything.
  AgentMessage probe{"", id, "probe", {}};
  auto ack = impl_->request(TaskSubject(impl_->fleet, id), natsEncodeMessage(probe),
                            {{kProbeHeader, "1"}}, impl_->ackTimeoutMs);
  return ack.outcome == Impl::AckOutcome::Taken;
}

const std::string& NatsBus::Fleet() const { return impl_->fleet; }

bool NatsBus::Connected() const {
  return impl_->nc != nullptr && natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED;
}

// The bus keeps ownership: callers must not destroy the connection or use it after the bus is
// gone.
__natsConnection* NatsBus::Connection() const { return impl_->nc; }

}  // namespace shell::bus
