/*
 * Turns key-value calls into JetStream messages: a write publishes to the key's subject, and the
 * last message there, a value or a delete marker, is the key's state. Put, Create, Update and the
 * deletes share Impl::write and differ in the revision they expect and the marker header they set.
 * Get and Create read through Impl::last, while List drains a watcher. These paths first call
 * open, which finds or makes the bucket under a mutex; when the bucket turns out to be missing
 * they drop the shared handle and try once more. The connection is borrowed from the bus, which
 * has to outlive the bucket.
 */
#include "shell/bus/nats_kv.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "shell/bus/nats_bus.h"

namespace shell::bus {

namespace {

// The JetStream API's error codes a bucket call tells apart.
constexpr int kJSStreamNotFound = 10059;
// The broker's answer when a write's expected revision does not match; write turns it into
// AlreadyExists.
constexpr int kJSWrongLastSequence = 10071;
constexpr int kJSNoMessageFound = 10037;

// Spelled out as ASCII ranges so the locale has no say. '=' is left out because it starts an
// escape; were it plain, decoding would be ambiguous.
bool kvPlainKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Takes both cases although KVKeyEncode writes upper case; -1 tells KVKeyDecode that the text is
// no escape.
int kvHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Rounds down to whole milliseconds but never below 1, so a zero or tiny duration still gives the
// library a positive wait.
int64_t kvMillis(core::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The library's last error text for this thread, or the status's own text.
std::string kvStatusText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(s);
}

// Owns a message the library hands out through &m. Each attempt of a retry loop has its own, freed
// on return and on continue alike.
struct KVMsg {
  natsMsg* m = nullptr;
  KVMsg() = default;
  KVMsg(const KVMsg&) = delete;
  KVMsg& operator=(const KVMsg&) = delete;
  ~KVMsg() {
    if (m) natsMsg_Destroy(m);
  }
};

// Same ownership for a publish acknowledgement; the sequence is copied into the return value
// before this frees it.
struct KVPubAck {
  jsPubAck* a = nullptr;
  KVPubAck() = default;
  KVPubAck(const KVPubAck&) = delete;
  KVPubAck& operator=(const KVPubAck&) = delete;
  ~KVPubAck() {
    if (a) jsPubAck_Destroy(a);
  }
};

// A key's last message holds a delete or purge marker rather than a value.
bool kvIsMarker(natsMsg* m) {
  // A missing or unreadable header counts as an ordinary value.
  const char* op = nullptr;
  if (natsMsgHeader_Get(m, "KV-Operation", &op) != NATS_OK || op == nullptr) return false;
  return std::string_view(op) == "DEL" || std::string_view(op) == "PURGE";
}

// The cast drops whatever is finer than the system clock's own tick.
std::chrono::system_clock::time_point kvTime(int64_t unixNanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unixNanos)));
}

}  // namespace

// Works byte by byte: "room.1" becomes "room=2E1" and "a=b" becomes "a=3Db". Escaping the dot
// matters because it separates subject tokens. The unsigned char keeps bytes from 0x80 up at two
// hex digits.
std::string KVKeyEncode(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (kvPlainKeyChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("={:02X}", c);
    }
  }
  return out;
}

// In "room=2E1" the '=' is followed by 2 and E, so 2 * 16 + 14 = 46 gives '.', and the index skips
// both digits. An incomplete or non-hex escape is copied as it stands: "a=2" stays "a=2".
std::string KVKeyDecode(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '=' && i + 2 < key.size() && kvHexValue(key[i + 1]) >= 0 &&
        kvHexValue(key[i + 2]) >= 0) {
      out += static_cast<char>(kvHexValue(key[i + 1]) * 16 + kvHexValue(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

struct KVBucket::Impl {
  core::Logger logger;
  // Borrowed from the NatsBus and not released here.
  natsConnection* nc = nullptr;
  std::string bucket;  // "<fleet>_<name>"
  std::string stream;  // "KV_<bucket>"
  int64_t ttlNanos = 0;  // what the library takes, unlike its other durations
  int64_t timeoutMs = 2000;

  std::mutex mu;  // js and kv
  // Set by Open before the bucket is handed out and left alone by lost, which is why write and
  // last use it without taking mu.
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;

  // The store handle was made from the context, so it goes first.
  ~Impl() {
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
  }

  // An empty key would leave the subject ending in a bare dot, with no token for the key.
  static core::Status checkKey(const std::string& key) {
    if (key.empty()) return core::Fail("empty key-value key", core::ErrorKind::InvalidArgument);
    return {};
  }

  // Fleet "prod", bucket "rooms" and key "a.b" give "$KV.prod_rooms.a=2Eb".
  std::string subject(const std::string& key) const {
    return "$KV." + bucket + "." + KVKeyEncode(key);
  }

  // Reads the thread's last error text, so build this before another library call on the same
  // thread can replace it.
  core::Error unavailable(const std::string& what, natsStatus s) const {
    return core::Error(fmt::format("{} {}: {}", what, bucket, kvStatusText(s)),
                       core::ErrorKind::Unavailable);
  }

  // The bucket's store handle, creating the bucket when it is missing; under mu.
  core::Status openLocked() {
    // A cached handle is returned without asking whether the broker is connected; the call that
    // uses it finds out.
    if (kv) return {};
    // Fails at once instead of waiting out a time-out on a connection known to be down.
    if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
      return core::Fail(fmt::format("key-value bucket {}: broker unreachable", bucket),
                        core::ErrorKind::Unavailable);
    }
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    // One message per key is kept, the latest; last reads just that one.
    cfg.History = 1;
    cfg.TTL = ttlNanos;
    cfg.StorageType = js_FileStorage;
    natsStatus s = js_CreateKeyValue(&kv, js, &cfg);
    if (s != NATS_OK) {
      // Made by another launcher with other settings (an older time to live): use it as it is.
      std::string createError = kvStatusText(s);
      // createError is copied before this point because js_KeyValue may replace the thread's error
      // text, and the create failure is the one reported if both calls fail.
      kv = nullptr;
      s = js_KeyValue(&kv, js, bucket.c_str());
      if (s != NATS_OK) {
        kv = nullptr;
        return core::Fail(fmt::format("create key-value bucket {}: {}", bucket, createError),
                          core::ErrorKind::Unavailable);
      }
    }
    return {};
  }

  // mu is released on return, so another thread's lost may drop kv right afterwards. Code that
  // needs kv itself must check it again under mu, as List does.
  core::Status open() {
    std::lock_guard lock(mu);
    return openLocked();
  }

  // The broker lost the bucket (restarted without its storage): forget the handle, so the
  // next open creates it again.
  void lost() {
    // Only kv is dropped; js stays valid for calls running in other threads. Dropping a handle
    // that another thread has just reopened costs no more than one further open.
    std::lock_guard lock(mu);
    if (kv) kvStore_Destroy(kv);
    kv = nullptr;
  }

  // Publishes one write of key. expectRevision: the key's last revision must be this one
  // (0: the key must never have been written or have aged out). Returns the new revision.
  core::Result<uint64_t> write(const std::string& key, const std::string& value,
                               std::optional<uint64_t> expectRevision, const char* operation) {
    if (auto st = checkKey(key); !st) return std::unexpected(st.error());
    // At most two rounds: the second runs only after the first found no bucket. The message is
    // built afresh in each.
    for (int attempt = 0;; ++attempt) {
      if (auto st = open(); !st) return std::unexpected(st.error());
      KVMsg msg;
      std::string subj = subject(key);
      natsStatus s = natsMsg_Create(&msg.m, subj.c_str(), nullptr, value.data(),
                                    static_cast<int>(value.size()));
      // A delete is a write too: an empty value with this header, which kvIsMarker recognises
      // later.
      if (s == NATS_OK && operation != nullptr) {
        s = natsMsgHeader_Set(msg.m, "KV-Operation", operation);
      }
      std::string expected;
      if (s == NATS_OK && expectRevision) {
        // Set as a header: the publish options take 0 as "no expectation", but 0 is the
        // expectation of a key that holds nothing.
        expected = std::to_string(*expectRevision);
        s = natsMsgHeader_Set(msg.m, "Nats-Expected-Last-Subject-Sequence", expected.c_str());
      }
      if (s != NATS_OK) return std::unexpected(unavailable("write to", s));
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = timeoutMs;
      KVPubAck ack;
      jsErrCode code = static_cast<jsErrCode>(0);
      s = js_PublishMsg(&ack.a, js, msg.m, &po, &code);
      // The sequence the stream gave the message serves as the key's revision.
      if (s == NATS_OK && ack.a != nullptr) return ack.a->Sequence;
      if (static_cast<int>(code) == kJSWrongLastSequence) {
        return core::Fail(fmt::format("key {} of {} was written by somebody else", key, bucket),
                          core::ErrorKind::AlreadyExists);
      }
      // Retried only when there was no stream to store the write, so it cannot land twice. A
      // time-out is not retried, since the write may have been stored. In a bucket created anew an
      // expected revision of 7 fails with AlreadyExists, while 0 succeeds.
      if (attempt == 0 && (s == NATS_NO_RESPONDERS || static_cast<int>(code) == kJSStreamNotFound)) {
        lost();
        continue;
      }
      return std::unexpected(unavailable("write to", s));
    }
  }

  // The key's last message, marker or value; nullopt when there is none.
  core::Result<std::optional<KVEntry>> last(const std::string& key, bool* marker) {
    // marker is written only when a message is found, so callers set it to false beforehand.
    if (auto st = checkKey(key); !st) return std::unexpected(st.error());
    for (int attempt = 0;; ++attempt) {
      if (auto st = open(); !st) return std::unexpected(st.error());
      jsOptions o;
      jsOptions_Init(&o);
      o.Wait = timeoutMs;
      KVMsg msg;
      jsErrCode code = static_cast<jsErrCode>(0);
      std::string subj = subject(key);
      // Asks the stream directly, which returns a delete marker together with its revision; Create
      // needs that revision to write over the marker.
      natsStatus s = js_GetLastMsg(&msg.m, js, stream.c_str(), subj.c_str(), &o, &code);
      if (s == NATS_OK && msg.m != nullptr) {
        *marker = kvIsMarker(msg.m);
        KVEntry e;
        e.key = key;
        // Copied because msg frees its data when this scope ends.
        e.value.assign(natsMsg_GetData(msg.m), static_cast<size_t>(natsMsg_GetDataLength(msg.m)));
        e.revision = natsMsg_GetSequence(msg.m);
        e.written = kvTime(natsMsg_GetTime(msg.m));
        return e;
      }
      // No message is a normal answer, kept apart from the failures below.
      if (s == NATS_NOT_FOUND || static_cast<int>(code) == kJSNoMessageFound) {
        return std::optional<KVEntry>{};
      }
      if (attempt == 0 && (s == NATS_NO_RESPONDERS || static_cast<int>(code) == kJSStreamNotFound)) {
        lost();
        continue;
      }
      return std::unexpected(unavailable("read from", s));
    }
  }
};

KVBucket::KVBucket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KVBucket::~KVBucket() = default;

core::Result<std::unique_ptr<KVBucket>> KVBucket::Open(NatsBus& bus, KVBucketOptions opts,
                                                       core::Logger logger) {
  // Bucket names follow the same rule as fleet names, so the fleet's check is reused and its error
  // text replaced.
  if (auto st = CheckFleetName(opts.name); !st) {
    return core::Fail(fmt::format("key-value bucket name {:?}: letters, digits, '-' and '_' only",
                                  opts.name),
                      core::ErrorKind::InvalidArgument);
  }
  auto impl = std::make_unique<Impl>();
  impl->logger = std::move(logger);
  impl->nc = bus.Connection();
  impl->bucket = bus.Fleet() + "_" + opts.name;
  impl->stream = "KV_" + impl->bucket;
  // A negative time to live is treated like zero: keys do not expire.
  impl->ttlNanos = opts.ttl > core::Duration::zero()
                       ? std::chrono::duration_cast<std::chrono::nanoseconds>(opts.ttl).count()
                       : 0;
  impl->timeoutMs = kvMillis(opts.callTimeout);
  if (impl->nc == nullptr) {
    return core::Fail("key-value bucket: the bus has no broker connection",
                      core::ErrorKind::Unavailable);
  }
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = impl->timeoutMs;
  if (natsStatus s = natsConnection_JetStream(&impl->js, impl->nc, &o); s != NATS_OK) {
    return std::unexpected(impl->unavailable("JetStream context for", s));
  }
  // Any failure to open is logged and not returned, because write, last and List call open again.
  if (auto st = impl->open(); !st) {
    impl->logger.Warn("key-value bucket not reachable yet, opened on first use",
                      {{"bucket", impl->bucket}, {"error", st.error().Message()}});
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<KVBucket>(new KVBucket(std::move(impl)));
}

// Expects no revision, so the last writer wins and a delete marker is simply written over.
core::Result<uint64_t> KVBucket::Put(const std::string& key, const std::string& value) {
  return impl_->write(key, value, std::nullopt, nullptr);
}

// Tries the cheap case first, a key with no message at all. If a key was deleted at revision 8,
// the write expecting 0 is refused, last finds the marker at 8, and the final write expects 8.
core::Result<uint64_t> KVBucket::Create(const std::string& key, const std::string& value) {
  auto rev = impl_->write(key, value, 0, nullptr);
  if (rev || rev.error().Kind() != core::ErrorKind::AlreadyExists) return rev;
  // Written before: free again only when its last message is a delete marker.
  bool marker = false;
  auto prev = impl_->last(key, &marker);
  if (!prev) return std::unexpected(prev.error());
  // The message that refused the first write has gone since, for example by ageing out, so
  // expecting 0 can succeed now.
  if (!*prev) return impl_->write(key, value, 0, nullptr);
  if (!marker) {
    return core::Fail(fmt::format("key {} of {} already holds a value", key, impl_->bucket),
                      core::ErrorKind::AlreadyExists);
  }
  // If two callers both read the marker at 8, the broker takes one write and the other caller gets
  // AlreadyExists.
  return impl_->write(key, value, (*prev)->revision, nullptr);
}

// The broker makes the comparison, so no read is needed here. A lastRevision of 0 demands that the
// key has no message.
core::Result<uint64_t> KVBucket::Update(const std::string& key, const std::string& value,
                                        uint64_t lastRevision) {
  return impl_->write(key, value, lastRevision, nullptr);
}

// Hides the difference between a deleted key and one without a message: both give nullopt. Errors
// pass through unchanged.
core::Result<std::optional<KVEntry>> KVBucket::Get(const std::string& key) {
  bool marker = false;
  auto e = impl_->last(key, &marker);
  if (e && *e && marker) return std::optional<KVEntry>{};
  return e;
}

// Stores a marker without looking first, so even deleting an absent key adds a message and a new
// revision.
core::Status KVBucket::Delete(const std::string& key) {
  auto rev = impl_->write(key, "", std::nullopt, "DEL");
  if (!rev) return std::unexpected(rev.error());
  return {};
}

// The marker goes through the same comparison as Update; a key written in between gives
// AlreadyExists and keeps its value.
core::Status KVBucket::DeleteIf(const std::string& key, uint64_t lastRevision) {
  auto rev = impl_->write(key, "", lastRevision, "DEL");
  if (!rev) return std::unexpected(rev.error());
  return {};
}

core::Result<std::vector<KVEntry>> KVBucket::List() {
  for (int attempt = 0;; ++attempt) {
    if (auto st = impl_->open(); !st) return std::unexpected(st.error());
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.IgnoreDeletes = true;
    kvWatcher* w = nullptr;
    natsStatus s;
    {
      std::lock_guard lock(impl_->mu);
      // Another thread may have dropped kv since open returned. The substituted status sends that
      // case down the same retry as a failed watch.
      s = impl_->kv != nullptr ? kvStore_WatchAll(&w, impl_->kv, &wo) : NATS_CONNECTION_CLOSED;
    }
    if (s != NATS_OK) {
      if (attempt == 0) {
        impl_->lost();
        continue;
      }
      return std::unexpected(impl_->unavailable("list", s));
    }
    std::vector<KVEntry> out;
    // The watcher hands every current value, then one empty entry.
    while (true) {
      kvEntry* e = nullptr;
      s = kvWatcher_Next(&e, w, impl_->timeoutMs);
      if (s != NATS_OK) break;
      // A null entry with an OK status ends the current values; an empty bucket gives it straight
      // away, and the result is an empty list.
      if (e == nullptr) break;
      if (kvEntry_Operation(e) == kvOp_Put) {
        KVEntry entry;
        entry.key = KVKeyDecode(kvEntry_Key(e));
        entry.value.assign(static_cast<const char*>(kvEntry_Value(e)),
                           static_cast<size_t>(kvEntry_ValueLen(e)));
        entry.revision = kvEntry_Revision(e);
        entry.written = kvTime(kvEntry_Created(e));
        out.push_back(std::move(entry));
      }
      // The entry's strings belong to the library, so they are copied above before this frees
      // them.
      kvEntry_Destroy(e);
    }
    // Released before the status is looked at, so the error path does not leak the watcher.
    kvWatcher_Stop(w);
    kvWatcher_Destroy(w);
    // Entries read before a failure are discarded: callers get the whole list or an error.
    if (s != NATS_OK) return std::unexpected(impl_->unavailable("list", s));
    // Sorted on decoded keys, since escapes change the order: "a.b" comes before "a0", but "a=2Eb"
    // comes after it.
    std::sort(out.begin(), out.end(),
              [](const KVEntry& a, const KVEntry& b) { return a.key < b.key; });
    return out;
  }
}

const std::string& KVBucket::Name() const { return impl_->bucket; }

}  // namespace shell::bus
