#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/context.h"

using namespace std::chrono_literals;

namespace core {
namespace {

std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A loopback port nobody listens on.
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A real HTTP server on 127.0.0.1 with the routes the tests need. Handlers that block
// wait on `release`, which the destructor closes so the server can stop.
class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_header("X-Reply", "yes");
      res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" +
                          req.get_header_value("Content-Type") + "|" + req.get_param_value("q") +
                          "|" + req.body,
                      "text/plain");
    };
    svr_.Get("/echo", echo);
    svr_.Post("/echo", echo);
    svr_.Put("/echo", echo);
    svr_.Delete("/echo", echo);
    svr_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.status = std::stoi(req.matches[1]);
      // A 204 carries no body (the test server would send one anyway).
      if (res.status != 204) res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    svr_.Get("/peer", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    svr_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      release_.WaitFor(30s);
      res.set_content("late", "text/plain");
    });
    svr_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      std::string body(100000, 'x');
      for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i / 1000 % 26);
      res.set_content(body, "text/plain");
    });
    svr_.Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'z');
        return !release_.Closed() && sink.write(chunk.data(), chunk.size());
      });
    });
    svr_.Get("/lines", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (std::string piece : {"data: a\r", "\nda", "ta: b\n", "\n", "x\r\n\r\ny", "z\nlast"}) {
          sink.write(piece.data(), piece.size());
          std::this_thread::sleep_for(5ms);
        }
        sink.done();
        return true;
      });
    });
    svr_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/event-stream", [this, n](size_t, httplib::DataSink& sink) {
        std::string line = "data: " + std::to_string((*n)++) + "\n";
        if (release_.Closed() || !sink.write(line.data(), line.size())) return false;
        std::this_thread::sleep_for(1ms);
        return true;
      });
    });
    auto redirect = [this](int status, std::string location) {
      return [this, status, location](const httplib::Request& req, httplib::Response& res) {
        count(req.path);
        res.status = status;
        res.set_header("Location", location);
        res.set_content("moved", "text/plain");
      };
    };
    svr_.Get("/r/a", redirect(302, "b?step=2"));  // relative to /r/
    svr_.Get("/r/b", redirect(301, "/final"));
    svr_.Get("/loop", redirect(302, "/loop"));
    svr_.Post("/see-other", redirect(303, "/final"));
    svr_.Post("/found", redirect(302, "/final"));
    svr_.Post("/temporary", redirect(307, "/final"));
    svr_.Get("/to-file", redirect(302, "file:///etc/passwd"));
    // Absolute targets need the port, known once bound: built per request.
    svr_.Get("/to-same", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", url("/final"));
    });
    svr_.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + std::to_string(port_) + "/final");
    });
    auto final = [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Authorization"),
                      "text/plain");
    };
    svr_.Get("/final", final);
    svr_.Post("/final", final);
    svr_.Get("/accept-encoding", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_content("[" + req.get_header_value("Accept-Encoding") + "]", "text/plain");
    });
    svr_.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req.path);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(std::string(5000, 'g') + req.get_header_value("Accept-Encoding")),
                      "text/plain");
    });

    svr_.set_tcp_nodelay(true);  // else Nagle delays every split write by ~40 ms
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    client_.reset();  // closes kept-alive connections before the server stops
    release_.Close();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  void count(const std::string& path) {
    std::lock_guard lock(mu_);
    ++hits_[path];
  }
  HttpClient& client() { return *client_; }

  Result<HttpResponse> get(const std::string& path) {
    HttpRequest req;
    req.url = url(path);
    return client().Do(Context::Background(), req);
  }

  httplib::Server svr_;
  Signal release_;
  int port_ = 0;
  std::unique_ptr<HttpClient> client_ = std::make_unique<HttpClient>();

 private:
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

TEST_F(HttpTest, MethodsHeadersAndBodiesRoundTrip) {
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "", {{"X-Test", "one"}}, "GET|one||a b|"},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"X-Test", "two"}},
       R"(POST|two|application/json|a b|{"a":1})"},
      // No invented form content type when the caller sets none.
      {"POST", "raw", {}, "POST|||a b|raw"},
      {"PUT", "put-body", {{"Content-Type", "text/plain"}}, "PUT||text/plain|a b|put-body"},
      {"DELETE", "", {}, "DELETE|||a b|"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = url("/echo?q=a%20b");
    req.headers = c.headers;
    req.body = c.body;
    auto resp = client().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want) << c.method;
    EXPECT_EQ(resp->Header("x-reply"), "yes");
    EXPECT_EQ(resp->Header("content-type"), "text/plain");
    EXPECT_EQ(resp->Header("x-missing"), std::nullopt);
    EXPECT_EQ(resp->effectiveUrl, req.url);
  }
}

TEST_F(HttpTest, AnyStatusIsAResponse) {
  for (int status : {204, 404, 500, 503}) {
    auto resp = get("/status/" + std::to_string(status));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
    if (status != 204) {
      EXPECT_EQ(resp->body, "status " + std::to_string(status));
    }
  }
}

TEST_F(HttpTest, GzipIsDecodedTransparently) {
  auto resp = get("/gzip");
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_GE(resp->body.size(), 5000u);
  EXPECT_EQ(resp->body.substr(0, 5000), std::string(5000, 'g'));
  EXPECT_NE(resp->body.find("gzip", 5000), std::string::npos) << "Accept-Encoding sent";
}

// gzip is offered unless the caller turns it off; nothing else is ever offered.
TEST_F(HttpTest, GzipIsOfferedUnlessTurnedOff) {
  for (bool compressed : {true, false}) {
    HttpRequest req;
    req.url = url("/accept-encoding");
    req.compressed = compressed;
    auto resp = client().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, compressed ? "[gzip]" : "[]");
  }
}

TEST_F(HttpTest, RequestTimeoutIsADeadline) {
  HttpRequest req;
  req.url = url("/slow");
  req.timeout = 200ms;
  auto start = Clock::now();
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(resp.error().Is(ErrorKind::DeadlineExceeded)) << resp.error().Message();
  EXPECT_TRUE(resp.error().Message().starts_with("GET " + url("/slow") + ": "))
      << resp.error().Message();
}

TEST_F(HttpTest, CancelAbortsALongPollPromptly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (hits("/slow") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  HttpRequest req;
  req.url = url("/slow");
  req.timeout = 30s;
  auto start = Clock::now();
  auto resp = client().Do(ctx, req);
  auto elapsed = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::Cancelled)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "GET " + url("/slow") + ": context canceled");
  EXPECT_LT(elapsed, 2s);
}

TEST_F(HttpTest, ContextDeadlineAndEarlierCancel) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
    HttpRequest req;
    req.url = url("/slow");
    auto start = Clock::now();
    auto resp = client().Do(ctx, req);
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(resp.error().Is(ErrorKind::DeadlineExceeded)) << resp.error().Message();
    EXPECT_FALSE(resp.error().Is(ErrorKind::Cancelled));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    HttpRequest req;
    req.url = url("/echo");
    auto resp = client().Do(ctx, req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrorKind::Cancelled));
    EXPECT_EQ(hits("/echo"), 0) << "an ended context sends nothing";
  }
  // The client stays usable after aborted transfers.
  auto resp = get("/echo");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(HttpTest, BodyCapFailsOrTruncates) {
  HttpRequest req;
  req.url = url("/big");
  req.maxBodyBytes = 65536;
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("too large"), std::string::npos) << resp.error().Message();

  req.truncateBody = true;
  resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(resp->truncated);
  ASSERT_EQ(resp->body.size(), 65536u);
  auto full = get("/big");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->truncated);
  EXPECT_EQ(full->body.size(), 100000u);
  EXPECT_EQ(resp->body, full->body.substr(0, 65536));

  req.truncateBody = false;
  req.maxBodyBytes = 100000;  // exactly the size: fits
  resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body.size(), 100000u);
}

TEST_F(HttpTest, BodyCapStopsAnEndlessBody) {
  HttpRequest req;
  req.url = url("/endless");
  req.maxBodyBytes = 1 << 20;
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("too large"), std::string::npos) << resp.error().Message();
}

TEST_F(HttpTest, StreamsLinesAcrossChunks) {
  std::vector<std::string> lines;
  HttpRequest req;
  req.url = url("/lines");
  req.onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: b", "", "x", "", "yz", "last"}));
}

TEST_F(HttpTest, LineHandlerStopsAnEndlessStream) {
  std::vector<std::string> lines;
  HttpRequest req;
  req.url = url("/events");
  req.onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() < 3;
  };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 0", "data: 1", "data: 2"}));
}

TEST_F(HttpTest, StreamedErrorStatusCollectsTheBody) {
  bool called = false;
  HttpRequest req;
  req.url = url("/status/500");
  req.onLine = [&](std::string_view) { return called = true; };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "status 500");
  EXPECT_FALSE(called);
}

TEST_F(HttpTest, StreamedLineLongerThanCapFails) {
  HttpRequest req;
  req.url = url("/endless");  // one endless line
  req.maxBodyBytes = 256 * 1024;
  req.onLine = [](std::string_view) { return true; };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("too large"), std::string::npos) << resp.error().Message();
}

TEST_F(HttpTest, RedirectsFollowedUnderTheCheck) {
  std::vector<std::string> seen;
  HttpRequest req;
  req.url = url("/r/a?token=s3cret");
  req.maxRedirects = 10;
  req.redirectCheck = [&](const std::string& next) -> Status {
    seen.push_back(next);
    return Ok();
  };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "GET||");
  EXPECT_EQ(resp->effectiveUrl, url("/final"));
  EXPECT_EQ(seen, (std::vector<std::string>{url("/r/b?step=2"), url("/final")}));

  // Refused on the second hop: the last target is never requested.
  seen.clear();
  req.redirectCheck = [&](const std::string& next) -> Status {
    seen.push_back(next);
    if (next.ends_with("/final")) return Fail("requests to private IP 127.0.0.1 are blocked", ErrorKind::PermissionDenied);
    return Ok();
  };
  resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::PermissionDenied));
  EXPECT_EQ(resp.error().Message(),
            "GET " + url("/final") + ": requests to private IP 127.0.0.1 are blocked");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(hits("/final"), 1);

  // Without maxRedirects the redirect itself is the answer.
  req.maxRedirects = 0;
  resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("location"), "b?step=2");
  EXPECT_EQ(resp->body, "moved");
}

TEST_F(HttpTest, RedirectLimitAndScheme) {
  HttpRequest req;
  req.url = url("/loop");
  req.maxRedirects = 3;
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "GET " + url("/loop") + ": stopped after 3 redirects");
  EXPECT_EQ(hits("/loop"), 4);

  req.url = url("/to-file");
  resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("unsupported"), std::string::npos) << resp.error().Message();
}

TEST_F(HttpTest, RedirectMethodRules) {
  struct Case {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"/see-other", "GET||"},
                                         {"/found", "GET||"},
                                         {"/temporary", "POST|payload|"}}) {
    HttpRequest req;
    req.method = "POST";
    req.url = url(c.path);
    req.body = "payload";
    req.maxRedirects = 5;
    auto resp = client().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, c.want) << c.path;
  }
}

TEST_F(HttpTest, CredentialsStayWithTheirHost) {
  struct Case {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"/to-same", "GET||Bearer tok"},
                                         {"/to-localhost", "GET||"}}) {
    HttpRequest req;
    req.url = url(c.path);
    req.headers = {{"Authorization", "Bearer tok"}};
    req.maxRedirects = 1;
    auto resp = client().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, c.want) << c.path;
  }
}

TEST_F(HttpTest, ConnectCheckSeesTheAddressAndRefuses) {
  std::vector<std::string> seen;
  HttpRequest req;
  req.url = url("/echo");
  req.connectCheck = [&](const std::string& ip) -> Status {
    seen.push_back(ip);
    return Fail("requests to private IP " + ip + " are blocked", ErrorKind::PermissionDenied);
  };
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::PermissionDenied)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(),
            "GET " + url("/echo") + ": requests to private IP 127.0.0.1 are blocked");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "127.0.0.1");
  EXPECT_EQ(hits("/echo"), 0);

  // An allowing check lets the request through.
  seen.clear();
  req.connectCheck = [&](const std::string& ip) -> Status {
    seen.push_back(ip);
    return Ok();
  };
  resp = client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(hits("/echo"), 1);
}

TEST_F(HttpTest, ConnectCheckAppliesToKeptAliveConnections) {
  // The server answers with the client port it sees, which tells a reused connection.
  auto first = get("/peer");
  ASSERT_TRUE(first) << first.error().Message();

  std::vector<std::string> seen;
  HttpRequest req;
  req.url = url("/peer");
  req.connectCheck = [&](const std::string& ip) -> Status {
    seen.push_back(ip);
    return Ok();
  };
  auto second = client().Do(Context::Background(), req);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->body, first->body) << "connection was not reused";
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});

  req.connectCheck = [](const std::string& ip) -> Status {
    return Fail("blocked " + ip, ErrorKind::PermissionDenied);
  };
  auto third = client().Do(Context::Background(), req);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrorKind::PermissionDenied)) << third.error().Message();
  EXPECT_EQ(hits("/peer"), 2);
}

// Clients that share connections take up an idle one another of them opened, also after
// that one is gone; a client of its own neither takes nor leaves one for others.
TEST_F(HttpTest, SharedConnectionsOutliveTheirClientOwnOnesDoNot) {
  HttpRequest req;
  req.url = url("/peer");
  auto peerOf = [&](HttpClient& c) {
    auto r = c.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->body : std::string();
  };
  std::string sharedPeer;
  {
    HttpClient first(HttpClient::Connections::Shared);
    sharedPeer = peerOf(first);
  }
  HttpClient second(HttpClient::Connections::Shared);
  EXPECT_EQ(peerOf(second), sharedPeer) << "the shared connection was not reused";

  std::string ownPeer;
  {
    HttpClient own;
    ownPeer = peerOf(own);
    EXPECT_NE(ownPeer, sharedPeer);
    EXPECT_EQ(peerOf(own), ownPeer);
  }
  HttpClient other;
  std::string otherPeer = peerOf(other);
  EXPECT_NE(otherPeer, ownPeer);
  EXPECT_NE(otherPeer, sharedPeer);
}

TEST_F(HttpTest, ErrorsCarryNoSecrets) {
  int port = deadPort();
  HttpRequest req;
  req.url = "http://user:hunter22@127.0.0.1:" + std::to_string(port) +
            "/path?access_token=syt_supersecret#frag";
  req.headers = {{"Authorization", "Bearer syt_headersecret"}};
  auto resp = client().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  const auto& msg = resp.error().Message();
  EXPECT_TRUE(resp.error().Is(ErrorKind::Unavailable)) << msg;
  EXPECT_TRUE(msg.starts_with("GET http://REDACTED@127.0.0.1:" + std::to_string(port) +
                              "/path?REDACTED: "))
      << msg;
  for (const char* secret : {"hunter22", "supersecret", "headersecret", "frag"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST_F(HttpTest, MalformedRequestsAreErrors) {
  struct Case {
    HttpRequest req;
    ErrorKind kind;
  };
  auto make = [&](std::string method, std::string u, HttpHeaders headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(u);
    r.headers = std::move(headers);
    return r;
  };
  std::vector<Case> cases = {
      {make("GET", url("/echo"), {{"X-Test", "a\r\nInjected: 1"}}), ErrorKind::InvalidArgument},
      {make("GET", url("/echo"), {{"Bad Name", "v"}}), ErrorKind::InvalidArgument},
      {make("GE T", url("/echo"), {}), ErrorKind::InvalidArgument},
      {make("GET", "not a url", {}), ErrorKind::InvalidArgument},
      {make("GET", "file:///etc/passwd", {}), ErrorKind::InvalidArgument},
      {make("GET", "", {}), ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto resp = client().Do(Context::Background(), c.req);
    ASSERT_FALSE(resp) << c.req.method << " " << c.req.url;
    EXPECT_TRUE(resp.error().Is(c.kind)) << resp.error().Message();
  }
  EXPECT_EQ(hits("/echo"), 0);
}

TEST_F(HttpTest, EnvironmentProxyOnlyWhenAsked) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort());
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("no_proxy", "", 1);
  HttpRequest req;
  req.url = url("/echo");
  auto direct = client().Do(Context::Background(), req);
  req.proxyFromEnvironment = true;
  auto proxied = client().Do(Context::Background(), req);
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->status, 200);
  EXPECT_FALSE(proxied) << "the dead proxy was used";
}

TEST_F(HttpTest, ConcurrentRequestsFromSeveralThreads) {
  // The test server has 8 workers and a kept-alive connection holds one.
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        HttpRequest req;
        req.url = url("/echo?q=" + q);
        auto resp = client().Do(Context::Background(), req);
        if (resp && resp->body == "GET|||" + q + "|") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(hits("/echo"), kThreads * kEach);
}

// A keep-alive HTTP/1.1 server on a raw socket that answers every request but the second
// one: that one is read in full, counted, and its connection closed without an answer,
// as a server does that drops a kept-alive connection at the wrong moment.
class ClosingServer {
 public:
  ClosingServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Destroy the clients first: their kept-alive connections end the connection threads.
  ~ClosingServer() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Requests() const { return requests_.load(); }

 private:
  // One whole request (headers and Content-Length body); false when the peer closed.
  static bool readRequest(int fd, std::string& buf) {
    char chunk[4096];
    while (true) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
        if (buf.size() >= end + 4 + length) {
          buf.erase(0, end + 4 + length);
          return true;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  void serve() {
    while (true) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { converse(fd); });
    }
  }

  void converse(int fd) {
    std::string buf;
    while (readRequest(fd, buf)) {
      if (++requests_ == 2) break;  // close without answering
      static const std::string ok =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
      if (::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by thread_ only until it is joined
};

TEST(HttpKeepAlive, NonIdempotentRequestsAreNeverSentTwice) {
  struct Case {
    const char* method;
    std::string body;
    bool resent;  // curl's own retry on a new connection is kept for idempotent methods
  };
  const Case cases[] = {
      {"POST", R"({"model":"m"})", false},
      {"POST", "", false},
      {"PATCH", "x", false},
      {"PUT", "x", true},
      {"GET", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body);
    ClosingServer server;
    HttpClient client;
    HttpRequest req;
    req.method = c.method;
    req.url = server.URL();
    req.body = c.body;
    auto first = client.Do(Context::Background(), req);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->body, "ok");
    // The second goes out on the kept-alive connection, which the server then drops.
    auto second = client.Do(Context::Background(), req);
    if (c.resent) {
      ASSERT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(server.Requests(), 3);
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().Is(ErrorKind::Unavailable)) << second.error().Message();
      EXPECT_EQ(server.Requests(), 2);
    }
  }
}

TEST(HttpUrl, RedactURL) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://example.org/a/b", "https://example.org/a/b"},
           {"https://example.org/a?access_token=x&b=2", "https://example.org/a?REDACTED"},
           {"https://user:pw@example.org:8448/p", "https://REDACTED@example.org:8448/p"},
           {"https://user:pw@example.org?k=v#f", "https://REDACTED@example.org?REDACTED"},
           {"https://example.org/p#token=abc", "https://example.org/p"},
           {"example.org/p?x=1", "example.org/p?REDACTED"},
           {"", ""},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(HttpUrl, URLEncode) {
  EXPECT_EQ(URLEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(URLEncode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(URLEncode("!room:example.org"), "%21room%3Aexample.org");
  EXPECT_EQ(URLEncode("ñ"), "%C3%B1");
  EXPECT_EQ(URLEncode(""), "");
}

}  // namespace
}  // namespace core
