// Test helpers: a crypto engine for one user's device on the in-process test homeserver,
// with a minimal sync that feeds the engine as the Matrix client would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/http.h"
#include "shell/crypto/engine.h"
#include "shell/matrix/event.h"
#include "tests/shell/crypto/engine_client.h"
#include "tests/support/homeserver.h"

namespace shell::crypto::testing {

using nlohmann::json;

// One device of one user with its engine and its sync position.
struct Peer {
  testsupport::UserInfo user;
  std::string storeFile;
  std::string storeKey;
  ApiCaller api;
  std::shared_ptr<Engine> engine;
  std::string since;
  core::Logger logger = core::Logger::Discard();
  std::function<int64_t()> now;  // empty: the system clock

  core::Status Open(const std::string& key = "") {
    auto e = OpenEngine(user, storeFile, key.empty() ? storeKey : key, api, logger, now);
    if (!e) return core::Fail(e.error());
    engine = *e;
    return core::Ok();
  }

  // One /sync: to-device and key counts into the engine, state events observed; returns
  // the timeline events of joined rooms (decoded, not yet decrypted).
  std::vector<matrix::Event> Sync() {
    auto ctx = core::Context::Background();
    auto r = SyncCrypto(*engine, api, since);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    std::vector<matrix::Event> timeline;
    for (const auto& [roomId, room] : (*r)["rooms"]["join"].items()) {
      for (const char* section : {"state", "timeline"}) {
        for (const auto& e : room[section]["events"]) {
          auto ev = matrix::DecodeEvent(e, roomId);
          if (!ev) continue;
          if (ev->IsState()) engine->ObserveStateEvent(ctx, *ev);
          if (std::string(section) == "timeline") timeline.push_back(*ev);
        }
      }
    }
    return timeline;
  }

  // Encrypts and sends a text; returns the event id.
  std::string SendText(const std::string& roomId, const std::string& body,
                       json extra = json::object()) {
    auto ctx = core::Context::Background();
    std::string type = "m.room.message";
    json content = {{"msgtype", "m.text"}, {"body", body}};
    content.update(extra);
    auto st = engine->Encrypt(ctx, roomId, type, content);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    if (!st) return "";
    static int txn = 0;
    auto r = api(ctx, "PUT",
                 fmt::format("/_matrix/client/v3/rooms/{}/send/{}/t{}", core::URLEncode(roomId),
                             type, ++txn),
                 &content);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? (*r)["event_id"].get<std::string>() : "";
  }

  // Syncs and decrypts every encrypted timeline event; the bodies in order, and the
  // failures' texts.
  std::pair<std::vector<std::string>, std::vector<std::string>> ReceiveTexts() {
    std::vector<std::string> bodies, errors;
    for (const auto& ev : Sync()) {
      if (ev.type != "m.room.encrypted") continue;
      if (ev.sender == user.user_id) continue;
      auto clear = engine->Decrypt(core::Context::Background(), ev);
      if (clear) {
        bodies.push_back(clear->Content().value("body", ""));
      } else {
        errors.push_back(clear.error().Message());
      }
    }
    return {bodies, errors};
  }
};

}  // namespace shell::crypto::testing
