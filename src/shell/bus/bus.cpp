#include "shell/bus/bus.h"

#include <fmt/format.h>

#include <utility>

#include "core/format.h"

namespace shell::bus {

AgentBus::AgentBus(core::Logger logger) : logger_(std::move(logger)) {}

AgentBus::~AgentBus() = default;

core::Status AgentBus::sendTask(const AgentMessage& msg, const std::string&) { return Send(msg); }

core::Result<AgentMessage> AgentBus::SendAndWait(const core::Context& ctx,
                                                 const AgentMessage& msg,
                                                 const std::string& taskID,
                                                 core::Duration timeout) {
  auto replies = std::make_shared<Queue>(1);
  {
    std::lock_guard lock(replyMu_);
    replyChs_[taskID] = Waiter{msg.To, replies};
  }
  // Removes this call's registration however the call is left (a later call with the same
  // task id may have replaced it; that one is left alone).
  struct Unregister {
    AgentBus* bus;
    const std::string& task;
    const std::shared_ptr<Queue>& own;
    ~Unregister() {
      std::lock_guard lock(bus->replyMu_);
      auto it = bus->replyChs_.find(task);
      if (it != bus->replyChs_.end() && it->second.replies == own) bus->replyChs_.erase(it);
    }
  } unregister{this, taskID, replies};

  if (auto st = sendTask(msg, taskID); !st) return std::unexpected(st.error());
  logger_.Debug("bus_send_and_wait", {{"task", taskID}, {"to", msg.To}, {"timeout", timeout}});

  auto [waitCtx, cancel] = core::WithTimeout(ctx, timeout);
  std::optional<AgentMessage> reply = replies->Recv(waitCtx);
  cancel();
  if (reply) return std::move(*reply);
  if (ctx.IsDone()) return std::unexpected(ctx.Err().value_or(core::Error::Cancelled()));
  if (replies->Closed()) {
    // A reply may have landed just before the close.
    if (auto late = replies->TryRecv()) return std::move(*late);
    return core::Fail(fmt::format("task {}: agent {} left the bus before answering", taskID,
                                  core::Quote(msg.To)),
                      core::ErrorKind::Closed);
  }
  logger_.Warn("bus_timeout", {{"task", taskID}, {"to", msg.To}, {"timeout", timeout}});
  return core::Fail(fmt::format("task {}: delegation timeout after {}", taskID,
                                core::FormatDuration(timeout)),
                    core::ErrorKind::DeadlineExceeded);
}

AgentBus::Offered AgentBus::offerReply(const std::string& taskID, const AgentMessage& msg) {
  std::lock_guard lock(replyMu_);
  auto it = replyChs_.find(taskID);
  if (it == replyChs_.end()) return Offered::NoWaiter;
  // A waiter takes one answer. A second one is refused as if the first were still queued:
  // the waiter may already have taken the first and be on its way out, and an answer
  // accepted into a queue nobody reads any more would be lost unreported.
  if (it->second.answered || !it->second.replies->TrySend(msg)) {
    logger_.Warn("bus_reply_full", {{"task", taskID}});
    return Offered::Refused;
  }
  it->second.answered = true;
  logger_.Debug("bus_reply", {{"task", taskID}, {"from", msg.From}});
  return Offered::Taken;
}

core::Error AgentBus::replyFull(const std::string& taskID) {
  return core::Error(fmt::format("reply channel full for task {}", taskID),
                     core::ErrorKind::Unavailable);
}

void AgentBus::abandonTasksTo(const AgentID& to) {
  std::lock_guard lock(replyMu_);
  for (auto& [task, w] : replyChs_) {
    if (w.to == to) w.replies->Close();
  }
}

void AgentBus::abandonTask(const std::string& taskID) {
  std::lock_guard lock(replyMu_);
  if (auto it = replyChs_.find(taskID); it != replyChs_.end() && !it->second.answered) {
    it->second.replies->Close();
  }
}

size_t AgentBus::Waiters() const {
  std::lock_guard lock(replyMu_);
  return replyChs_.size();
}

Bus::Bus(core::Logger logger) : AgentBus(std::move(logger)) {}

std::shared_ptr<Queue> Bus::Subscribe(const AgentID& id) {
  auto q = std::make_shared<Queue>(kQueueCapacity);
  {
    std::unique_lock lock(mu_);
    channels_[id] = q;
  }
  logger_.Info("bus_subscribe", {{"agent", id}});
  return q;
}

void Bus::Unsubscribe(const AgentID& id) { unsubscribe(id, nullptr); }

void Bus::Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue) {
  if (queue) unsubscribe(id, queue.get());
}

void Bus::unsubscribe(const AgentID& id, const Queue* only) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = channels_.find(id);
        it != channels_.end() && (only == nullptr || it->second.get() == only)) {
      it->second->Close();
      channels_.erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  logger_.Info("bus_unsubscribe", {{"agent", id}});
  // Tasks still queued for id will never be answered: wake their waiters now.
  abandonTasksTo(id);
}

core::Status Bus::Send(const AgentMessage& msg) {
  std::shared_lock lock(mu_);
  auto it = channels_.find(msg.To);
  if (it == channels_.end()) {
    logger_.Warn("bus_not_found", {{"to", msg.To}, {"from", msg.From}, {"kind", msg.Kind}});
    return core::Fail(fmt::format("agent {} not registered on bus", core::Quote(msg.To)),
                      core::ErrorKind::NotFound);
  }
  // Still under the read lock: Unsubscribe cannot close the queue between look-up and send.
  if (!it->second->TrySend(msg)) {
    logger_.Warn("bus_queue_full", {{"to", msg.To}, {"from", msg.From}, {"kind", msg.Kind}});
    return core::Fail(fmt::format("agent {} message queue full", core::Quote(msg.To)),
                      core::ErrorKind::Unavailable);
  }
  logger_.Debug("bus_send", {{"from", msg.From}, {"to", msg.To}, {"kind", msg.Kind}});
  return core::Ok();
}

core::Status AgentBus::replyHere(const std::string& taskID, const AgentMessage& msg) {
  switch (offerReply(taskID, msg)) {
    case Offered::Taken:
      return core::Ok();
    case Offered::Refused:
      return std::unexpected(replyFull(taskID));
    case Offered::NoWaiter:
      break;
  }
  // No waiter (timed out, cancelled or never there): an ordinary message for msg.To.
  return Send(msg);
}

core::Status Bus::Reply(const std::string& taskID, const AgentMessage& msg) {
  return replyHere(taskID, msg);
}

bool Bus::Subscribed(const AgentID& id) const {
  std::shared_lock lock(mu_);
  return channels_.contains(id);
}

}  // namespace shell::bus
