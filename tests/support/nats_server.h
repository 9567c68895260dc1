// A real NATS broker for tests: nats-server with JetStream on a free loopback port, its
// storage in a directory of the test's own. Stop and Start again keep the port and the
// storage, as a restarted broker would.
#pragma once

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/free_port.h"
#include "tests/support/listening_child.h"

namespace testsupport {

class TestNatsServer {
 public:
  // dir must exist and stay until the server is stopped.
  explicit TestNatsServer(std::string dir) : dir_(std::move(dir)) {}
  ~TestNatsServer() { Stop(); }

  // The installed server, or empty.
  static std::string Binary() {
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server",
                             "/usr/local/bin/nats-server"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return "";
  }
  static bool Available() { return !Binary().empty(); }
  static constexpr char kMissing[] =
      "nats-server is not installed (Debian package nats-server): broker tests skipped";

  // Starts the server (on a new port the first time, on the same one after Stop); empty on
  // success, else what went wrong.
  std::string Start() {
    std::string err;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ <= 0 || attempt > 0) port_ = testsupport::FreePort();
      if (port_ <= 0) return "no free loopback port";
      core::SubprocessOptions opts;
      opts.argv = {Binary(), "-js", "-a", "127.0.0.1", "-p", std::to_string(port_),
                   "-sd", dir_ + "/store", "-l", dir_ + "/nats.log"};
      opts.argv.insert(opts.argv.end(), extraArgs.begin(), extraArgs.end());
      err = testsupport::StartListeningChild(opts, port_, proc_);
      if (err.empty()) return "";
    }
    return err;
  }

  // Ends the server: with SIGTERM (a clean shutdown) or SIGKILL.
  void Stop(int sig = SIGTERM) {
    if (!proc_) return;
    (void)proc_->Kill(sig);
    (void)proc_->Wait(core::Context::Background());
    proc_.reset();
  }

  int Port() const { return port_; }
  // More command-line options of the server (authentication, ...), set before Start.
  std::vector<std::string> extraArgs;
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<core::Subprocess> proc_;
};

// One broker for every test of a program, started on first use; each test takes a fleet
// name of its own so that tests never see each other's subjects.
class SharedNatsServer {
 public:
  static SharedNatsServer& Get() {
    static SharedNatsServer broker;
    return broker;
  }
  // The broker for the running test; nullptr once the test is skipped (no nats-server is
  // installed) or failed (the broker did not start), and the caller returns:
  //   auto* broker = testsupport::SharedNatsServer::ForTest();
  //   if (!broker) return;
  static SharedNatsServer* ForTest() {
    auto& broker = Get();
    if (!TestNatsServer::Available()) {
      [&] { GTEST_SKIP() << broker.Problem(); }();
      return nullptr;
    }
    if (!broker.Problem().empty()) {
      ADD_FAILURE() << "the test broker did not start: " << broker.Problem();
      return nullptr;
    }
    return &broker;
  }
  // Empty when the broker runs, else why not.
  const std::string& Problem() const { return problem_; }
  std::string URL() const { return server_ ? server_->URL() : ""; }
  std::string NewFleet() { return "t" + std::to_string(::getpid()) + "-" + std::to_string(++fleets_); }

 private:
  SharedNatsServer() {
    if (!TestNatsServer::Available()) {
      problem_ = TestNatsServer::kMissing;
      return;
    }
    server_ = std::make_unique<TestNatsServer>(dir_.Path());
    problem_ = server_->Start();
  }
  testutil::TempDir dir_{"nats-broker"};
  std::unique_ptr<TestNatsServer> server_;
  std::string problem_;
  std::atomic<int> fleets_{0};
};

}  // namespace testsupport
