// Binding an in-process HTTP server (cpp-httplib) to its address, and bounding the
// connections it serves. Include only where a server is built: it pulls in httplib.h.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace core {

// Binds srv to host and port (0: any free port) and returns the bound port, or -1 when the
// address cannot be had. The listening socket takes SO_REUSEADDR (not the library's
// SO_REUSEPORT, which would let a second process share the port unnoticed) and a connection
// queue of SOMAXCONN instead of the library's 5, so a burst of clients connecting at once is
// not dropped and retried for seconds.
int BindHTTPServer(httplib::Server& srv, const std::string& host, int port);

// A connected socket of this process whose local port is a server's port: a connection
// that server accepted. Found among the process's descriptors (the library does not hand
// the accepted socket to its task queue); inode tells a descriptor number that was closed
// and reused since.
struct AcceptedSocket {
  int fd = -1;
  ino_t inode = 0;
};
std::vector<AcceptedSocket> AcceptedSockets(int port);

// Connection handling for a server whose responses may be long-lived streams. Every
// connection is served on a task of its own (a fixed pool would let a few streams starve the
// rest), all joined at shutdown, but:
//   - at most maxConnections are served at once; one more is answered "503 Service
//     Unavailable" at once and closed, without a task;
//   - each request must arrive whole (headers and body) within requestTimeout of the
//     connection's start or of the previous response, else the connection is closed: a
//     client that trickles bytes or sits idle holds nothing for long;
//   - while a request is being handled (from HandlingRequest until the response is written,
//     ResponseWritten) no time limit applies, so streams last as long as their clients.
// Install with Install after binding; the server's routes call HandlingRequest once they
// take a request (after its authentication, say) and its logger calls ResponseWritten.
class ConnectionLimit {
 public:
  struct Options {
    size_t maxConnections = 64;
    std::chrono::milliseconds requestTimeout{10000};
  };

  // Makes srv's task queue bounded as described; port is the port srv is bound to (the
  // accepted sockets are recognised by it).
  static void Install(httplib::Server& srv, int port, Options opts);

  // Called on a connection's task: the current request is now being handled, or its response
  // has been written. Outside a limited server they do nothing.
  static void HandlingRequest();
  static void ResponseWritten();

  struct State;
};

}  // namespace core
