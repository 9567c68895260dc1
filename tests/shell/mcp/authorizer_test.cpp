// The transports' authorization seam against a real loopback server: the header is sent, a
// 401 or 403 is met once and the request sent again, and never more than once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "shell/mcp/authorizer.h"
#include "tests/support/serve.h"

namespace {

// Hands out "Bearer <token>"; a challenge moves it to the next token, unless refused.
class ScriptedAuthorizer : public shell::mcp::Authorizer {
 public:
  core::Result<std::string> Header(const core::Context&) override {
    return token.empty() ? std::string() : "Bearer " + token;
  }
  core::Status Challenge(const core::Context&, int status, const std::string& www) override {
    challenges.push_back(std::to_string(status) + " " + www);
    if (refuse) return core::Fail("no way to authorize");
    token = next;
    return core::Ok();
  }
  std::string token, next = "good";
  bool refuse = false;
  std::vector<std::string> challenges;
};

struct Case {
  const char* name;
  std::string startToken;
  std::string acceptedToken;  // the server's only accepted token
  int refusal;                // status of a refusal
  bool refuse;
  int wantStatus;             // 0: an error
  int wantRequests;
  size_t wantChallenges;
};

TEST(MCPAuthorizerSeam, ChallengeIsMetOnceAtMost) {
  const Case cases[] = {
      {"token accepted at once", "good", "good", 401, false, 200, 1, 0},
      {"401 met, sent again", "", "good", 401, false, 200, 2, 1},
      {"403 met, sent again", "old", "good", 403, false, 200, 2, 1},
      {"still refused after the retry", "", "never", 401, false, 401, 2, 1},
      {"challenge refused", "", "good", 401, true, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    std::mutex mu;
    std::vector<std::string> seen;
    testsupport::LoopbackServer srv;
    srv.Start([&](httplib::Server& s) {
      s.set_keep_alive_max_count(1);
      s.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        {
          std::lock_guard lock(mu);
          seen.push_back(req.get_header_value("Authorization"));
        }
        if (req.get_header_value("Authorization") == "Bearer " + c.acceptedToken) {
          res.set_content("{}", "application/json");
          return;
        }
        res.status = c.refusal;
        res.set_header("WWW-Authenticate", "Bearer scope=\"a b\"");
      });
    });
    ScriptedAuthorizer auth;
    auth.token = c.startToken;
    auth.refuse = c.refuse;
    core::HttpClient client;
    core::HttpRequest req;
    req.method = "POST";
    req.url = srv.URL() + "/mcp";
    req.headers = {{"X-Configured", "1"}};
    req.body = "{}";
    auto res = shell::mcp::DoAuthorized(client, core::Context::Background(), req, &auth);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find("status 401"), std::string::npos) << res.error().Message();
      EXPECT_NE(res.error().Message().find("no way to authorize"), std::string::npos);
    } else {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, c.wantStatus);
    }
    EXPECT_EQ(requests.load(), c.wantRequests);
    ASSERT_EQ(auth.challenges.size(), c.wantChallenges);
    if (c.wantChallenges) {
      EXPECT_EQ(auth.challenges[0], std::to_string(c.refusal) + " Bearer scope=\"a b\"");
    }
    srv.Stop();
    // One Authorization header per request, never a stale one beside the new one.
    if (c.wantRequests == 2 && !c.refuse) {
      EXPECT_EQ(seen.back(), "Bearer good");
    }
  }
}

TEST(MCPAuthorizerSeam, WithoutAuthorizerNothingIsAdded) {
  testsupport::LoopbackServer srv;
  std::string header = "unset";
  srv.Start([&](httplib::Server& s) {
    s.set_keep_alive_max_count(1);
    s.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      header = req.get_header_value("Authorization");
      res.status = 401;
    });
  });
  core::HttpClient client;
  core::HttpRequest req;
  req.method = "POST";
  req.url = srv.URL() + "/mcp";
  auto res = shell::mcp::DoAuthorized(client, core::Context::Background(), req, nullptr);
  srv.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(header, "");
}

}  // namespace
