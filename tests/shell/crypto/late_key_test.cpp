// An encrypted message whose room key comes in a later sync than the message itself: it
// waits for the key, holding the sync position, and is handled once the key comes - once,
// also across a restart - or given up after the time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/crypto/engine.h"
#include "shell/crypto/init.h"
#include "shell/matrix/client.h"
#include "tests/common/temp_dir.h"
#include "tests/shell/crypto/engine_peer.h"
#include "tests/shell/matrix/matrix_test_util.h"

namespace shell::crypto {
namespace {

using nlohmann::json;
using shell::matrix::testing::SyncRunner;
using testutil::WaitUntil;
using namespace std::chrono_literals;

// The sender's requests, with its to-device messages (the room keys it shares) kept back
// while asked to: a delayed to-device message.
struct KeyCourier {
  ApiCaller api;
  std::mutex mu;
  bool holding = true;
  std::vector<std::pair<std::string, json>> held;

  ApiCaller Caller() {
    return [this](const core::Context& ctx, const std::string& method, const std::string& path,
                  const json* body) -> core::Result<json> {
      {
        std::lock_guard lock(mu);
        if (holding && path.find("/sendToDevice/") != std::string::npos && body != nullptr) {
          held.emplace_back(path, *body);
          return json::object();
        }
      }
      return api(ctx, method, path, body);
    };
  }
  // Sends what was kept back; later messages go at once.
  void Deliver() {
    std::vector<std::pair<std::string, json>> out;
    {
      std::lock_guard lock(mu);
      holding = false;
      out.swap(held);
    }
    for (auto& [path, body] : out) {
      auto r = api(core::Context::Background(), "PUT", path, &body);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    }
  }
};

class LateRoomKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hs_.Start().has_value());
    auto a = hs_.CreateUser("alice");
    auto b = hs_.CreateUser("bot");
    ASSERT_TRUE(a && b);
    bot_ = *b;
    courier_.api = HomeserverCaller(hs_.BaseURL(), a->access_token);
    alice_.user = *a;
    alice_.storeFile = dir_.Path() + "/alice.db";
    alice_.storeKey = std::string(32, 'a');
    alice_.api = courier_.Caller();
    ASSERT_TRUE(alice_.Open().has_value());
    ASSERT_TRUE(openBot());
    testsupport::RoomOptions ro;
    ro.encrypted = true;
    ro.join = {"bot"};
    auto room = hs_.CreateRoom("alice", ro);
    ASSERT_TRUE(room.has_value());
    room_ = *room;
    alice_.Sync();
  }

  bool openBot() {
    auto e = testing::OpenEngine(bot_, dir_.Path() + "/bot.db", std::string(32, 'b'),
                                 HomeserverCaller(hs_.BaseURL(), bot_.access_token));
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
    if (!e) return false;
    botEngine_ = *e;
    return true;
  }

  // One run of the bot: a client over its engine (which stores the sync position), whose
  // message handler records the bodies and releases its holds.
  struct BotRun {
    std::unique_ptr<matrix::Client> client;
    std::unique_ptr<SyncRunner> runner;
  };
  BotRun startBot(core::Duration lateKeyWait) {
    config::MatrixCfg cfg;
    cfg.homeserver = hs_.BaseURL();
    cfg.user_id = bot_.user_id;
    cfg.access_token_env = "LATE_KEY_TEST_BOT_TOKEN";
    setenv(cfg.access_token_env.c_str(), bot_.access_token.c_str(), 1);
    BotRun run;
    auto c = matrix::Client::New(cfg);
    EXPECT_TRUE(c.has_value());
    if (!c) return run;
    run.client = std::move(*c);
    matrix::SyncOptions o;
    o.pollTimeout = 100ms;
    o.minBackoff = 20ms;
    o.maxBackoff = 200ms;
    o.lateKeyWait = lateKeyWait;
    run.client->SetSyncOptions(o);
    run.client->SetLogger(matrix::testing::TestLogger());
    run.client->SetCryptoEngine(botEngine_);
    run.client->SetSyncStore(botEngine_);
    matrix::Client* client = run.client.get();
    client->OnEvent("m.room.message", [this, client](const core::Context&, const matrix::Event& ev) {
      matrix::PositionHold hold = client->HoldPosition();
      std::lock_guard lock(mu_);
      handled_.push_back(ev.Content().value("body", ""));
      hold.Handled();
    });
    client->OnEvent("m.room.encrypted", [this](const core::Context&, const matrix::Event&) {
      std::lock_guard lock(mu_);
      ++encryptedSeen_;
    });
    run.runner = std::make_unique<SyncRunner>(
        [client](const core::Context& ctx) { return client->Sync(ctx); });
    // Messages sent from here on are new to it.
    EXPECT_TRUE(WaitUntil([&] { return !client->SyncPosition().empty(); }));
    return run;
  }

  std::vector<std::string> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  int encryptedSeen() {
    std::lock_guard lock(mu_);
    return encryptedSeen_;
  }
  std::string storedPosition() {
    auto p = botEngine_->LoadPosition();
    return p ? *p : "";
  }
  // A plain message handled after everything sent before it: the bot has seen it all.
  void sendMarker(const std::string& body) {
    ASSERT_TRUE(hs_.SendText(room_, "alice", body).has_value());
    EXPECT_TRUE(WaitUntil([&] {
      auto h = handled();
      return std::find(h.begin(), h.end(), body) != h.end();
    }));
  }

  testsupport::Homeserver hs_;
  testutil::TempDir dir_{"late-room-key"};
  testsupport::UserInfo bot_;
  KeyCourier courier_;
  testing::Peer alice_;
  std::shared_ptr<Engine> botEngine_;
  std::string room_;
  std::mutex mu_;
  std::vector<std::string> handled_;
  int encryptedSeen_ = 0;
};

TEST_F(LateRoomKeyTest, MessageIsHandledOnceItsKeyComesInALaterSync) {
  auto run = startBot(matrix::kLateKeyWait);
  alice_.SendText(room_, "hola");
  ASSERT_TRUE(WaitUntil([&] { return encryptedSeen() == 1; }));
  run.client->FlushPosition();
  const std::string before = storedPosition();
  sendMarker("later");
  run.client->FlushPosition();
  EXPECT_EQ(storedPosition(), before) << "the waiting message holds the position";
  EXPECT_EQ(handled(), std::vector<std::string>{"later"});

  courier_.Deliver();
  ASSERT_TRUE(WaitUntil([&] { return handled().size() == 2; }));
  sendMarker("after");
  EXPECT_EQ(handled(), (std::vector<std::string>{"later", "hola", "after"}));
  run.client->FlushPosition();
  EXPECT_EQ(storedPosition(), run.client->SyncPosition());
  EXPECT_EQ(run.client->Health().undecryptable, 0);
}

TEST_F(LateRoomKeyTest, MessageWhoseKeyNeverComesIsGivenUpAndThePositionPasses) {
  auto run = startBot(300ms);
  alice_.SendText(room_, "hola");
  ASSERT_TRUE(WaitUntil([&] { return run.client->Health().undecryptable == 1; }));
  sendMarker("later");
  run.client->FlushPosition();
  EXPECT_EQ(storedPosition(), run.client->SyncPosition());
  // A key that comes after the message was given up answers nothing.
  courier_.Deliver();
  sendMarker("after");
  EXPECT_EQ(handled(), (std::vector<std::string>{"later", "after"}));
}

TEST_F(LateRoomKeyTest, MessageWaitingAtARestartIsHandledOnceByTheNextRun) {
  {
    auto run = startBot(matrix::kLateKeyWait);
    alice_.SendText(room_, "hola");
    ASSERT_TRUE(WaitUntil([&] { return encryptedSeen() == 1; }));
    sendMarker("later");
    run.runner->Stop();
  }
  ASSERT_TRUE(botEngine_->Close().has_value());
  botEngine_.reset();
  courier_.Deliver();
  ASSERT_TRUE(openBot());
  auto run = startBot(matrix::kLateKeyWait);
  sendMarker("after");
  // "later" comes again with the batch the waiting message held; the handled-event record
  // of a real listener drops that repeat, this bare handler sees it.
  auto h = handled();
  EXPECT_EQ(std::count(h.begin(), h.end(), "hola"), 1);
  EXPECT_EQ(h.back(), "after");
  EXPECT_EQ(run.client->Health().undecryptable, 0);
}

}  // namespace
}  // namespace shell::crypto
