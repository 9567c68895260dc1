// The agent bus: messages between agents without Matrix. Every running agent has one bounded
// inbound queue keyed by its id. Plain sends never wait for the recipient; SendAndWait waits
// for the one answer correlated by a task id, with a time-out.
//
// AgentBus is what agents and the orchestrator use; it has two forms. Bus keeps everything
// inside one launcher process (the default). NatsBus (nats_bus.h) carries the same messages
// through a NATS broker between launchers on several machines, with the same queue limits,
// time-outs and error texts.
//
// Threading: every operation may be called from any thread. Bus's mu_ guards the inbound
// queues, the reply registrations have a lock of their own; the two are never held together
// and no lock is held while a waiter waits.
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

class AgentBus {
 public:
  static constexpr size_t kQueueCapacity = 64;

  virtual ~AgentBus();
  AgentBus(const AgentBus&) = delete;
  AgentBus& operator=(const AgentBus&) = delete;

  // A fresh queue for id, replacing any earlier one (left open, no longer fed).
  virtual std::shared_ptr<Queue> Subscribe(const AgentID& id) = 0;
  // Closes and removes id's queue, which ends its reader once drained; waiters of tasks
  // sent to id give up at once instead of waiting out their time-out. Unknown ids are
  // ignored.
  virtual void Unsubscribe(const AgentID& id) = 0;
  // The same, but only while queue is still id's: a reader that ends never removes the
  // queue of a newer subscriber under the same id.
  virtual void Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue) = 0;

  // Enqueues without waiting for the recipient to read; fails when msg.To has no queue or
  // its queue is full.
  virtual core::Status Send(const AgentMessage& msg) = 0;
  // Sends msg and waits for the reply to taskID, the time-out or the end of ctx.
  core::Result<AgentMessage> SendAndWait(const core::Context& ctx, const AgentMessage& msg,
                                         const std::string& taskID, core::Duration timeout);
  // Hands msg to the waiter of taskID; without a waiter it becomes a plain Send.
  virtual core::Status Reply(const std::string& taskID, const AgentMessage& msg) = 0;

  // Reply registrations still held (none once every SendAndWait has returned).
  size_t Waiters() const;
  // Whether id has a queue on this bus (with a broker: an agent of this launcher).
  virtual bool Subscribed(const AgentID& id) const = 0;

 protected:
  explicit AgentBus(core::Logger logger);

  // The send of SendAndWait: Send, unless the form needs the task id to route the answer.
  virtual core::Status sendTask(const AgentMessage& msg, const std::string& taskID);

  enum class Offered { Taken, Refused, NoWaiter };
  // Hands msg to the registered waiter of taskID, if any. A waiter takes one answer; a second
  // one is refused (logged "bus_reply_full").
  Offered offerReply(const std::string& taskID, const AgentMessage& msg);
  // Reply through this bus's own registrations: the waiter's answer, its refusal, or a
  // plain Send without a waiter.
  core::Status replyHere(const std::string& taskID, const AgentMessage& msg);
  // The error of a refused reply.
  static core::Error replyFull(const std::string& taskID);
  // Wakes the waiters of tasks sent to `to` (it left the bus), or the waiter of one task.
  void abandonTasksTo(const AgentID& to);
  void abandonTask(const std::string& taskID);

  core::Logger logger_;

 private:
  struct Waiter {
    AgentID to;
    std::shared_ptr<Queue> replies;  // capacity 1; closed when `to` leaves the bus
    bool answered = false;           // a reply was accepted; later ones are refused
  };

  mutable std::mutex replyMu_;
  std::map<std::string, Waiter> replyChs_;
};

// The in-process form: every agent of one launcher, no broker.
class Bus final : public AgentBus {
 public:
  explicit Bus(core::Logger logger);

  std::shared_ptr<Queue> Subscribe(const AgentID& id) override;
  void Unsubscribe(const AgentID& id) override;
  void Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue) override;
  core::Status Send(const AgentMessage& msg) override;
  core::Status Reply(const std::string& taskID, const AgentMessage& msg) override;
  bool Subscribed(const AgentID& id) const override;

 private:
  // Unsubscribe of id's queue; of any queue when only is null.
  void unsubscribe(const AgentID& id, const Queue* only);

  mutable std::shared_mutex mu_;
  std::map<AgentID, std::shared_ptr<Queue>> channels_;
};

}  // namespace shell::bus
