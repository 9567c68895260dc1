// Start-up steps shared by the in-process HTTP servers of the test support (the homeserver and
// the fake services): binding to a loopback port and running the accept loop on a task.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/http_server.h"
#include "core/task_group.h"

namespace testsupport {

// Binds srv to bind ("localhost" means 127.0.0.1) and port (0: any free port). Returns the
// bound port, or -1 when the address cannot be had.
inline int BindServer(httplib::Server& srv, const std::string& bind, int port) {
  const std::string host = bind == "localhost" ? "127.0.0.1" : bind;
  return core::BindHTTPServer(srv, host, port);
}

// Runs srv's accept loop on a task of tasks and returns once it accepts: stop() only takes
// effect from then on, so a quick Stop cannot hang.
inline void ServeInBackground(httplib::Server& srv, core::TaskGroup& tasks) {
  httplib::Server* raw = &srv;
  tasks.Go([raw] { raw->listen_after_bind(); });
  for (int i = 0; i < 2000 && !raw->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testsupport
