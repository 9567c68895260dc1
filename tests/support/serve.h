// Start-up steps shared by the in-process HTTP servers of the test support (the homeserver and
// the fake services): binding to a loopback port and running the accept loop on a task, and
// LoopbackServer, the whole start/stop lifecycle of a fake service.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// Ends, at a server's stop, the connections that only wait for their client's next request.
// The library notices a stop on such a kept-alive connection only when its idle time (5 s)
// runs out, so a client that still holds a pooled connection (an agent's, a shared pool's)
// would keep Stop waiting that long. A connection in the middle of a request is left to
// write its response (the library then ends it, as the server stopped); which ones those are
// is known by the client's port, from the start of routing to the request's log line.
class IdleConnections {
 public:
  // Before srv serves. Takes srv's pre-routing handler and logger; a server that sets its
  // own afterwards only loses the quick stop.
  void Track(httplib::Server& srv) {
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      busy_.insert(req.remote_port);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      if (auto it = busy_.find(req.remote_port); it != busy_.end()) busy_.erase(it);
    });
  }

  // After srv.stop(): shuts down every connection accepted on port that handles no request.
  void Close(int port) {
    for (const auto& s : core::AcceptedSockets(port)) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      int peerPort = -1;
      if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
      {
        std::lock_guard lock(mu_);
        if (busy_.contains(peerPort)) continue;
      }
      struct stat st;
      // The socket may have been closed meanwhile: never touch a reused number.
      if (::fstat(s.fd, &st) == 0 && st.st_ino == s.inode) ::shutdown(s.fd, SHUT_RDWR);
    }
  }

 private:
  std::mutex mu_;
  std::multiset<int> busy_;  // client ports of the requests being handled
};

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
    idle_ = std::make_unique<IdleConnections>();
    idle_->Track(*srv);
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
    idle_->Close(port_);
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
  std::unique_ptr<IdleConnections> idle_;
  core::TaskGroup tasks_;
  core::Signal stopping_;
  int port_ = 0;
};

}  // namespace testsupport
