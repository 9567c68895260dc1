#include "core/http_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "core/task_group.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// One connection being served.
struct Conn {
  int fd = -1;
  ino_t inode = 0;
  bool handling = false;        // a handler runs: no time limit
  bool closing = false;         // already shut down by the watchdog
  Clock::time_point deadline;   // for the next request to arrive whole
};

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

bool connected(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<AcceptedSocket> AcceptedSockets(int port) {
  std::vector<AcceptedSocket> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (localPort(static_cast<int>(fd)) != port || !connected(static_cast<int>(fd))) continue;
    out.push_back({static_cast<int>(fd), st.st_ino});
  }
  ::closedir(d);
  return out;
}

struct ConnectionLimit::State {
  int port = 0;
  Options opts;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::map<Conn*, std::unique_ptr<Conn>> conns;
  std::thread watchdog;

  // The socket the listener has just accepted: a connected socket of this process on our
  // port that no tracked connection owns. The library hands the task queue only a closure,
  // not the socket, so it is found by its inode among the process's descriptors.
  std::optional<AcceptedSocket> newConnection() {
    std::set<ino_t> known;
    {
      std::lock_guard lock(mu);
      for (const auto& [k, c] : conns) known.insert(c->inode);
    }
    for (const auto& s : AcceptedSockets(port)) {
      if (!known.contains(s.inode)) return s;
    }
    return std::nullopt;
  }

  // Closes the connections whose request is overdue; a shut-down socket ends the library's
  // read at once and with it the connection's task.
  void watch() {
    std::unique_lock lock(mu);
    while (!stopping) {
      wake.wait_for(lock, std::chrono::milliseconds(200));
      const auto now = Clock::now();
      for (auto& [k, c] : conns) {
        if (c->handling || c->closing || now < c->deadline) continue;
        struct stat st;
        // The task may have closed the socket already; never touch a reused number.
        if (::fstat(c->fd, &st) == 0 && st.st_ino == c->inode) ::shutdown(c->fd, SHUT_RDWR);
        c->closing = true;
      }
    }
  }
};

namespace {

thread_local ConnectionLimit::State* tlState = nullptr;
thread_local Conn* tlConn = nullptr;

class LimitedTasks : public httplib::TaskQueue {
 public:
  explicit LimitedTasks(std::shared_ptr<ConnectionLimit::State> s) : s_(std::move(s)) {
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = false;
    }
    s_->watchdog = std::thread([s = s_] { s->watch(); });
  }

  void enqueue(std::function<void()> fn) override {
    auto sock = s_->newConnection();
    Conn* conn = nullptr;
    if (sock) {
      std::lock_guard lock(s_->mu);
      if (s_->conns.size() < s_->opts.maxConnections) {
        auto c = std::make_unique<Conn>();
        c->fd = sock->fd;
        c->inode = sock->inode;
        c->deadline = Clock::now() + s_->opts.requestTimeout;
        conn = c.get();
        s_->conns.emplace(conn, std::move(c));
      }
    }
    if (sock && conn == nullptr) {
      // Over the limit: answer at once. The library's own handling then reads the end of
      // the shut-down socket at once, closes it and returns, so it runs right here.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 33\r\nConnection: close\r\n\r\n{\"error\": \"too many connections\"}";
      writeAll(sock->fd, kBusy);
      ::shutdown(sock->fd, SHUT_RDWR);
      fn();
      return;
    }
    // A socket not found (it cannot be told apart) is still served, without a time limit.
    tasks_.Go([s = s_, conn, fn = std::move(fn)] {
      tlState = s.get();
      tlConn = conn;
      fn();
      tlConn = nullptr;
      tlState = nullptr;
      if (conn == nullptr) return;
      std::lock_guard lock(s->mu);
      s->conns.erase(conn);
    });
  }

  void shutdown() override {
    tasks_.Wait();
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
    }
    s_->wake.notify_all();
    if (s_->watchdog.joinable()) s_->watchdog.join();
  }

 private:
  std::shared_ptr<ConnectionLimit::State> s_;
  core::TaskGroup tasks_;
};

}  // namespace

void ConnectionLimit::Install(httplib::Server& srv, int port, Options opts) {
  auto state = std::make_shared<State>();
  state->port = port;
  state->opts = opts;
  srv.new_task_queue = [state] { return new LimitedTasks(state); };
}

void ConnectionLimit::HandlingRequest() {
  if (tlState == nullptr || tlConn == nullptr) return;
  std::lock_guard lock(tlState->mu);
  tlConn->handling = true;
}

void ConnectionLimit::ResponseWritten() {
  if (tlState == nullptr || tlConn == nullptr) return;
  std::lock_guard lock(tlState->mu);
  tlConn->handling = false;
  tlConn->deadline = Clock::now() + tlState->opts.requestTimeout;
}

}  // namespace core
