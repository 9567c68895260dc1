// A JetStream stream of the fleet on the broker behind a NatsBus, used as a work queue:
// launchers publish into it, one durable consumer takes the messages out, and a message leaves
// the stream once that consumer acknowledges it. Whoever reads the consumer next (another
// process, after the first one died) continues where the last acknowledgement left off;
// messages taken but never acknowledged are delivered again after the acknowledgement wait.
//
// Every message may carry an id: a second message with an id the stream has seen within its
// duplicate window is dropped by the broker, so several launchers can publish the same event
// and it is stored once.
//
// The stream is "<fleet>_<name>" on the one subject "<fleet>.<name>". While the broker is away
// calls fail with ErrorKind::Unavailable; a stream the broker has lost (a restart without its
// store) is created again by the next call that finds it missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace shell::bus {

class NatsBus;

struct StreamOptions {
  // Letters, digits, '-' and '_'.
  std::string name;
  // How long the broker remembers message ids to drop copies.
  core::Duration duplicateWindow = std::chrono::minutes(2);
  // Messages nobody took within it are dropped.
  core::Duration maxAge = std::chrono::hours(1);
  // How long one call waits for the broker.
  core::Duration callTimeout = std::chrono::seconds(2);
};

// One message taken from the stream. Until Ack the broker counts it as in progress with the
// consumer; without Ack or InProgress within the acknowledgement wait it is delivered again.
class StreamMessage {
 public:
  ~StreamMessage();
  StreamMessage(const StreamMessage&) = delete;
  StreamMessage& operator=(const StreamMessage&) = delete;

  const std::string& Data() const { return data_; }
  // The id it was published with (empty without one).
  const std::string& ID() const { return id_; }
  // 1 for the first delivery, more for deliveries again.
  uint64_t Deliveries() const { return deliveries_; }

  // Done: the broker removes it. Waits for the broker's confirmation.
  core::Status Ack();
  // Still working on it: the acknowledgement wait starts again.
  core::Status InProgress();
  // Given back: delivered again at once.
  core::Status Nak();

 private:
  friend class NatsStream;
  StreamMessage() = default;
  void* msg_ = nullptr;  // natsMsg
  // The subscription it came through: the library reaches the connection through it, so it
  // stays until the message goes even when the stream subscribes anew.
  std::shared_ptr<void> sub_;
  std::string data_, id_;
  uint64_t deliveries_ = 0;
  int64_t timeoutMs_ = 2000;
};

class NatsStream {
 public:
  // Opens the stream on bus's broker, creating it when absent (or updating its settings). A
  // broker that is not reachable yet is not an error: the first call that reaches it creates
  // the stream.
  static core::Result<std::unique_ptr<NatsStream>> Open(NatsBus& bus, StreamOptions opts,
                                                        core::Logger logger);
  ~NatsStream();
  NatsStream(const NatsStream&) = delete;
  NatsStream& operator=(const NatsStream&) = delete;

  // Stores data with the given id (none when empty). True: stored; false: the broker had a
  // message with that id within the duplicate window and dropped this one.
  core::Result<bool> Publish(const std::string& data, const std::string& id);

  // Up to max messages for the durable consumer named durable (created on first use, with
  // ackWait as its acknowledgement wait), waiting at most wait for the first one; none when
  // nothing came. One reader at a time per consumer.
  core::Result<std::vector<std::unique_ptr<StreamMessage>>> Fetch(const std::string& durable,
                                                                  int max, core::Duration wait,
                                                                  core::Duration ackWait);

  // "<fleet>_<name>".
  const std::string& Name() const { return name_; }

 private:
  NatsStream() = default;
  // Creates the stream unless it is known to exist.
  core::Status ensureStream();
  void forgetStream();
  void dropSubscription();  // with subMu_ held

  core::Logger logger_;
  StreamOptions opts_;
  std::string name_, subject_;
  void* js_ = nullptr;  // jsCtx
  std::mutex streamMu_;  // ready_; never held while subMu_ is taken
  bool ready_ = false;   // the stream was created or found since the last failure
  std::mutex subMu_;     // the consumer's subscription; held during a fetch
  std::shared_ptr<void> sub_;  // natsSubscription of the pull consumer, shared with messages
  std::string subDurable_;
};

}  // namespace shell::bus
