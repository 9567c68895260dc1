#include "tools/http/http_tools.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "tests/support/serve.h"

namespace tools::http {
namespace {

using json = nlohmann::json;

// A loopback web server with the answers the tests need.
class HttpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers read port when a request arrives, not when they are registered, so the redirect
    // targets carry the value that Start returns here.
    port = http.Start([this](httplib::Server& srv) {
      srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
      });
      srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
      });
      srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'b'), "text/plain");
      });
      srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.get_header_value("Content-Type") + " " + req.body, "text/plain");
      });
      srv.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/ok");
      });
      srv.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://10.0.0.5/admin");
      });
      srv.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost:" + std::to_string(port) + "/ok");
      });
      srv.Get("/to-rebind", [this](const httplib::Request&, httplib::Response& res) {
        // Set before the redirect is sent, so the client's guard already sees true when it judges
        // the next hop.
        redirected = true;
        res.set_redirect("http://rebind.localhost:" + std::to_string(port) + "/ok");
      });
      // Recorded before the answer goes out, so a test sees every request once the call ends.
      srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Server threads append here while the test thread reads through seen(), hence the lock.
        // Unhandled lets the request go on to its route.
        std::lock_guard lock(mu);
        paths.push_back(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
      });
    });
    ASSERT_GT(port, 0);
    cfg.enabled = true;
  }
  // The handlers use fields declared after http, and those are destroyed before it, so the server
  // is stopped here and not left to its destructor.
  void TearDown() override { http.Stop(); }

  std::string url(const std::string& path) { return http.URL() + path; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return paths;
  }

  // The test server's own address counts as public; everything else keeps the real rule.
  AddressGuard testGuard() {
    AddressGuard g;
    g.isInternal = [](std::string_view ip) { return ip != "127.0.0.1" && isPrivateIP(ip); };
    return g;
  }

  Result get(const std::string& u, AddressGuard g) {
    return NewHTTPGet(cfg, std::move(g)).Exec(core::Context::Background(), {{"url", u}});
  }

  testsupport::LoopbackServer http;
  int port = 0;
  std::atomic<bool> redirected{false};
  std::mutex mu;
  std::vector<std::string> paths;
  config::HTTPToolCfg cfg;
};

TEST_F(HttpTools, Definitions) {
  Tool g = NewHTTPGet(cfg), p = NewHTTPPost(cfg);
  EXPECT_EQ(g.Def.Name, "http_get");
  EXPECT_EQ(g.Def.Description,
            "Perform an HTTP GET request to a URL and return the response body.");
  ASSERT_EQ(g.Def.Parameters.size(), 1u);
  EXPECT_EQ(g.Def.Parameters[0].Description, "The URL to request");
  EXPECT_EQ(p.Def.Name, "http_post");
  EXPECT_EQ(p.Def.Description,
            "Perform an HTTP POST request with a JSON body and return the response.");
  ASSERT_EQ(p.Def.Parameters.size(), 2u);
  EXPECT_EQ(p.Def.Parameters[1].Name, "body");
  EXPECT_EQ(p.Def.Parameters[1].Description, "The JSON body to send");
  EXPECT_TRUE(p.Def.Parameters[1].Required);
}

TEST_F(HttpTools, ResponsesOfAnyStatusAreResults) {
  struct Case {
    std::string path;
    std::string want;
  };
  // /big sends 100000 bytes and the tool keeps kMaxBodyBytes of them; the status line is not
  // counted in that limit. The row holds only while the limit is at most 100000. /to-ok reports
  // the final answer, not the redirect's own status.
  const Case cases[] = {
      {"/ok", "HTTP 200\nhello"},
      {"/missing", "HTTP 404\nnot here"},
      {"/big", "HTTP 200\n" + std::string(kMaxBodyBytes, 'b')},
      {"/to-ok", "HTTP 200\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = get(url(c.path), testGuard());
    ASSERT_FALSE(r.Failed()) << r.Err->Message();
    EXPECT_EQ(r.Output, c.want);
  }
  // The echo route joins the content type and the body it received, so one comparison covers the
  // header, the unchanged body and the 201 status.
  Result post = NewHTTPPost(cfg, testGuard())
                    .Exec(core::Context::Background(), {{"url", url("/echo")}, {"body", "{\"a\":1}"}});
  ASSERT_FALSE(post.Failed()) << post.Err->Message();
  EXPECT_EQ(post.Output, "HTTP 201\napplication/json {\"a\":1}");
}

TEST_F(HttpTools, BadArgumentsAndRefusedAddressesAreToolErrors) {
  Tool getTool = NewHTTPGet(cfg), postTool = NewHTTPPost(cfg);
  struct Case {
    const Tool* tool;
    json args;
    std::string err;
  };
  // No guard is passed, so the live server's own address is refused too. The POST row without a
  // body names that address yet reports the missing body, so arguments are checked before the
  // address. A url of the wrong type, 12, is reported like an absent one.
  const std::vector<Case> cases = {
      {&getTool, json::object(), "http_get: url is required"},
      {&getTool, {{"url", 12}}, "http_get: url is required"},
      {&postTool, {{"url", url("/echo")}}, "http_post: body is required"},
      {&postTool, {{"body", "{}"}}, "http_post: url is required"},
      {&getTool, {{"url", url("/ok")}}, "http_get: requests to private IP 127.0.0.1 are blocked"},
      {&getTool, {{"url", "http://LOCALHOST:" + std::to_string(port) + "/ok"}},
       "http_get: requests to localhost are blocked"},
      {&getTool, {{"url", "http://[::ffff:127.0.0.1]:" + std::to_string(port) + "/ok"}},
       "http_get: requests to private IP ::ffff:127.0.0.1 are blocked"},
      {&getTool, {{"url", "http://0.0.0.0:" + std::to_string(port) + "/ok"}},
       "http_get: requests to private IP 0.0.0.0 are blocked"},
      {&postTool, {{"url", "http://10.0.0.5/"}, {"body", "{}"}},
       "http_post: requests to private IP 10.0.0.5 are blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Result r = c.tool->Exec(core::Context::Background(), c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.err);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTools, RedirectsToInternalAddressesAreRefused) {
  for (const std::string path : {"/to-private", "/to-localhost"}) {
    SCOPED_TRACE(path);
    Result r = get(url(path), testGuard());
    ASSERT_TRUE(r.Failed());
    EXPECT_NE(r.Err->Message().find(path == "/to-private"
                                        ? "requests to private IP 10.0.0.5 are blocked"
                                        : "requests to localhost are blocked"),
              std::string::npos)
        << r.Err->Message();
  }
  // /to-localhost points back at the live server, so following it would add /ok to this list.
  EXPECT_EQ(seen(), (std::vector<std::string>{"/to-private", "/to-localhost"}));
}

// DNS rebinding: the check's resolver answers with a public address, the connection then
// goes to 127.0.0.1. The connected address is what counts.
TEST_F(HttpTools, NameThatRebindsToLoopbackIsRefusedAtConnect) {
  AddressGuard g;  // the real rule ...
  g.resolve = [](const std::string&) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};  // ... with a resolver that lies
  };
  Result r = get("http://rebind.localhost:" + std::to_string(port) + "/ok", g);
  ASSERT_TRUE(r.Failed());
  EXPECT_NE(r.Err->Message().find("requests to private IP "), std::string::npos)
      << r.Err->Message();
  // The method and URL in the prefix place the failure in the request itself; the check made
  // beforehand puts its refusal straight after the tool name.
  EXPECT_TRUE(r.Err->Message().starts_with("http_get: GET http://rebind.localhost:"))
      << r.Err->Message();
  EXPECT_TRUE(seen().empty());
}

// The same on a redirect hop: the first connection is allowed, the hop's is not.
TEST_F(HttpTools, RedirectThatRebindsToLoopbackIsRefusedAtConnect) {
  AddressGuard g;
  g.resolve = [](const std::string&) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  };
  g.isInternal = [this](std::string_view ip) {
    if (ip == "127.0.0.1" && !redirected) return false;  // the test server, first hop only
    return isPrivateIP(ip);
  };
  Result r = get(url("/to-rebind"), g);
  ASSERT_TRUE(r.Failed());
  EXPECT_NE(r.Err->Message().find("requests to private IP "), std::string::npos)
      << r.Err->Message();
  EXPECT_EQ(seen(), std::vector<std::string>{"/to-rebind"});
}

}  // namespace
}  // namespace tools::http
