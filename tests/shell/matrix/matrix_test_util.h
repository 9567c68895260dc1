// Shared pieces of the Matrix client tests: a running test homeserver with a human user
// (alice, bob) and an agent account (bot), clients for those accounts and a sync runner.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/task_group.h"
#include "shell/matrix/client.h"
#include "tests/common/wait.h"
#include "tests/support/homeserver.h"

namespace shell::matrix::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using testutil::WaitUntil;

// Runs a client's sync loop on a thread of its own until Stop (or destruction).
class SyncRunner {
 public:
  explicit SyncRunner(std::function<core::Status(const core::Context&)> loop) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx, loop = std::move(loop)] {
      core::Status st = loop(ctx);
      std::lock_guard lock(mu_);
      result_ = std::move(st);
      done_ = true;
    });
  }
  ~SyncRunner() { Stop(); }
  void Stop() {
    cancel_();
    tasks_.Wait();
  }
  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  core::Status Result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  core::CancelFunc cancel_;
  mutable std::mutex mu_;
  bool done_ = false;
  core::Status result_;
  core::TaskGroup tasks_;
};

// Silent, unless MATRIX_TEST_LOG is set: then debug lines go to standard error.
inline core::Logger TestLogger() {
  if (getenv("MATRIX_TEST_LOG") == nullptr) return core::Logger::Discard();
  return core::Logger::Text(core::StderrSink(), core::LogLevel::Debug);
}

class MatrixFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = hs.Start();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    auto a = hs.CreateUser("alice", "Alice");
    auto b = hs.CreateUser("bob", "Bob");
    auto c = hs.CreateUser("bot", "Bot");
    ASSERT_TRUE(a && b && c);
    alice = *a;
    bob = *b;
    bot = *c;
  }

  // The matrix section of an agent logged in as the given account; the token goes into a
  // variable of its own.
  config::MatrixCfg Cfg(const testsupport::UserInfo& u) {
    config::MatrixCfg cfg;
    cfg.homeserver = hs.BaseURL();
    cfg.user_id = u.user_id;
    cfg.access_token_env = "MATRIX_TEST_TOKEN_" + std::to_string(++envCounter_);
    setenv(cfg.access_token_env.c_str(), u.access_token.c_str(), 1);
    return cfg;
  }

  static SyncOptions FastSync() {
    SyncOptions o;
    o.pollTimeout = 10s;
    o.minBackoff = 20ms;
    o.maxBackoff = 200ms;
    return o;
  }

  std::unique_ptr<Client> NewClient(const config::MatrixCfg& cfg) {
    auto c = Client::New(cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return nullptr;
    (*c)->SetSyncOptions(FastSync());
    (*c)->SetLogger(TestLogger());
    return std::move(*c);
  }

  // The last event of a room's timeline (the fixture's read-back).
  testsupport::Event LastEvent(const std::string& room) {
    auto tl = hs.Timeline(room);
    EXPECT_FALSE(tl.empty());
    return tl.empty() ? testsupport::Event{} : tl.back();
  }

  // How many /sync requests the homeserver has answered.
  size_t SyncRequests() { return hs.Requests("/_matrix/client/v3/sync").size(); }

  testsupport::Homeserver hs;
  testsupport::UserInfo alice, bob, bot;

 private:
  static inline std::atomic<int> envCounter_{0};
};

}  // namespace shell::matrix::testing
