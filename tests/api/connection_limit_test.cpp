// The management API's connection handling through a real server on loopback: a bounded
// number of connections, 503 beyond, and slow clients closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/server.h"
#include "core/task_group.h"
#include "shell/process/manager.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace api {
namespace {

constexpr const char* kLimitKey = "s3cret-key";

class ConnectionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_.runDir = dir_.Path() + "/run";
    mgr_.agentsGlob = dir_.Path() + "/agents/*/config.yaml";
    server_ = Server::New(&mgr_, kLimitKey, 0, core::Logger::Discard());
    server_->bindAddress = "127.0.0.1";
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx] { runResult_ = server_->Run(ctx); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return server_->BoundPort() > 0; }));
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    cancel_();
    tasks_.Wait();
    EXPECT_TRUE(runResult_);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"Authorization", std::string("Bearer ") + kLimitKey}});
    c.set_read_timeout(10, 0);
    return c;
  }

  testutil::TempDir dir_{"api-conn-test"};
  shell::process::Manager mgr_;
  std::unique_ptr<Server> server_;
  core::CancelFunc cancel_;
  core::TaskGroup tasks_;
  core::Status runResult_ = core::Ok();
  int port_ = 0;
};

int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent on fd within timeout ("" when nothing), or "<closed>" when it closed
// the connection without a word.
std::string readSome(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return "<closed>";
  return std::string(buf, static_cast<size_t>(n));
}

// Unauthenticated clients that trickle their request one byte at a time: at most the limit
// of them is served (one task each), the rest are answered 503 at once, and the served ones
// are closed once their request is overdue; then the server serves as before.
TEST_F(ConnectionLimitTest, SlowAndSurplusConnectionsAreBoundedAndClosed) {
  constexpr int kLimit = 128, kClients = 160;
  const int before = threadCount();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /agents HTTP/1.1\r\nX-Slow: ", 30, MSG_NOSIGNAL), 30);
    fds.push_back(fd);
  }
  auto answered = [&] {
    int n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0;
    }
    return n;
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return answered() >= kClients - kLimit; }));
  int busy = 0;
  std::vector<int> served;
  for (int fd : fds) {
    std::string got = readSome(fd, std::chrono::milliseconds(0));
    if (got.starts_with("HTTP/1.1 503 ")) {
      ++busy;
      ::close(fd);
    } else {
      EXPECT_EQ(got, "");
      served.push_back(fd);
    }
  }
  EXPECT_EQ(busy, kClients - kLimit);
  EXPECT_LE(threadCount(), before + kLimit + 4);
  auto full = client().Get("/health");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);

  // One byte every second keeps each read within the read limit, but not the request.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (int fd : served) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  size_t closed = 0;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        closed = 0;
        for (int fd : served) {
          pollfd p{fd, POLLIN, 0};
          closed += ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
        }
        return closed == served.size();
      },
      std::chrono::seconds(30)))
      << closed << " of " << served.size() << " closed";
  stop = true;
  trickle.join();
  for (int fd : served) {
    EXPECT_EQ(readSome(fd, std::chrono::milliseconds(100)), "<closed>");
    ::close(fd);
  }
  auto ok = client().Get("/agents");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(testutil::WaitUntil([&] { return threadCount() <= before + 4; }))
      << threadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace api
