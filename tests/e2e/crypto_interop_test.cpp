// End-to-end encryption against a real client: matrix-js-sdk with its Rust crypto (an npm
// peer) talks to the real launcher's robot in an encrypted room on the test homeserver.
// Both sides must decrypt everything, across launcher restarts and a kill -9.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/free_port.h"
#include "tests/support/homeserver.h"

#ifndef JS_SDK_DIR
#error "JS_SDK_DIR must name the matrix-js-sdk peer directory"
#endif
#ifndef JS_SDK_PEER
#error "JS_SDK_PEER must name the peer script"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class CryptoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(JS_SDK_DIR) / "node_modules" / "matrix-js-sdk")) {
      GTEST_SKIP() << "matrix-js-sdk peer not installed (run tests/peers/install.sh)";
    }
    ASSERT_TRUE(hs.Start().has_value());
    auto a = hs.CreateUser("alice");
    auto b = hs.CreateUser("test-bot");
    ASSERT_TRUE(a.has_value() && b.has_value());
    alice = *a;
    botToken = b->access_token;
    work.WriteAgent("test-bot",
                    e2e::AgentSection("test-bot", "", "robot") +
                        e2e::MatrixSection("test-bot", "  encryption:\n    enabled: true\n"
                                                       "    store_path: data/test-bot/crypto\n"));
  }

  void TearDown() override {
    if (peer) {
      (void)peer->WriteStdin(core::Context::Background(), "{\"cmd\":\"quit\"}\n");
      peer->Kill(SIGKILL);
      (void)peer->Wait(core::Context::Background());
    }
    launcher.Kill();
    if (HasFailure()) {
      std::cerr << "--- test-bot log\n" << work.LogOf("test-bot") << "--- launcher stderr\n"
                << launcher.Stderr();
    }
  }

  void startLauncher() {
    if (apiPort == 0) apiPort = testsupport::FreePort();
    ASSERT_TRUE(launcher.Start(work, hs,
                               {.args = {"--api-port", std::to_string(apiPort)},
                                .env = {"AGENTS_API_KEY=interop-key", "AGENTS_API_ADDR=127.0.0.1",
                                        e2e::TokenVar("test-bot") + "=" + botToken}}));
    ++starts;
    ASSERT_TRUE(waitLog("e2ee ready", starts)) << "the robot did not set up encryption";
  }

  // Stops the launcher with SIGTERM (a clean stop) or SIGKILL.
  void stopLauncher(int sig) {
    ASSERT_TRUE(launcher.Running());
    (void)launcher.Stop(sig, 60s);
  }

  bool waitLog(const std::string& msg, int n, std::chrono::seconds timeout = 60s) {
    return e2e::WaitLogged(work, "test-bot", msg, n, timeout);
  }

  void startPeer() {
    core::SubprocessOptions o;
    o.argv = {"node", JS_SDK_PEER};
    o.dir = work.Path();
    o.env_overrides = {"SDK_DIR=" + std::string(JS_SDK_DIR), "HS_URL=" + hs.BaseURL(),
                       "USER_ID=" + alice.user_id, "ACCESS_TOKEN=" + alice.access_token,
                       "DEVICE_ID=" + alice.device_id, "BOT_ID=" + hs.UserID("test-bot")};
    o.stdin_mode = core::StdinMode::Pipe;
    o.stdout_mode = core::OutputMode::Pipe;
    o.stderr_mode = core::OutputMode::Discard;
    auto p = core::Subprocess::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    peer = std::move(*p);
  }

  // One command to the SDK peer and its answer.
  json command(const json& cmd, std::chrono::seconds timeout = 90s) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
    auto w = peer->WriteStdin(ctx, cmd.dump() + "\n");
    if (!w) {
      cancel();
      return json{{"error", w.error().Message()}};
    }
    while (true) {
      auto line = peer->ReadLine(ctx, core::Subprocess::Stream::Stdout);
      if (!line || !*line) {
        cancel();
        return json{{"error", "peer ended or timed out"}};
      }
      if ((*line)->rfind("@@ ", 0) == 0) {
        cancel();
        return json::parse((*line)->substr(3), nullptr, false);
      }
    }
  }

  // Asks the robot for a pong through the SDK; true when the encrypted answer decrypted there.
  void expectPong(const std::string& when) {
    json r = command({{"cmd", "ask"}, {"text", "!ping"}});
    ASSERT_TRUE(r.value("ok", false)) << when << ": " << r.dump();
    EXPECT_EQ(r.value("reply", "").rfind("pong", 0), 0u) << when << ": " << r.dump();
    ++asked;
  }

  testsupport::Homeserver hs;
  e2e::WorkDir work{"crypto-interop"};
  testsupport::UserInfo alice;
  std::string botToken;
  e2e::Launcher launcher;
  std::unique_ptr<core::Subprocess> peer;
  int starts = 0, asked = 0, apiPort = 0;
};

TEST_F(CryptoInterop, RobotAnswersTheRealClientAcrossRestartsWithNothingUndecryptable) {
  startLauncher();
  startPeer();
  json room = command({{"cmd", "create_room"}});
  ASSERT_TRUE(room.value("bot_joined", false)) << room.dump();
  expectPong("first start");
  expectPong("same session");

  // Ten restarts, the fifth one a kill -9: the robot's keys, sessions and sync position
  // survive in its crypto store.
  for (int i = 1; i <= 10; ++i) {
    stopLauncher(i == 5 ? SIGKILL : SIGTERM);
    startLauncher();
    expectPong("after restart " + std::to_string(i));
  }

  json stats = command({{"cmd", "stats"}});
  EXPECT_EQ(stats.value("undecryptable", -1), 0) << stats.dump();
  EXPECT_EQ(stats.value("from_bot", 0), asked) << stats.dump();
  std::string log = work.LogOf("test-bot");
  EXPECT_EQ(e2e::CountMsg(log, "failed to decrypt event"), 0);
  // The operator's view agrees: nothing undecryptable, and the device's trust is reported
  // (not signed by its owner: no one ran the verify program for this account).
  httplib::Client api("127.0.0.1", apiPort);
  api.set_default_headers({{"Authorization", "Bearer interop-key"}});
  auto health = api.Get("/agents/test-bot/health");
  ASSERT_TRUE(health && health->status == 200);
  json h = json::parse(health->body, nullptr, false);
  EXPECT_EQ(h.value("undecryptable_events", json()), json(0)) << h.dump();
  EXPECT_EQ(h.value("cross_signing", json()), json("unverified")) << h.dump();
  // The SDK's messages reached the robot encrypted: nothing in the room is cleartext.
  for (const auto& ev : hs.Timeline(room.value("room", ""))) {
    if (ev.type == "m.room.message") ADD_FAILURE() << "cleartext message in the encrypted room from " << ev.sender;
  }
  // The store is private to the launcher's user.
  fs::path store = fs::path(work.Path()) / "data" / "test-bot" / "crypto";
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store / "crypto.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
