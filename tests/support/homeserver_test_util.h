// Test helpers: a Matrix-speaking HTTP client over httplib and a fixture with a running
// homeserver and two users.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/homeserver.h"
#include "tests/support/homeserver_router.h"

namespace testsupport::testing {

using nlohmann::json;

// Runs a homeserver with two users for a test and sends it requests as either of them. SetUp
// starts the server first, because the client needs its base URL, and then creates the users. Get,
// Post and Put all go through Do, which turns the answer into status, raw text, headers and parsed
// JSON. Sync builds on Get, and TimelineIDs reads the event ids out of a sync body.
struct HttpReply {
  int status = 0;  // 0: no answer (connection failed)
  std::string raw;
  json body;
  std::string header(const std::string& name) const { return headers.count(name) ? headers.find(name)->second : ""; }
  httplib::Headers headers;
};

class Http {
 public:
  explicit Http(const std::string& base_url) : cli_(base_url) {
    // A /sync long poll may stay silent until its timeout_ms runs out, so that has to be below
    // these 60 s or the reply has status 0.
    cli_.set_read_timeout(std::chrono::seconds(60));
    cli_.set_connection_timeout(std::chrono::seconds(5));
  }

  HttpReply Do(const std::string& method, const std::string& path, const std::string& token = "",
               const std::string& body = "", const std::string& content_type = "application/json") {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = [&] {
      if (method == "POST") return cli_.Post(path, h, body, content_type);
      if (method == "PUT") return cli_.Put(path, h, body, content_type);
      if (method == "DELETE") return cli_.Delete(path, h, body, content_type);
      // Any other method string is sent as a GET, without the body.
      return cli_.Get(path, h);
    }();
    HttpReply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.headers = r->headers;
    // With exceptions off, text that is not JSON gives a discarded value, so check is_discarded()
    // or use raw. Without an answer body stays null.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  HttpReply Get(const std::string& path, const std::string& token = "") {
    return Do("GET", path, token);
  }
  HttpReply Post(const std::string& path, const std::string& token, const json& body) {
    return Do("POST", path, token, body.dump());
  }
  HttpReply Put(const std::string& path, const std::string& token, const json& body) {
    return Do("PUT", path, token, body.dump());
  }

 private:
  httplib::Client cli_;
};

inline std::string Enc(const std::string& s) { return PercentEncode(s); }

inline std::string V3(const std::string& rest) { return "/_matrix/client/v3" + rest; }

// A running homeserver with users alice and bob.
class HomeserverFixture : public ::testing::Test {
 protected:
  static HomeserverOptions Options() {
    HomeserverOptions o;
    o.control_token = "control-secret";
    return o;
  }
  void SetUp() override {
    auto port = hs.Start();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    http = std::make_unique<Http>(hs.BaseURL());
    auto a = hs.CreateUser("alice", "Alice");
    auto b = hs.CreateUser("bob", "Bob");
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }

  // GET /sync as the given token; since empty for an initial sync.
  HttpReply Sync(const std::string& token, const std::string& since = "", int timeout_ms = 0,
                 const std::string& extra = "") {
    std::string path = V3("/sync?timeout=" + std::to_string(timeout_ms));
    if (!since.empty()) path += "&since=" + Enc(since);
    // extra is appended as it stands: it must start with "&" and be percent-encoded already.
    return http->Get(path + extra, token);
  }

  // Declared before http, so the client is destroyed before the server it talks to.
  Homeserver hs{Options()};
  std::unique_ptr<Http> http;
  UserInfo alice, bob;
};

// Event ids of a room's sync timeline.
inline std::vector<std::string> TimelineIDs(const json& sync, const std::string& room) {
  std::vector<std::string> ids;
  json::json_pointer p("/rooms/join/" + room + "/timeline/events");
  // A room absent from the sync and one without a timeline both give an empty list.
  if (!sync.is_object() || !sync.contains(p)) return ids;
  for (const auto& e : sync.at(p)) ids.push_back(e.at("event_id").get<std::string>());
  return ids;
}

}  // namespace testsupport::testing
