// Binding an in-process HTTP server (cpp-httplib) to its address. Include only where a server
// is built: it pulls in httplib.h.
#pragma once

#include <httplib.h>

#include <string>

namespace core {

// Binds srv to host and port (0: any free port) and returns the bound port, or -1 when the
// address cannot be had. The listening socket takes SO_REUSEADDR (not the library's
// SO_REUSEPORT, which would let a second process share the port unnoticed) and a connection
// queue of SOMAXCONN instead of the library's 5, so a burst of clients connecting at once is
// not dropped and retried for seconds.
int BindHTTPServer(httplib::Server& srv, const std::string& host, int port);

}  // namespace core
