#include "core/http_server.h"

#include <sys/socket.h>

#include <memory>

namespace core {

int BindHTTPServer(httplib::Server& srv, const std::string& host, int port) {
  auto listenFd = std::make_shared<int>(-1);
  srv.set_socket_options([listenFd](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listenFd = fd;
  });
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return -1;
  // Listening again on a listening socket only changes its queue length.
  if (*listenFd >= 0) ::listen(*listenFd, SOMAXCONN);
  return bound;
}

}  // namespace core
