// Stopping a test server: the connections that only wait for their client's next request end
// with the stop, the request being handled still gets its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/wait.h"
#include "tests/support/serve.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendGet(int fd, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
}

// Reads until the text holds want, or the peer closes ("" appended then ends the reading).
// True when the peer closed.
bool readUntil(int fd, std::string& got, const std::string& want) {
  char buf[4096];
  while (want.empty() || got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
  }
  return false;
}

TEST(LoopbackServerStop, EndsIdleConnectionsAndAnswersTheRequestInFlight) {
  LoopbackServer server;
  std::atomic<bool> slowEntered{false};
  const int port = server.Start([&](httplib::Server& srv) {
    // An hour: only the stop itself can end an idle connection within the test.
    srv.set_keep_alive_timeout(3600);
    srv.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick", "text/plain");
    });
    srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      slowEntered = true;
      server.Stopping().Wait();
      res.set_content("slow answer", "text/plain");
    });
  });
  ASSERT_GT(port, 0);

  // One client keeps its connection after an answer, as a connection pool does.
  const int idle = connectLoopback(port);
  ASSERT_GE(idle, 0);
  sendGet(idle, "/quick");
  std::string idleGot;
  ASSERT_FALSE(readUntil(idle, idleGot, "quick")) << idleGot;
  // Another is in the middle of a request when the stop comes.
  const int busy = connectLoopback(port);
  ASSERT_GE(busy, 0);
  sendGet(busy, "/slow");
  ASSERT_TRUE(testutil::WaitUntil([&] { return slowEntered.load(); }));

  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  bool idleClosedByUs = false;
  if (stopped.wait_for(60s) != std::future_status::ready) {
    // The stop waits for the idle connection's keep-alive time: let it go to end the test.
    ::close(idle);
    idleClosedByUs = true;
    stopped.wait();
  }
  EXPECT_FALSE(idleClosedByUs) << "Stop waited for the idle connection";

  std::string busyGot;
  EXPECT_TRUE(readUntil(busy, busyGot, "")) << "the connection ends after its answer";
  EXPECT_TRUE(busyGot.starts_with("HTTP/1.1 200 OK\r\n")) << busyGot;
  EXPECT_TRUE(busyGot.ends_with("\r\n\r\nslow answer")) << busyGot;
  ::close(busy);
  if (!idleClosedByUs) {
    std::string rest;
    EXPECT_TRUE(readUntil(idle, rest, "")) << "closed by the stop";
    EXPECT_EQ(rest, "");
    ::close(idle);
  }
}

}  // namespace
}  // namespace testsupport
