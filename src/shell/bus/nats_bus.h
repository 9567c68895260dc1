// The agent bus across launchers, through a NATS broker. Each launcher's agents keep their
// inbound queues in their own process (the same bounded queues as the in-process bus); a
// task for agent <id> is a NATS request on "<fleet>.agent.<id>.task" that the agent's
// launcher acknowledges as soon as the task is queued or refused, so a sender learns of an
// unknown agent or a full queue at once, with the in-process bus's error texts. The answer
// travels back to the sending launcher's own reply subject and wakes the waiter there.
//
// The broker going away does not stop a launcher: the connection is retried for ever in the
// background (a warning when it drops, a line when it is back) and sends in between fail with
// an "unreachable" error.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shell/bus/bus.h"

struct __natsConnection;  // nats.h's natsConnection

namespace shell::bus {

struct NatsBusOptions {
  // One broker address, or several separated by commas (a NATS cluster): nats://host:port.
  std::string url;
  // Prefixes every subject, so several fleets can share a broker.
  std::string fleet = "default";
  // How long a send waits for the launcher behind the recipient to take or refuse it.
  core::Duration ackTimeout = std::chrono::seconds(5);
};

// Letters, digits, '-' and '_': a fleet name is one token of every subject.
core::Status CheckFleetName(const std::string& fleet);
// Every comma-separated address must be nats://host[:port] or tls://host[:port].
core::Status CheckBrokerURL(const std::string& url);
// The address with the user, password or token of each broker as "***": what may be logged.
std::string RedactBrokerURL(const std::string& url);
// "<fleet>.agent.<id>.task", the id escaped so that any agent id is a single subject token.
std::string TaskSubject(const std::string& fleet, const AgentID& id);

class NatsBus final : public AgentBus {
 public:
  // Checks the options and connects. An unreachable broker is not an error: the bus keeps
  // trying in the background.
  static core::Result<std::unique_ptr<NatsBus>> Connect(const NatsBusOptions& opts,
                                                        core::Logger logger);
  ~NatsBus() override;

  std::shared_ptr<Queue> Subscribe(const AgentID& id) override;
  void Unsubscribe(const AgentID& id) override;
  void Unsubscribe(const AgentID& id, const std::shared_ptr<Queue>& queue) override;
  core::Status Send(const AgentMessage& msg) override;
  core::Status Reply(const std::string& taskID, const AgentMessage& msg) override;
  // Whether id runs on any launcher of the fleet: a round trip through the broker unless it
  // is one of this launcher's agents.
  bool Subscribed(const AgentID& id) const override;

  const std::string& Fleet() const;
  // Whether the broker is connected at this moment.
  bool Connected() const;
  // The broker connection, for the fleet's other uses of the broker (key-value buckets,
  // streams); it lives as long as the bus and reconnects by itself.
  __natsConnection* Connection() const;

 protected:
  core::Status sendTask(const AgentMessage& msg, const std::string& taskID) override;

 private:
  struct Impl;
  explicit NatsBus(core::Logger logger);
  void unsubscribe(const AgentID& id, const Queue* only);

  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::bus
