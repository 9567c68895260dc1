// The test homeserver's control side: fault injection, restarts, the HTTP control API,
// seeds and the standalone program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/homeserver_seed.h"
#include "tests/support/homeserver_test_util.h"

namespace testsupport::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using FaultTest = HomeserverFixture;

// Two faults are queued together and used up separately: the sync one by two requests, the whoami
// one by a single request. After that both endpoints must answer normally again.
TEST_F(FaultTest, NextRequestsFailThenRecover) {
  const std::string whoami = V3("/account/whoami");
  // No error code is given here; the loop below expects the server to supply M_UNKNOWN for a plain
  // 500.
  hs.InjectFault({.path = "/_matrix/client/v3/sync", .count = 2, .status = 500});
  hs.InjectFault({.method = "GET",
                  .path = "/_matrix/client/v3/account/*",
                  .count = 1,
                  .status = 429,
                  .retry_after_ms = 1500});

  // The number of rounds matches the fault's count of 2, so the sync after the loop is the third
  // one and must pass.
  for (int i = 0; i < 2; ++i) {
    auto s = Sync(alice.access_token);
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body["errcode"], "M_UNKNOWN");
  }
  EXPECT_EQ(Sync(alice.access_token).status, 200);

  auto limited = http->Get(whoami, alice.access_token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["errcode"], "M_LIMIT_EXCEEDED");
  EXPECT_EQ(limited.body["retry_after_ms"], 1500);
  // The header carries whole seconds, so 1500 ms is rounded up to 2; rounding down to 1 would
  // invite a retry 500 ms too early. The body keeps the exact milliseconds.
  EXPECT_EQ(limited.header("Retry-After"), "2");
  EXPECT_EQ(http->Get(whoami, alice.access_token).status, 200);
}

TEST_F(FaultTest, RawBodiesMethodsDelaysAndClearing) {
  // A cut-off sync body with a 200 status.
  hs.InjectFault({.path = "/_matrix/client/v3/sync", .status = 200, .body = R"({"next_batch": "s1", "ro)"});
  // The injected text ends inside a string, so it cannot be parsed and the helper's body is a
  // discarded JSON value. The fault sets no count, and the next sync passes, so a fault without
  // one applies once.
  auto cut = Sync(alice.access_token);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.body.is_discarded());
  EXPECT_EQ(Sync(alice.access_token).status, 200);

  // Only PUT sends fail; a GET on the same glob passes.
  auto room = hs.CreateRoom("alice");
  ASSERT_TRUE(room);
  // A count of -1 never runs out: all three sends below fail, and only ClearFaults ends it.
  hs.InjectFault({.method = "PUT", .path = "/_matrix/client/v3/rooms/*/send/*", .count = -1,
                  .status = 503, .error = "down"});
  for (int i = 0; i < 3; ++i) {
    // Each send has its own transaction id (t0, t1, t2), so none of them is a repeat of an earlier
    // one.
    auto r = http->Put(V3("/rooms/" + Enc(*room) + "/send/m.room.message/t" + std::to_string(i)),
                       alice.access_token, {{"body", "x"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["error"], "down");
  }
  hs.ClearFaults();
  EXPECT_EQ(http->Put(V3("/rooms/" + Enc(*room) + "/send/m.room.message/ok"), alice.access_token,
                      {{"body", "x"}})
                .status,
            200);

  // A delay-only fault answers normally, late.
  hs.InjectFault({.path = "/_matrix/client/v3/account/whoami", .status = 0, .delay = milliseconds(300)});
  // The clock starts before the request, so the whole injected delay is inside the measured time.
  // Only a lower bound is checked, which keeps a slow machine from failing the test.
  auto start = steady_clock::now();
  auto slow = http->Get(V3("/account/whoami"), alice.access_token);
  EXPECT_EQ(slow.status, 200);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));

  // Faulted requests are in the request log like any other.
  auto logged = hs.Requests("/_matrix/client/v3/sync");
  // Entries come in request order: index 0 is the cut-off sync, index 1 the one that passed after
  // it. The size check protects both accesses.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0].status, 200);
  EXPECT_EQ(logged[0].user_id, "");  // the fault answered before authentication
  EXPECT_EQ(logged[1].user_id, alice.user_id);
}

// Stop ends only the listener. Users, tokens, rooms and events must outlive it, and control calls
// must keep working while nothing listens.
TEST_F(FaultTest, StopStartKeepsStateAndPort) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  auto first = hs.SendText(*room, "alice", "before");
  ASSERT_TRUE(first);
  // Bob's token is taken after "before" was sent, so a later sync from it must contain only what
  // was sent while the server was down.
  std::string since = Sync(bob.access_token).body["next_batch"];
  // The port is read before stopping, because the fixture's client keeps using the old address
  // after the restart.
  int port = hs.Port();

  hs.Stop();
  EXPECT_FALSE(hs.Running());
  EXPECT_EQ(http->Get(V3("/account/whoami"), bob.access_token).status, 0);  // nobody listens
  // Control sends act on the state directly and need no HTTP listener, so this succeeds while the
  // request above could not even connect.
  auto while_down = hs.SendText(*room, "alice", "while down");
  ASSERT_TRUE(while_down);

  auto again = hs.Start();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, port);
  auto who = http->Get(V3("/account/whoami"), bob.access_token);
  EXPECT_EQ(who.status, 200) << who.raw;
  // The sync token was issued before the stop and must still be understood. The result holds just
  // the one missed message; seeing "before" again would mean the position was lost.
  auto s = Sync(bob.access_token, since, 1000);
  EXPECT_EQ(TimelineIDs(s.body, *room), std::vector<std::string>{*while_down});
  EXPECT_EQ(hs.Timeline(*room).back().event_id, *while_down);
}

// Clients' compression wishes are visible afterwards, so their tests can check them.
TEST_F(FaultTest, RequestLogKeepsAcceptEncoding) {
  // A bare httplib client is used so that the test decides itself which Accept-Encoding header
  // goes out.
  httplib::Client cli(hs.BaseURL());
  for (const char* encoding : {"gzip", "br, gzip", ""}) {
    // Clearing in each round leaves a single log entry, so logged[0] is this round's request and
    // not an earlier one.
    hs.ClearRequests();
    httplib::Headers h = {{"Authorization", "Bearer " + alice.access_token}};
    // The empty string stands for sending no header of our own; the log must then show an empty
    // value.
    if (*encoding != '\0') h.emplace("Accept-Encoding", encoding);
    auto r = cli.Get(V3("/account/whoami"), h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto logged = hs.Requests("/_matrix/client/v3/account/whoami");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].accept_encoding, encoding);
  }
}

TEST_F(FaultTest, WaitForEventSeesLaterEvents) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  auto marker = hs.SendText(*room, "bob", "ping");
  ASSERT_TRUE(marker);
  // std::launch::async forces a thread of its own; a deferred task would start only at get(). The
  // lambda captures locals by reference, which holds even if an ASSERT returns early, because a
  // future from std::async waits for its task in its destructor.
  auto waiter = std::async(std::launch::async, [&] {
    return hs.WaitForEvent(
        *room, [&](const Event& e) { return e.sender == alice.user_id && e.Body() == "pong"; },
        std::chrono::seconds(10), *marker);
  });
  // The pause lets the waiter start first, so the events arrive during the wait. If the thread is
  // slower than that, the result is the same, since both messages come after the marker.
  std::this_thread::sleep_for(milliseconds(100));
  // This one has the right sender but the wrong body, so the wait has to continue past an event
  // that does not match.
  ASSERT_TRUE(hs.SendText(*room, "alice", "not yet"));
  auto pong = hs.SendText(*room, "alice", "pong");
  ASSERT_TRUE(pong);
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event_id, *pong);
  EXPECT_EQ(got->room_id, *room);

  // Earlier events before the marker do not count; nothing more arrives.
  EXPECT_FALSE(hs.WaitForEvent(*room, [](const Event& e) { return e.Body() == "ping"; },
                               milliseconds(100), *marker));
}

// Control sends check membership as the client API does, while control joins do not. An alias
// works wherever a room id is expected.
TEST_F(FaultTest, ControlOperationsFollowRoomRules) {
  auto room = hs.CreateRoom("alice", {.alias = "club"});
  ASSERT_TRUE(room);
  auto not_member = hs.SendText(*room, "bob", "hi");
  ASSERT_FALSE(not_member);
  // The Matrix errcode is mapped to an error kind, and the errcode itself stays readable in the
  // message.
  EXPECT_TRUE(not_member.error().Is(core::ErrorKind::PermissionDenied));
  EXPECT_NE(not_member.error().Message().find("M_FORBIDDEN"), std::string::npos);
  EXPECT_TRUE(hs.Join("#club:localhost", "bob"));  // the control join ignores join rules
  EXPECT_TRUE(hs.SendText("#club:localhost", "bob", "hi"));
  // The comparison depends on order: alice has to come before bob.
  EXPECT_EQ(hs.JoinedMembers(*room), (std::vector<std::string>{alice.user_id, bob.user_id}));
  auto dup = hs.CreateUser("alice");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("M_USER_IN_USE"), std::string::npos);
  EXPECT_FALSE(hs.CreateUser("Not Valid"));
}

TEST(HomeserverStart, RefusesNonLoopbackAddresses) {
  HomeserverOptions o;
  o.bind_address = "0.0.0.0";
  Homeserver hs(o);
  auto r = hs.Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrorKind::InvalidArgument));
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.2"));
  EXPECT_FALSE(IsLoopbackAddress("10.0.0.1"));
}

// --- HTTP control API

using ControlHTTPTest = HomeserverFixture;

TEST_F(ControlHTTPTest, NeedsTheControlToken) {
  EXPECT_EQ(http->Get("/_test/users").body["errcode"], "M_MISSING_TOKEN");
  EXPECT_EQ(http->Get("/_test/users", "wrong").body["errcode"], "M_UNKNOWN_TOKEN");
  // A valid user token does not open the control API, which accepts only its own token.
  EXPECT_EQ(http->Get("/_test/users", alice.access_token).status, 401);
  EXPECT_EQ(http->Get("/_test/users", "control-secret").status, 200);

  Homeserver off;  // no control token: no control API at all
  ASSERT_TRUE(off.Start());
  Http other(off.BaseURL());
  auto r = other.Get("/_test/users", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["errcode"], "M_UNRECOGNIZED");
}

// One scene built step by step, where later steps need earlier results: carol's chosen token is
// used for whoami and sync, the room id for each room call, and the id of her question as the
// starting point for the wait and the timeline.
TEST_F(ControlHTTPTest, DrivesAScene) {
  const std::string ct = "control-secret";
  auto carol = http->Post("/_test/users", ct,
                          {{"localpart", "carol"}, {"displayname", "Carol"}, {"access_token", "tok-c"}});
  ASSERT_EQ(carol.status, 200) << carol.raw;
  EXPECT_EQ(carol.body["access_token"], "tok-c");
  EXPECT_EQ(http->Get(V3("/account/whoami"), "tok-c").body["user_id"], "@carol:localhost");

  auto room = http->Post("/_test/rooms", ct,
                         {{"creator", "alice"}, {"name", "Demo"}, {"join", {"bob", "carol"}}});
  ASSERT_EQ(room.status, 200) << room.raw;
  std::string id = room.body["room_id"];
  // The creator counts as joined too: alice, bob and carol make 3.
  EXPECT_EQ(hs.JoinedMembers(id).size(), 3u);

  auto sent = http->Post("/_test/rooms/" + Enc(id) + "/send", ct,
                         {{"sender", "carol"}, {"content", {{"msgtype", "m.text"}, {"body", "question?"}}}});
  ASSERT_EQ(sent.status, 200) << sent.raw;

  // An answer sent later (as a client would) is awaited over HTTP.
  auto waiter = std::async(std::launch::async, [&] {
    // The waiting thread has its own client, so its long request does not share one with the calls
    // made meanwhile on the main thread.
    Http own(hs.BaseURL());
    return own.Get("/_test/rooms/" + Enc(id) + "/wait?sender=bob&contains=answer&timeout_ms=10000&after=" +
                       Enc(sent.body["event_id"]),
                   ct);
  });
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(hs.SendText(id, "bob", "the answer is 42"));
  auto w = waiter.get();
  ASSERT_EQ(w.status, 200) << w.raw;
  EXPECT_EQ(w.body["event"]["content"]["body"], "the answer is 42");
  EXPECT_EQ(w.body["event"]["room_id"], id);

  // Alice never sends such a text, so the wait runs out after 50 ms and is answered with 408.
  auto timeout = http->Get("/_test/rooms/" + Enc(id) + "/wait?sender=alice&contains=never&timeout_ms=50", ct);
  EXPECT_EQ(timeout.status, 408);

  // Only events after carol's question are returned, which leaves bob's answer.
  auto tl = http->Get("/_test/rooms/" + Enc(id) + "/timeline?after=" + Enc(sent.body["event_id"]), ct);
  ASSERT_EQ(tl.body["events"].size(), 1u);

  auto fault = http->Post("/_test/faults", ct,
                          {{"path", "/_matrix/client/v3/sync"}, {"status", 429}, {"retry_after_ms", 10}});
  ASSERT_EQ(fault.status, 200) << fault.raw;
  EXPECT_EQ(Sync("tok-c").status, 429);
  EXPECT_EQ(http->Post("/_test/faults", ct, {{"status", 500}}).status, 400);  // no path

  ASSERT_EQ(http->Do("PUT", "/_test/presence/" + Enc("@carol:localhost"), ct,
                     R"({"presence":"online","status_msg":"here"})")
                .status,
            200);
  EXPECT_EQ(http->Get("/_test/presence/" + Enc("@carol:localhost"), ct).body["status_msg"], "here");

  // The glob finds the single whoami call made with tok-c above. Another account request added to
  // this test would change the count.
  auto reqs = http->Get("/_test/requests?path=" + Enc("/_matrix/client/v3/account/*"), ct);
  ASSERT_EQ(reqs.body["requests"].size(), 1u);
  EXPECT_EQ(reqs.body["requests"][0]["user_id"], "@carol:localhost");
}

// --- seeds and the program

TEST(HomeserverSeed, ParsesYAMLAndJSON) {
  const char* yaml = R"(
users:
  - localpart: alice
    displayname: Alice
    access_token: tok-a
  - localpart: bot
    access_token: "tok-b"
    device_id: BOTDEV
rooms:
  - creator: alice
    name: General
    alias: general
    members: [bot]
    encrypted: true
)";
  // The second argument selects the format: false reads YAML, true reads JSON.
  auto y = ParseSeed(yaml, false);
  ASSERT_TRUE(y) << y.error().Message();
  ASSERT_EQ(y->users.size(), 2u);
  EXPECT_EQ(y->users[1].device_id, "BOTDEV");
  ASSERT_EQ(y->rooms.size(), 1u);
  EXPECT_TRUE(y->rooms[0].encrypted);
  EXPECT_EQ(y->rooms[0].members, std::vector<std::string>{"bot"});

  auto j = ParseSeed(R"({"users":[{"localpart":"x","access_token":"t"}],"rooms":[]})", true);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->users[0].access_token, "t");

  // The server is never started; a seed is applied to its state, which needs no listener.
  Homeserver hs;
  ASSERT_TRUE(ApplySeed(hs, *y));
  auto users = hs.Users();
  ASSERT_EQ(users.size(), 2u);
  auto rooms = hs.Timeline("#general:localhost");
  ASSERT_FALSE(rooms.empty());
  EXPECT_EQ(hs.Membership("#general:localhost", "bot"), "join");
  // Encryption is visible as a state event in the timeline, so the loop searches for its type and
  // does not depend on its position.
  bool encrypted = false;
  for (const auto& e : rooms) encrypted |= e.type == "m.room.encryption";
  EXPECT_TRUE(encrypted);
}

TEST(HomeserverSeed, RejectsBadSeeds) {
  // Each text breaks one rule, and want is a fragment of the expected message, so the wording
  // around it may change.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"users:\n  - localpart: a\n    colour: red\n", "unknown key colour"},
      {"users:\n  - displayname: a\n", "localpart is required"},
      {"users:\n  - localpart: [a]\n", "localpart must be a text"},
      {"rooms:\n  - creator: a\n    public: maybe\n", "public must be true or false"},
      {"rooms:\n  - creator: a\n    members: bob\n", "members must be a list"},
      {"users: {a: 1}\n", "users must be a list"},
      {"users:\n  - localpart: a\n    access_token_env: HS_SEED_TEST_UNSET_VAR\n",
       "env var HS_SEED_TEST_UNSET_VAR is not set"},
      {"users: [\n", "invalid YAML"},
  };
  for (const auto& c : cases) {
    auto r = ParseSeed(c.text, false);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.text << " -> " << r.error().Message();
  }
  ::setenv("HS_SEED_TEST_SET_VAR", "from-env", 1);
  // access_token_env names a variable whose value becomes the token. The variable was set with
  // overwrite on, so an inherited value cannot interfere.
  auto env = ParseSeed("users:\n  - localpart: a\n    access_token_env: HS_SEED_TEST_SET_VAR\n", false);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->users[0].access_token, "from-env");

  // Rooms naming unknown users fail when applied.
  auto bad_room = ParseSeed("rooms:\n  - creator: nobody\n", false);
  // Parsing accepts an unknown creator, since it checks only the seed's own form; the user is
  // looked up when the seed is applied.
  ASSERT_TRUE(bad_room);
  Homeserver hs;
  EXPECT_FALSE(ApplySeed(hs, *bad_room));
}

// Runs the real binary as a child process. Port 0 lets the system pick a free port, and the URL on
// the first line of its output tells the test where, and from when, it can connect.
TEST(TestHomeserverProgram, ServesSeededUsersAndStopsOnSigterm) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs that overlap from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("hs-prog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path seed = dir / "seed.json";
  std::ofstream(seed) << R"({"users":[{"localpart":"human","access_token":"tok-h"},
                                      {"localpart":"agent","access_token":"tok-a"}],
                           "rooms":[{"creator":"human","name":"Demo","members":["agent"]}]})";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its stdout into the pipe and becomes the server. If execl fails, _exit leaves
  // at once, without running the exit handlers inherited from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(TEST_HOMESERVER_BIN, TEST_HOMESERVER_BIN, "--port", "0", "--control-token", "ctl",
            "--seed", seed.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {0};
  // This blocks until the server prints its line. The parent has closed its own write end, so if
  // the child dies first the read meets end of file and returns null instead of hanging.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::string url(line);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  Http http(url);
  auto who = http.Get(V3("/account/whoami"), "tok-a");
  EXPECT_EQ(who.status, 200) << who.raw;
  EXPECT_EQ(who.body["user_id"], "@agent:localhost");
  auto rooms = http.Get(V3("/joined_rooms"), "tok-a");
  EXPECT_EQ(rooms.body["joined_rooms"].size(), 1u);
  EXPECT_EQ(http.Get("/_test/users", "ctl").body["users"].size(), 2u);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An unhandled SIGTERM would kill the child and make this false. A normal exit with status 0
  // shows that the program catches the signal and shuts down by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Closes out[0] as well, because fdopen took over the descriptor.
  std::fclose(f);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace testsupport::testing
