/*
 * Publishes into a work-queue stream and hands its messages out through a durable pull consumer.
 * Publish, and Fetch when it has to subscribe, first make sure the stream exists; ready_ remembers
 * that, and errors suggesting the stream is gone clear it so that a later call creates it again.
 * Fetch keeps one subscription and shares it with the messages it returns, which are acknowledged
 * through their own methods. subMu_ may be held while streamMu_ is taken, never the reverse.
 */
#include "shell/bus/nats_stream.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>

#include "shell/bus/nats_bus.h"

namespace shell::bus {

namespace {

// Rounds down to whole milliseconds with a floor of 1, so a zero wait still becomes a positive
// one.
int64_t streamMillis(core::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Stream and consumer settings are in nanoseconds, unlike the waits of single calls. There is no
// floor here: zero stays zero.
int64_t streamNanos(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The broker being away (or not answering in time) is Unavailable; anything else is a fault.
core::Error streamError(const std::string& what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  // The status's own text is the fallback when the thread has no last error text.
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0') {
    text = last;
  }
  core::ErrorKind kind = core::ErrorKind::Unknown;
  // Open depends on this split: it carries on after Unavailable and fails on any other kind.
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_SERVER:
    case NATS_NOT_YET_CONNECTED:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_RESPONDERS:
    case NATS_STALE_CONNECTION:
      kind = core::ErrorKind::Unavailable;
      break;
    default:
      break;
  }
  if (jerr != 0) text += fmt::format(" (code {})", static_cast<int>(jerr));
  return core::Error(fmt::format("{}: {}", what, text), kind);
}

// Guards both stream and consumer names. A dot would add a subject token, and '*' or '>' would act
// as wildcards.
bool streamNameValid(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

}  // namespace

// The body runs before the members are destroyed, so the message goes while sub_ still holds its
// subscription.
StreamMessage::~StreamMessage() {
  if (msg_) natsMsg_Destroy(static_cast<natsMsg*>(msg_));
}

// After an error the outcome is unknown: the broker may have taken the acknowledgement or may
// deliver the message again, so handling has to tolerate a repeat.
core::Status StreamMessage::Ack() {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = timeoutMs_;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = natsMsg_AckSync(static_cast<natsMsg*>(msg_), &o, &jerr);
  if (s != NATS_OK) return std::unexpected(streamError("ack", s, jerr));
  return core::Ok();
}

// Unlike Ack this does not wait for the broker, so Ok does not prove that the wait was restarted.
core::Status StreamMessage::InProgress() {
  natsStatus s = natsMsg_InProgress(static_cast<natsMsg*>(msg_), nullptr);
  if (s != NATS_OK) return std::unexpected(streamError("in progress", s));
  return core::Ok();
}

// Sent without confirmation as well.
core::Status StreamMessage::Nak() {
  natsStatus s = natsMsg_Nak(static_cast<natsMsg*>(msg_), nullptr);
  if (s != NATS_OK) return std::unexpected(streamError("nak", s));
  return core::Ok();
}

core::Result<std::unique_ptr<NatsStream>> NatsStream::Open(NatsBus& bus, StreamOptions opts,
                                                           core::Logger logger) {
  if (!streamNameValid(opts.name)) {
    return core::Fail(fmt::format("stream name \"{}\" must be letters, digits, '-' or '_'",
                                  opts.name),
                      core::ErrorKind::InvalidArgument);
  }
  std::unique_ptr<NatsStream> st(new NatsStream());
  st->logger_ = std::move(logger);
  st->name_ = bus.Fleet() + "_" + opts.name;
  st->subject_ = bus.Fleet() + "." + opts.name;
  // Moved only after the name and subject have been built from opts.name.
  st->opts_ = std::move(opts);
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = streamMillis(st->opts_.callTimeout);
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, bus.Connection(), &o); s != NATS_OK) {
    return std::unexpected(streamError("jetstream", s));
  }
  // From here on the destructor releases the context, also on the error return below.
  st->js_ = js;
  if (auto ok = st->ensureStream(); !ok && !ok.error().Is(core::ErrorKind::Unavailable)) {
    return std::unexpected(ok.error());
  }
  return st;
}

// The subscription is dropped before the context it was made from. Messages still held by callers
// keep their own reference to the subscription.
NatsStream::~NatsStream() {
  {
    std::lock_guard lock(subMu_);
    dropSubscription();
  }
  if (js_) jsCtx_Destroy(static_cast<jsCtx*>(js_));
}

core::Status NatsStream::ensureStream() {
  // Held across the broker calls, so concurrent callers wait for one creation and then see ready_
  // set.
  std::lock_guard lock(streamMu_);
  if (ready_) return core::Ok();
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject_.c_str()};
  cfg.Name = name_.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  // Work-queue retention is what makes an acknowledged message leave the stream.
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = streamNanos(opts_.maxAge);
  cfg.Duplicates = streamNanos(opts_.duplicateWindow);
  auto* js = static_cast<jsCtx*>(js_);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  // The name is taken by a stream with other settings, so these settings are applied to it. The
  // code is reset so that an error reports the update and not the failed creation.
  if (s != NATS_OK && jerr == JSStreamNameExistErr) {
    jerr = static_cast<jsErrCode>(0);
    s = js_UpdateStream(&si, js, &cfg, nullptr, &jerr);
  }
  if (si) jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return std::unexpected(streamError("create stream " + name_, s, jerr));
  ready_ = true;
  return core::Ok();
}

// Changes nothing on the broker; it only makes the next ensureStream ask again.
void NatsStream::forgetStream() {
  std::lock_guard lock(streamMu_);
  ready_ = false;
}

void NatsStream::dropSubscription() {
  // Destroyed (not unsubscribed: the durable consumer stays on the broker for whoever reads
  // it next) once the messages taken through it are gone too.
  sub_.reset();
  subDurable_.clear();
}

core::Result<bool> NatsStream::Publish(const std::string& data, const std::string& id) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = streamMillis(opts_.callTimeout);
  // Points into id, which outlives the publish call. Without an id the broker has nothing to
  // compare, so copies are stored.
  if (!id.empty()) po.MsgId = id.c_str();
  // Twice: a stream the broker lost is created again and the message published once more.
  for (int attempt = 0;; ++attempt) {
    if (auto ok = ensureStream(); !ok) return std::unexpected(ok.error());
    jsPubAck* pa = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_Publish(&pa, static_cast<jsCtx*>(js_), subject_.c_str(), data.data(),
                              static_cast<int>(data.size()), &po, &jerr);
    if (s == NATS_OK) {
      // The acknowledgement marks a copy it dropped as a duplicate; a missing acknowledgement with
      // an OK status counts as stored.
      bool stored = pa == nullptr || !pa->Duplicate;
      if (pa) jsPubAck_Destroy(pa);
      return stored;
    }
    // Nobody took the message: the subject has no stream (any more).
    if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotFoundErr) {
      // Done on the second failure too, so the next Publish starts by creating the stream.
      forgetStream();
      if (attempt == 0) continue;
    }
    // A time-out comes here without a second try, as the message may have been stored. With an id
    // the caller can publish again within the duplicate window without storing it twice.
    return std::unexpected(streamError("publish to " + name_, s, jerr));
  }
}

core::Result<std::vector<std::unique_ptr<StreamMessage>>> NatsStream::Fetch(
    const std::string& durable, int max, core::Duration wait, core::Duration ackWait) {
  if (!streamNameValid(durable)) {
    return core::Fail(fmt::format("consumer name \"{}\" must be letters, digits, '-' or '_'",
                                  durable),
                      core::ErrorKind::InvalidArgument);
  }
  // Held for the whole fetch, so a second Fetch, or the destructor, waits until this one returns.
  std::lock_guard lock(subMu_);
  // There is one subscription per NatsStream; alternating between consumer names subscribes anew
  // each time.
  if (sub_ && subDurable_ != durable) dropSubscription();
  if (!sub_) {
    if (auto ok = ensureStream(); !ok) return std::unexpected(ok.error());
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = name_.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    // Read only when subscribing: a later call with the same durable reuses the subscription, and
    // a different ackWait has no effect.
    so.Config.AckWait = streamNanos(ackWait);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsSubscription* sub = nullptr;
    natsStatus s = js_PullSubscribe(&sub, static_cast<jsCtx*>(js_), subject_.c_str(),
                                    durable.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) {
      if (jerr == JSStreamNotFoundErr || s == NATS_NOT_FOUND) forgetStream();
      return std::unexpected(streamError("consumer " + durable + " of " + name_, s, jerr));
    }
    // The deleter runs when both the stream and the last message fetched through it have let go.
    sub_ = std::shared_ptr<void>(sub, [](void* p) {
      natsSubscription_Destroy(static_cast<natsSubscription*>(p));
    });
    subDurable_ = durable;
  }
  natsMsgList list{nullptr, 0};
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // A max of 0 or less asks for one message.
  natsStatus s = natsSubscription_Fetch(&list, static_cast<natsSubscription*>(sub_.get()),
                                        std::max(1, max), streamMillis(wait), &jerr);
  std::vector<std::unique_ptr<StreamMessage>> out;
  if (s == NATS_TIMEOUT && list.Count == 0) {
    // Nothing came, or the consumer is gone and nobody answers the fetch (a broker that
    // lost its store): look, and subscribe again next time if it is gone.
    jsConsumerInfo* ci = nullptr;
    // If the lookup gives any other result, such as a time-out, the subscription is kept and the
    // caller just gets an empty batch.
    jsErrCode cerr = static_cast<jsErrCode>(0);
    natsStatus cs = js_GetConsumerInfo(&ci, static_cast<jsCtx*>(js_), name_.c_str(),
                                       durable.c_str(), nullptr, &cerr);
    if (ci) jsConsumerInfo_Destroy(ci);
    if (cs == NATS_NOT_FOUND || cerr == JSConsumerNotFoundErr || cerr == JSStreamNotFoundErr) {
      dropSubscription();
      forgetStream();
    }
    return out;
  }
  // Applies only to an empty batch. If three messages arrived before the error, they are handed
  // out below and the error is not reported.
  if (s != NATS_OK && list.Count == 0) {
    // The consumer or the stream may be gone (a broker restarted without its store):
    // subscribe again next time.
    dropSubscription();
    forgetStream();
    return std::unexpected(streamError("fetch from " + name_, s, jerr));
  }
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* m = list.Msgs[i];
    // Ownership moves to the StreamMessage. Clearing the slot keeps natsMsgList_Destroy from
    // freeing the message a second time.
    list.Msgs[i] = nullptr;
    if (m == nullptr) continue;
    std::unique_ptr<StreamMessage> msg(new StreamMessage());
    msg->msg_ = m;
    msg->sub_ = sub_;
    msg->timeoutMs_ = streamMillis(opts_.callTimeout);
    // A copy, so Data does not depend on the library's buffer.
    msg->data_.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    const char* id = nullptr;
    if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) msg->id_ = id;
    jsMsgMetaData* meta = nullptr;
    // If the metadata cannot be read, Deliveries stays 0, a value no real delivery has.
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta != nullptr) {
      msg->deliveries_ = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
    out.push_back(std::move(msg));
  }
  // Frees the array and any message still in it.
  natsMsgList_Destroy(&list);
  return out;
}

}  // namespace shell::bus
