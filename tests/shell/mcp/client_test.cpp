// The MCP client against real servers: @modelcontextprotocol/server-everything over stdio,
// legacy SSE and Streamable HTTP, server-filesystem, and a small server that misbehaves on
// purpose. Every test checks that no child process or thread is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "shell/mcp/client.h"
#include "shell/mcp/http_transports.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/shell/llm/llm_test_util.h"
#include "tests/shell/mcp/mcp_test_util.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell::mcp::Client;

std::string textOf(const shell::mcp::CallResult& r) {
  std::string out;
  for (const auto& c : r.Content) out += c.Text;
  return out;
}

bool hasTool(const Client& c, const std::string& name) {
  for (const auto& t : c.Tools())
    if (t.Name == name) return true;
  return false;
}

class MCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp_test::PeersInstalled()) GTEST_SKIP() << "run tests/peers/install.sh first";
    mcp_test::WarmUp();
    children = mcp_test::ChildCount();
    threads = mcp_test::ThreadCount();
  }
  // Nothing of a closed client may survive it.
  void expectNothingLeft() {
    EXPECT_TRUE(testutil::WaitUntil([&] { return mcp_test::ChildCount() == children; }, 10s))
        << mcp_test::ChildCount() << " children, had " << children;
    EXPECT_TRUE(testutil::WaitUntil([&] { return mcp_test::ThreadCount() == threads; }, 10s))
        << mcp_test::ThreadCount() << " threads, had " << threads;
  }

  llm_test::LogCapture logs;
  int children = 0, threads = 0;
};

TEST_F(MCPClientTest, StdioEverythingServer) {
  llm_test::ScopedEnv other("S3CR3T", "must-not-replace");
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "everything", "node",
                                      {mcp_test::EverythingServer(), "stdio"},
                                      {{"MCP_TEST_PASSED", "p$S3CR3T-value"}}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Name(), "everything");
  EXPECT_EQ((*c)->TransportKind(), "stdio");
  EXPECT_TRUE(hasTool(**c, "echo"));
  EXPECT_TRUE(hasTool(**c, "get-sum"));

  struct Case {
    std::string tool, args, want;
    bool isError;
  } cases[] = {
      {"echo", R"({"message":"hi"})", "Echo: hi", false},
      {"get-sum", R"({"a":2,"b":3})", "5", false},
      {"no-such-tool", "{}", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    auto r = (*c)->CallTool(core::Context::Background(), k.tool, k.args, 30s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->IsError, k.isError) << textOf(*r);
    if (!k.want.empty()) EXPECT_NE(textOf(*r).find(k.want), std::string::npos) << textOf(*r);
  }
  // The child gets the value as given (the configuration loader has expanded the file
  // already; a '$' left in a value is the value's own); the log shows no value of it.
  auto env = (*c)->CallTool(core::Context::Background(), "get-env", "{}", 30s);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_NE(textOf(*env).find("p$S3CR3T-value"), std::string::npos);
  // A non-text item is kept with its kind.
  auto img = (*c)->CallTool(core::Context::Background(), "get-tiny-image", "{}", 30s);
  ASSERT_TRUE(img) << img.error().Message();
  bool sawImage = false;
  for (const auto& item : img->Content) sawImage |= item.Type == "image";
  EXPECT_TRUE(sawImage);

  EXPECT_TRUE((*c)->Close());
  auto after = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"x"})", 5s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message().rfind("tool call failed: ", 0), 0u);
  c->reset();
  EXPECT_EQ(logs.sink->Text().find("S3CR3T-value"), std::string::npos);
  auto created = logs.WithMsg("creating stdio MCP client");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(llm_test::LogCapture::FieldKeys(created[0]),
            (std::vector<std::string>{"name", "command", "args_count", "env"}));
  EXPECT_EQ(created[0]["args_count"], 2);
  EXPECT_EQ(created[0]["env"], json::array({"MCP_TEST_PASSED"}));
  EXPECT_EQ(logs.WithMsg("discovered MCP tools").size(), 1u);
  EXPECT_EQ(logs.WithMsg("closing MCP client").size(), 1u);
  expectNothingLeft();
}

TEST_F(MCPClientTest, ServerThatIgnoresClosedInputIsTerminated) {
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "everything", "node",
                                      {mcp_test::EverythingServer(), "stdio"}, {}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(core::Context::Background(), "toggle-simulated-logging", "{}", 30s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*c)->Close());
  c->reset();
  expectNothingLeft();
}

TEST_F(MCPClientTest, FilesystemServerRefusesPathsOutsideItsDirectory) {
  testutil::TempDir dir("mcp-fs");
  dir.Write("hola.txt", "contenido");
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "fs", "node",
                                      {mcp_test::FilesystemServer(), dir.Path()}, {}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  auto ok = (*c)->CallTool(core::Context::Background(), "read_text_file",
                           json{{"path", dir.Join("hola.txt")}}.dump(), 30s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->IsError);
  EXPECT_EQ(textOf(*ok), "contenido");
  auto refused = (*c)->CallTool(core::Context::Background(), "read_text_file",
                                R"({"path":"/etc/passwd"})", 30s);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->IsError);
  c->reset();
  expectNothingLeft();
}

// Starts server-everything in an HTTP mode on a free port and connects with connect().
template <class Connect>
std::shared_ptr<Client> startHTTPServer(const std::string& mode, std::unique_ptr<core::Subprocess>& proc,
                                        int& port, Connect connect) {
  port = testsupport::FreePort();
  core::SubprocessOptions o;
  o.argv = {"node", mcp_test::EverythingServer(), mode};
  o.env_overrides = {"PORT=" + std::to_string(port)};
  o.stdout_mode = core::OutputMode::Discard;
  o.stderr_mode = core::OutputMode::Discard;
  o.group = core::ProcessGroup::NewGroup;
  auto p = core::Subprocess::Start(std::move(o));
  if (!p) return nullptr;
  proc = std::move(*p);
  std::shared_ptr<Client> client;
  testutil::WaitUntil(
      [&] {
        auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
        auto c = connect(ctx, port);
        cancel();
        if (c) client = *c;
        return client != nullptr;
      },
      30s);
  return client;
}

TEST_F(MCPClientTest, LegacySSEAndStreamableHTTP) {
  struct Case {
    std::string mode, kind;
  } cases[] = {{"sse", "sse"}, {"streamableHttp", "http"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    std::unique_ptr<core::Subprocess> server;
    int port = 0;
    auto c = startHTTPServer(k.mode, server, port, [&](const core::Context& ctx, int p) {
      return k.kind == "sse"
                 ? shell::mcp::NewSSEClient(ctx, "remote",
                                            "http://127.0.0.1:" + std::to_string(p) + "/sse",
                                            {{"Authorization", "Bearer ${MCP_TEST_TOKEN}"}},
                                            logs.logger)
                 : shell::mcp::NewHTTPClient(ctx, "remote",
                                             "http://127.0.0.1:" + std::to_string(p) + "/mcp",
                                             {{"Authorization", "Bearer ${MCP_TEST_TOKEN}"}},
                                             logs.logger);
    });
    ASSERT_NE(c, nullptr) << logs.sink->Text();
    EXPECT_EQ(c->TransportKind(), k.kind);
    EXPECT_TRUE(hasTool(*c, "echo"));
    // Several calls at once share the one connection.
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        auto r = c->CallTool(core::Context::Background(), "echo",
                             json{{"message", "m" + std::to_string(i)}}.dump(), 30s);
        if (r && textOf(*r) == "Echo: m" + std::to_string(i)) ++good;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(good.load(), 4);
    auto bad = c->CallTool(core::Context::Background(), "no-such-tool", "{}", 30s);
    ASSERT_TRUE(bad) << bad.error().Message();
    EXPECT_TRUE(bad->IsError);
    EXPECT_TRUE(c->Close());
    c.reset();
    server->Kill(SIGKILL);
    (void)server->Wait(core::Context::Background());
    server.reset();
  }
  expectNothingLeft();
}

TEST_F(MCPClientTest, MisbehavingServers) {
  struct Case {
    std::string mode;
    core::Duration timeout;
    std::string wantErr;  // "" = the call succeeds with Echo: hi
    bool serverGone = false;  // the server has ended: reaped at once, not at Close
  } cases[] = {
      {"noisy", 30s, ""},
      {"die-on-call", 30s, "tool call failed: mcp stdio: server closed its output", true},
      {"silent-call", 500ms, "tool call failed: context deadline exceeded"},
      {"long-line", 30s, "tool call failed: mcp stdio: read: ", true},
      // Every call writes a standard-error line over the limit: the pipe is still drained,
      // so the server never blocks on it.
      {"long-stderr", 10s, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    auto c = shell::mcp::NewStdioClient(core::Context::Background(), "bad", "node",
                                        {MISBEHAVING_SERVER, k.mode}, {}, logs.logger);
    ASSERT_TRUE(c) << c.error().Message();
    for (int round = 0; round < 3; ++round) {
      auto r = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"hi"})", k.timeout);
      if (k.wantErr.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(textOf(*r), "Echo: hi");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message().rfind(k.wantErr, 0), 0u) << r.error().Message();
      }
    }
    if (k.serverGone) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return mcp_test::ChildCount() == children; }, 10s))
          << mcp_test::ChildCount() << " children before Close, had " << children;
    }
    c->reset();
  }
  // The short line after each long one still reached the log.
  int after = 0;
  for (const auto& r : logs.WithMsg("mcp server stderr")) after += r["line"] == "after the long line";
  EXPECT_EQ(after, 3);
  expectNothingLeft();
}

// A server that sends a flood of requests gets an answer (or a refusal) to each, from a
// bounded number of threads.
TEST_F(MCPClientTest, ServerRequestFloodIsAnsweredFromABoundedQueue) {
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "flood", "node",
                                      {MISBEHAVING_SERVER, "ping-flood"}, {}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  const int before = mcp_test::ThreadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{before};
  std::thread watch([&] {
    while (!done) {
      int n = mcp_test::ThreadCount();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"hi"})", 60s);
  done = true;
  watch.join();
  ASSERT_TRUE(r) << r.error().Message();
  int ok = -1, refused = -1;
  ASSERT_EQ(std::sscanf(textOf(*r).c_str(), "ok %d refused %d", &ok, &refused), 2) << textOf(*r);
  EXPECT_EQ(ok + refused, 2000);
  EXPECT_GT(ok, 0);
  // The watcher itself is one of them.
  EXPECT_LE(peak.load(), before + 2) << "threads went from " << before << " to " << peak.load();
  // Still usable afterwards.
  auto again = (*c)->CallTool(core::Context::Background(), "env", R"({"name":"PATH"})", 30s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(textOf(*again).empty());
  c->reset();
  expectNothingLeft();
}

// The legacy transport posts to the endpoint the server announces, with the configured
// headers: only an endpoint of the stream's own origin is taken.
TEST(MCPEndpointOrigin, OnlyTheStreamsOwnOrigin) {
  const std::string stream = "http://127.0.0.1:8080/sse?key=k";
  struct Case {
    std::string endpoint;  // as announced
    bool ok;
  } cases[] = {
      {"/message?sessionId=1", true},
      {"message", true},
      {"http://127.0.0.1:8080/message", true},
      {"HTTP://127.0.0.1:8080/other", true},
      {"http://127.0.0.1:8081/message", false},
      {"http://localhost:8080/message", false},
      {"https://127.0.0.1:8080/message", false},
      {"http://127.0.0.1:8080@evil.example:8080/message", false},
      {"//evil.example:8080/message", true},  // a path on our own origin, not another host
      {"ftp://127.0.0.1:8080/message", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.endpoint);
    auto st = shell::mcp::CheckEndpointOrigin(stream, shell::mcp::ResolveEndpoint(stream, k.endpoint));
    EXPECT_EQ(st.has_value(), k.ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message().rfind("mcp sse: refused the endpoint ", 0), 0u);
      EXPECT_NE(st.error().Message().find("origin http://127.0.0.1:8080"), std::string::npos)
          << st.error().Message();
    }
  }
  EXPECT_TRUE(shell::mcp::CheckEndpointOrigin("http://h/sse", "http://H:80/message"));
}

TEST_F(MCPClientTest, SSEEndpointOfAnotherOriginIsRefused) {
  auto server = mcp_test::StartNodeServer({MISBEHAVING_HTTP_SERVER, "sse", "foreign"});
  ASSERT_TRUE(server) << server.error().Message();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  auto c = shell::mcp::NewSSEClient(ctx, "bad", server->base + "/sse",
                                    {{"Authorization", "Bearer leak-me"}}, logs.logger);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("failed to create SSE client: mcp sse: refused the endpoint ", 0), 0u)
      << c.error().Message();
  // Nothing reached the other listener.
  auto [rctx, rcancel] = core::WithTimeout(core::Context::Background(), 500ms);
  auto leaked = server->proc->ReadLine(rctx, core::Subprocess::Stream::Stdout);
  rcancel();
  EXPECT_FALSE(leaked && *leaked) << **leaked;
  server->Stop();
  expectNothingLeft();
}

// The same misbehaviours over HTTP: the legacy SSE transport (answers on the event stream)
// and Streamable HTTP (answers in the POST's response). A call fails with its error text,
// within its time limit, and the client keeps nothing behind.
TEST_F(MCPClientTest, MisbehavingHTTPServers) {
  struct Case {
    std::string transport, mode;
    core::Duration timeout;
    std::string wantErr;  // "" = the call succeeds with Echo: hi; else the error's beginning
    std::string alsoHas = "";
  } cases[] = {
      {"sse", "noisy", 30s, ""},
      {"http", "noisy", 30s, ""},
      // Garbage on the event stream is skipped; the answer never comes.
      {"sse", "garbage", 500ms, "tool call failed: context deadline exceeded"},
      // A response without the answer cannot be followed by one: no need to wait.
      {"http", "garbage", 30s, "tool call failed: mcp http: the response carried no answer"},
      {"sse", "silent", 500ms, "tool call failed: context deadline exceeded"},
      {"http", "silent", 500ms, "tool call failed: mcp http: post: "},
      {"sse", "long", 30s, "tool call failed: mcp sse: event stream: "},
      {"http", "long", 30s, "tool call failed: mcp http: post: ", "response body too large"},
      {"sse", "die", 30s, "tool call failed: mcp sse: event stream"},
      {"http", "die", 30s, "tool call failed: mcp http: post: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.transport + " " + k.mode);
    auto server = mcp_test::StartNodeServer({MISBEHAVING_HTTP_SERVER, k.transport, k.mode});
    ASSERT_TRUE(server) << server.error().Message();
    const std::string base = server->base;
    auto c = k.transport == "sse"
                 ? shell::mcp::NewSSEClient(core::Context::Background(), "bad", base + "/sse", {}, logs.logger)
                 : shell::mcp::NewHTTPClient(core::Context::Background(), "bad", base + "/mcp", {}, logs.logger);
    ASSERT_TRUE(c) << c.error().Message();
    for (int round = 0; round < 2; ++round) {
      auto r = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"hi"})", k.timeout);
      if (k.wantErr.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(textOf(*r), "Echo: hi");
      } else {
        ASSERT_FALSE(r);
        if (round == 0) {
          EXPECT_EQ(r.error().Message().rfind(k.wantErr, 0), 0u) << r.error().Message();
          EXPECT_NE(r.error().Message().find(k.alsoHas), std::string::npos) << r.error().Message();
        } else {
          EXPECT_EQ(r.error().Message().rfind("tool call failed: ", 0), 0u) << r.error().Message();
        }
      }
    }
    EXPECT_TRUE((*c)->Close());
    c->reset();
  }
  expectNothingLeft();
}

TEST_F(MCPClientTest, StartFailures) {
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
    auto c = shell::mcp::NewStdioClient(ctx, "mute", "node", {MISBEHAVING_SERVER, "no-init"}, {},
                                        logs.logger);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "failed to initialize MCP client: context deadline exceeded");
  }
  {
    auto c = shell::mcp::NewStdioClient(core::Context::Background(), "missing",
                                        "/nonexistent/mcp-server", {}, {}, logs.logger);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("failed to create stdio client: ", 0), 0u)
        << c.error().Message();
  }
  {
    // Nobody listens on the port.
    auto c = shell::mcp::NewSSEClient(core::Context::Background(), "gone",
                                      "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/sse",
                                      {}, logs.logger);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("failed to create SSE client: ", 0), 0u)
        << c.error().Message();
  }
  expectNothingLeft();
}

TEST_F(MCPClientTest, ToolListIsReadAcrossPages) {
  auto c = shell::mcp::NewStdioClient(core::Context::Background(), "paged", "node",
                                      {MISBEHAVING_SERVER, "paged"}, {}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> names;
  for (const auto& t : (*c)->Tools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  c->reset();
  expectNothingLeft();
}

// Streamable HTTP beyond one request and its response, against a server that uses the rest of
// the transport: a response stream resumed with GET and Last-Event-ID after the server's retry
// delay, the server's own GET stream and its requests, the server's requests on a call's
// stream, elicitation as configured, and a session the server forgets.
TEST_F(MCPClientTest, StreamableHTTPResumesStreamsRenewsSessionsAndAnswersTheServer) {
  const json defaults = {{"action", "accept"}, {"content", {{"name", "Ana"}, {"age", 7}}}};
  const json formCaps = {{"elicitation", {{"form", json::object()}}}};
  struct Case {
    std::string mode;
    std::string elicitation;         // the client's option; "" = its default
    std::vector<std::string> wants;  // per call: the text (a JSON text is compared as JSON), or "!" + the error's beginning
  } cases[] = {
      {"resume", "", {"resumed after 1, waited, version 2025-06-18"}},
      {"refuse", "", {"!tool call failed: mcp http: the response stream closed before its answer and resuming it failed: status 405"}},
      {"expire", "", {"initialize #1", "initialize #2", "initialize #3"}},
      {"standalone", "", {json{{"100", json::object()}, {"101", defaults}, {"102", {{"error", -32601}}}}.dump()}},
      {"elicit", "", {json{{"capabilities", formCaps}, {"answer", defaults}}.dump()}},
      {"elicit", "decline", {json{{"capabilities", formCaps}, {"answer", {{"action", "decline"}}}}.dump()}},
      {"elicit", "off", {json{{"capabilities", json::object()}, {"answer", {{"error", -32601}}}}.dump()}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode + " " + k.elicitation);
    auto server = mcp_test::StartNodeServer({STREAMABLE_HTTP_SERVER, k.mode});
    ASSERT_TRUE(server) << server.error().Message();
    shell::mcp::ClientOptions options;
    if (!k.elicitation.empty()) options.elicitation = k.elicitation;
    auto c = shell::mcp::NewHTTPClient(core::Context::Background(), "streamable",
                                       server->base + "/mcp", {}, logs.logger, options);
    ASSERT_TRUE(c) << c.error().Message();
    for (const auto& want : k.wants) {
      auto r = (*c)->CallTool(core::Context::Background(), "echo", "{}", 10s);
      if (want.starts_with("!")) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message().rfind(want.substr(1), 0), 0u) << r.error().Message();
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      const json wantJSON = json::parse(want, nullptr, false);
      if (wantJSON.is_object()) {
        EXPECT_EQ(json::parse(textOf(*r), nullptr, false), wantJSON) << textOf(*r);
      } else {
        EXPECT_EQ(textOf(*r), want);
      }
    }
    if (k.mode == "expire") {
      EXPECT_EQ(logs.WithMsg("MCP session expired, initializing again").size(), 2u);
    }
    EXPECT_TRUE((*c)->Close());
    c->reset();
  }
  expectNothingLeft();
}

// In "ask" mode the server's question during a call goes to the person the calling thread
// names (recorded when the call starts), within the shorter of the question's and the call's
// time; with nobody to ask, or no answer, the form's defaults answer.
TEST_F(MCPClientTest, AQuestionDuringACallGoesToTheCallsPerson) {
  const json defaults = {{"action", "accept"}, {"content", {{"name", "Ana"}, {"age", 7}}}};
  const json person = {{"action", "accept"}, {"content", {{"name", "Luis"}}}};
  struct Case {
    const char* name;
    const char* sender;  // the thread's asker ("" for none)
    bool answers;        // the person answers
    json want;
    int asked;  // calls of ask
  } cases[] = {
      {"the person answers", "@alice:x", true, person, 1},
      {"the person does not answer", "@alice:x", false, defaults, 1},
      {"nobody to ask", "", true, defaults, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto server = mcp_test::StartNodeServer({STREAMABLE_HTTP_SERVER, "elicit"});
    ASSERT_TRUE(server) << server.error().Message();
    shell::mcp::ClientOptions options;
    options.elicitationTimeout = std::chrono::minutes(10);
    int asked = 0;
    shell::mcp::Asker seen;
    core::Duration limit{};
    options.ask = [&](const core::Context&, const shell::mcp::Asker& who, const std::string& params,
                      core::Duration l) -> core::Result<std::string> {
      ++asked;
      seen = who;
      limit = l;
      EXPECT_EQ(json::parse(params).value("message", ""), "¿Nombre?");
      if (!k.answers) return core::Fail("no reply", core::ErrorKind::DeadlineExceeded);
      return person.dump();
    };
    auto c = shell::mcp::NewHTTPClient(core::Context::Background(), "asking", server->base + "/mcp", {},
                                       logs.logger, options);
    ASSERT_TRUE(c) << c.error().Message();
    std::optional<shell::mcp::AskerScope> scope;
    if (*k.sender) scope.emplace(shell::mcp::Asker{"!room", "$thread", "$event", k.sender});
    auto r = (*c)->CallTool(core::Context::Background(), "echo", "{}", 30s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(json::parse(textOf(*r), nullptr, false).value("answer", json()), k.want) << textOf(*r);
    EXPECT_EQ(asked, k.asked);
    if (asked) {
      EXPECT_EQ(seen.room, "!room");
      EXPECT_EQ(seen.thread, "$thread");
      EXPECT_EQ(seen.event, "$event");
      EXPECT_EQ(seen.sender, k.sender);
      // The call's 30 s bound the question, not the 10 minutes.
      EXPECT_LE(limit, 30s);
      EXPECT_GT(limit, 0s);
    }
    EXPECT_TRUE((*c)->Close());
    c->reset();
  }
  expectNothingLeft();
}

// Closing a Streamable HTTP client ends a call still reading its response: the call fails as
// cancelled instead of running into its own time limit.
TEST_F(MCPClientTest, ClosingEndsACallWaitingForItsResponse) {
  auto server = mcp_test::StartNodeServer({MISBEHAVING_HTTP_SERVER, "http", "silent"});
  ASSERT_TRUE(server) << server.error().Message();
  auto c = shell::mcp::NewHTTPClient(core::Context::Background(), "silent", server->base + "/mcp", {}, logs.logger);
  ASSERT_TRUE(c) << c.error().Message();
  std::optional<core::Result<shell::mcp::CallResult>> got;
  std::thread call([&] { got = (*c)->CallTool(core::Context::Background(), "echo", R"({"message":"hi"})", 20s); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return !logs.WithMsg("mcp http: no stream of the server's own").empty() ||
                                                !logs.WithMsg("mcp http: the server offers no stream of its own (status 405)").empty(); },
                                  10s));
  std::this_thread::sleep_for(200ms);  // the call is on its way
  EXPECT_TRUE((*c)->Close());
  call.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(core::ErrorKind::Cancelled)) << got->error().Message();
  c->reset();
  server->Stop();
  expectNothingLeft();
}

}  // namespace
