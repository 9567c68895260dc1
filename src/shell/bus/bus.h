// The agent bus: in-process messages between the agents of one launcher, without Matrix.
// Every running agent has one bounded inbound queue keyed by its id. Plain sends never
// block; SendAndWait waits for the one answer correlated by a task id, with a time-out.
//
// Threading: every operation may be called from any thread. mu_ guards the inbound queues,
// replyMu_ the reply registrations; the two are never held together and no lock is held
// while a waiter waits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <mutex>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"

namespace shell::bus {

using AgentID = std::string;

// One message. Passed by value; the payload is not changed after sending.
struct AgentMessage {
  AgentID From;
  AgentID To;
  std::string Kind;  // "task", "task_result", ...
  std::map<std::string, std::string> Payload;
};

using Queue = core::Channel<AgentMessage>;

class Bus {
 public:
  static constexpr size_t kQueueCapacity = 64;

  explicit Bus(core::Logger logger);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A fresh queue for id, replacing any earlier one (left open, no longer fed).
  std::shared_ptr<Queue> Subscribe(const AgentID& id);
  // Closes and removes id's queue, which ends its reader once drained; waiters of tasks
  // sent to id give up at once instead of waiting out their time-out. Unknown ids are
  // ignored.
  void Unsubscribe(const AgentID& id);
  // The same, but only while queue is still id's: a reader that ends never removes the
  // queue of a newer subscriber under the same id.
  void Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue);

  // Enqueues without waiting; fails when msg.To has no queue or its queue is full.
  core::Status Send(const AgentMessage& msg);
  // Sends msg and waits for the reply to taskID, the time-out or the end of ctx.
  core::Result<AgentMessage> SendAndWait(const core::Context& ctx, const AgentMessage& msg,
                                         const std::string& taskID, core::Duration timeout);
  // Hands msg to the waiter of taskID; without a waiter it becomes a plain Send.
  core::Status Reply(const std::string& taskID, const AgentMessage& msg);

  // Reply registrations still held (none once every SendAndWait has returned).
  size_t Waiters() const;
  bool Subscribed(const AgentID& id) const;

 private:
  // Unsubscribe of id's queue; of any queue when only is null.
  void unsubscribe(const AgentID& id, const Queue* only);

  struct Waiter {
    AgentID to;
    std::shared_ptr<Queue> replies;  // capacity 1; closed when `to` unsubscribes
    bool answered = false;           // a reply was accepted; later ones are refused
  };

  core::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<AgentID, std::shared_ptr<Queue>> channels_;
  mutable std::mutex replyMu_;
  std::map<std::string, Waiter> replyChs_;
};

}  // namespace shell::bus
