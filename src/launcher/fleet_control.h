// Start, stop and restart of agents between the launchers of a fleet: a launcher serves the
// broker subject "<fleet>.launcher.<launcher id>.control" with NATS request/reply, and any
// launcher of the fleet asks another one there. Only launchers on the fleet's subjects can
// ask: whoever the broker lets publish on them is trusted (a private broker, or NATS
// authentication).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace shell::bus {
class NatsBus;
}

namespace launcher {

// What the asked launcher answered: the HTTP status and JSON body of its management API.
struct ControlReply {
  int status = 0;
  std::string body;
};

// "<fleet>.launcher.<launcher>.control"; a launcher id is one subject token already.
std::string ControlSubject(const std::string& fleet, const std::string& launcher);

// Serves control requests for this launcher until destroyed.
class ControlResponder {
 public:
  // Runs action ("start", "stop", "restart") of agent id, asked by launcher from.
  using Handler = std::function<ControlReply(const std::string& action, const std::string& id,
                                             const std::string& from)>;
  static core::Result<std::unique_ptr<ControlResponder>> Serve(shell::bus::NatsBus& bus,
                                                               const std::string& launcher,
                                                               Handler handler,
                                                               core::Logger logger);
  // Stops serving; returns once no request is being handled.
  ~ControlResponder();
  ControlResponder(const ControlResponder&) = delete;
  ControlResponder& operator=(const ControlResponder&) = delete;

 private:
  struct Impl;
  explicit ControlResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks launcher to run action of agent id and waits for its answer. Errors: Unavailable (the
// broker is away), NotFound (no such launcher serves control: it is gone, or its management
// API is off), DeadlineExceeded (no answer within timeout).
core::Result<ControlReply> RequestControl(shell::bus::NatsBus& bus, const std::string& launcher,
                                          const std::string& from, const std::string& action,
                                          const std::string& id, core::Duration timeout);

}  // namespace launcher
