// A key-value bucket of the fleet on the broker behind a NatsBus (a JetStream key-value
// store). Launchers share state through it: the registry of running agents, the
// orchestrator's lease, the set of managed rooms.
//
// Bucket names are "<fleet>_<name>", so several fleets can share a broker. Any string can be
// a key: characters a bucket key cannot hold are escaped ("=XX"), and List gives the keys
// back as they were put. A bucket with a time to live drops every key that was not written
// again within it; writing a key again renews it (heartbeats, leases).
//
// Every call waits at most the bucket's call time-out. While the broker is away calls fail
// with ErrorKind::Unavailable; after the broker has lost its storage (a restart without its
// store directory) the bucket is created again by the next call that finds it missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/context.h"

namespace shell::bus {

class NatsBus;

struct KVEntry {
  std::string key;
  std::string value;
  // Grows with every write of the bucket; what Update compares.
  uint64_t revision = 0;
  // When this revision was written (the broker's clock).
  std::chrono::system_clock::time_point written;
};

struct KVBucketOptions {
  // Letters, digits, '-' and '_'; the bucket is "<fleet>_<name>".
  std::string name;
  // Zero keeps keys until they are deleted.
  core::Duration ttl{};
  // How long one call waits for the broker.
  core::Duration callTimeout = std::chrono::seconds(2);
};

// "=XX" escapes of every byte a bucket key cannot hold, '=' and '.' included; any string is
// one flat key. KVKeyDecode undoes it.
std::string KVKeyEncode(const std::string& key);
std::string KVKeyDecode(const std::string& key);

class KVBucket {
 public:
  // Opens the bucket on bus's broker, creating it when absent. A broker that is not reachable
  // yet is not an error: the bucket is opened by the first call that reaches it.
  static core::Result<std::unique_ptr<KVBucket>> Open(NatsBus& bus, KVBucketOptions opts,
                                                      core::Logger logger);
  ~KVBucket();
  KVBucket(const KVBucket&) = delete;
  KVBucket& operator=(const KVBucket&) = delete;

  // Writes key whatever it holds; the new revision.
  core::Result<uint64_t> Put(const std::string& key, const std::string& value);
  // Writes key only when it holds nothing (never written, deleted, or expired); else an
  // ErrorKind::AlreadyExists error.
  core::Result<uint64_t> Create(const std::string& key, const std::string& value);
  // Writes key only when its revision is still lastRevision; else ErrorKind::AlreadyExists
  // (somebody else wrote it in between). A compare-and-set for leases.
  core::Result<uint64_t> Update(const std::string& key, const std::string& value,
                                uint64_t lastRevision);
  // The key's entry, or nullopt when it holds nothing.
  core::Result<std::optional<KVEntry>> Get(const std::string& key);
  // Deletes key; deleting a key that holds nothing is not an error.
  core::Status Delete(const std::string& key);
  // Deletes key only when its revision is still lastRevision (giving up a lease one holds).
  core::Status DeleteIf(const std::string& key, uint64_t lastRevision);
  // Every key that holds a value, with its entry, keys in order.
  core::Result<std::vector<KVEntry>> List();

  // "<fleet>_<name>".
  const std::string& Name() const;

 private:
  struct Impl;
  explicit KVBucket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::bus
