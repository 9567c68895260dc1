// Start-up steps shared by the in-process HTTP servers of the test support (the homeserver and
// the fake services): binding to a loopback port and running the accept loop on a task, and
// LoopbackServer, the whole start/stop lifecycle of a fake service.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/http_server.h"
#include "core/signal.h"
#include "core/task_group.h"

namespace testsupport {

// Binds srv to bind ("localhost" means 127.0.0.1) and port (0: any free port). Returns the
// bound port, or -1 when the address cannot be had.
inline int BindServer(httplib::Server& srv, const std::string& bind, int port) {
  const std::string host = bind == "localhost" ? "127.0.0.1" : bind;
  return core::BindHTTPServer(srv, host, port);
}

// Runs srv's accept loop on a task of tasks and returns once it accepts (or the loop has
// already ended): stop() only takes effect from then on, so a quick Stop cannot hang, however
// late a loaded machine schedules the task.
inline void ServeInBackground(httplib::Server& srv, core::TaskGroup& tasks) {
  httplib::Server* raw = &srv;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks.Go([raw, ended] {
    raw->listen_after_bind();
    ended->store(true);
  });
  while (!raw->is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sends every GET and POST to handler, one request per connection ("Connection: close": an
// idle kept-alive connection would hold Stop for the server's whole keep-alive timeout); a
// handler that throws gets a 500 answer with errorBody (a JSON document).
inline void RouteAll(httplib::Server& srv, const httplib::Server::Handler& handler,
                     std::string errorBody) {
  srv.set_keep_alive_max_count(1);
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.set_exception_handler([errorBody = std::move(errorBody)](
                                const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) {
    res.status = 500;
    res.set_content(errorBody, "application/json");
  });
}

// One fake service's HTTP server on a loopback port: Start builds, binds and serves it on a
// task of its own, Stop ends and joins it. A stopped server can be started again (on a new
// port unless one is asked for).
class LoopbackServer {
 public:
  // Adds the routes and options of one service to a fresh server.
  using Setup = std::function<void(httplib::Server&)>;

  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Builds a server with TCP_NODELAY (answers go out in two writes, each of which would wait
  // for the peer's delayed ACK), lets setup add to it, binds it to bind and port (0: any
  // free port) and serves it. Returns the bound port (the current one when it already
  // serves), or -1 when the address cannot be had.
  int Start(const Setup& setup, const std::string& bind = "127.0.0.1", int port = 0) {
    if (server_) return port_;
    auto srv = std::make_unique<httplib::Server>();
    srv->set_tcp_nodelay(true);
    setup(*srv);
    const int bound = BindServer(*srv, bind, port);
    if (bound <= 0) return -1;
    stopping_ = core::Signal();
    server_ = std::move(srv);
    port_ = bound;
    ServeInBackground(*server_, tasks_);
    return bound;
  }

  // Closes Stopping(), then stops the server and joins its threads. Does nothing when it
  // does not serve.
  void Stop() {
    if (!server_) return;
    stopping_.Close();
    server_->stop();
    tasks_.Wait();
    server_.reset();
  }

  bool Serving() const { return server_ != nullptr; }
  // The port of the last Start (0 before the first).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closed when Stop begins: answers that wait (scripted delays) wait on it to end early.
  core::Signal Stopping() const { return stopping_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  core::TaskGroup tasks_;
  core::Signal stopping_;
  int port_ = 0;
};

}  // namespace testsupport
