// The /sync stream of the test homeserver: response shape, since tokens, long-polls.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/wait.h"
#include "tests/support/homeserver_state.h"
#include "tests/support/homeserver_test_util.h"

namespace testsupport::testing {
namespace {

using SyncTest = HomeserverFixture;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bob's message is sent after the room is fully set up, so it has to be the newest timeline event
// when alice makes her first sync without a since token. That fixes which event the later checks
// look at.
TEST_F(SyncTest, InitialSyncHasTheRealShape) {
  auto room = hs.CreateRoom("alice", {.name = "General", .join = {"bob"}});
  ASSERT_TRUE(room);
  auto sent = hs.SendText(*room, "bob", "hello");
  ASSERT_TRUE(sent);

  auto s = Sync(alice.access_token);
  ASSERT_EQ(s.status, 200) << s.raw;
  const json& b = s.body;
  EXPECT_TRUE(b["next_batch"].is_string());
  // The streamed key names the section that failed, since the three checks share one line of code.
  for (const char* k : {"presence", "account_data", "to_device"}) {
    EXPECT_TRUE(b[k]["events"].is_array()) << k;
  }
  EXPECT_TRUE(b["device_lists"]["changed"].is_array());
  EXPECT_TRUE(b["device_lists"]["left"].is_array());
  EXPECT_EQ(b["device_one_time_keys_count"]["signed_curve25519"], 0);
  for (const char* k : {"join", "invite", "leave"}) EXPECT_TRUE(b["rooms"][k].is_object()) << k;

  // Rooms are keyed by room id inside each section, and alice created this one, so it belongs
  // under join.
  const json& r = b["rooms"]["join"][*room];
  // The few setup events plus one message must fit in the default timeline. A true value here
  // would mean that the server cut history and that the client has a gap to fill.
  EXPECT_FALSE(r["timeline"]["limited"].get<bool>());
  EXPECT_TRUE(r["timeline"]["prev_batch"].is_string());
  const json& last = r["timeline"]["events"].back();
  EXPECT_EQ(last["event_id"], *sent);
  EXPECT_EQ(last["sender"], bob.user_id);
  EXPECT_EQ(last["type"], "m.room.message");
  EXPECT_EQ(last["content"]["body"], "hello");
  EXPECT_TRUE(last["origin_server_ts"].is_number_integer());
  EXPECT_TRUE(last["unsigned"]["age"].is_number_integer());
  // Inside a room's sync section events carry no room_id.
  for (const auto& e : r["timeline"]["events"]) EXPECT_FALSE(e.contains("room_id"));
  // Every state event is either in state or in the timeline, never both.
  std::set<std::string> ids;
  // An event listed in both places would be applied twice by a client. The ids from state go into
  // a set first, then each timeline id is looked up in it.
  for (const auto& e : r["state"]["events"]) ids.insert(e["event_id"]);
  for (const auto& e : r["timeline"]["events"]) EXPECT_FALSE(ids.count(e["event_id"]));
  // Alice counts as the creator and bob through the join option, which makes 2.
  EXPECT_EQ(r["summary"]["m.joined_member_count"], 2);
}

// One thread writes while the main thread syncs in a chain, each request starting from the
// next_batch of the previous answer. This exercises token positions that are taken while events
// are still arriving.
TEST_F(SyncTest, SinceTokensGiveEveryEventOnceInOrder) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  auto first = Sync(bob.access_token);
  ASSERT_EQ(first.status, 200);
  // Taken after the room and both memberships exist, so the setup events lie behind the token and
  // the 60 messages are all that should follow.
  std::string since = first.body["next_batch"];

  constexpr int kMessages = 60;
  std::vector<std::string> sent;
  // The thread appends to sent without a lock. That works because the main thread does not read
  // the vector until after join(); a check of sent inside the sync loop would be a data race.
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto id = hs.SendText(*room, "alice", "m" + std::to_string(i));
      if (id) sent.push_back(*id);
      // A 3 ms pause at i = 0, 7, 14 and so on up to 56 stretches the sending out, so that the
      // messages tend to spread over several syncs instead of arriving in one batch.
      if (i % 7 == 0) std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::vector<std::string> got;
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a lost message from hanging the test: the loop then ends with fewer than 60
  // ids and the comparison below fails.
  while (got.size() < kMessages && steady_clock::now() < deadline) {
    // A large limit: this test is about tokens, not about gaps in limited timelines.
    auto s = Sync(bob.access_token, since, 2000, "&filter=" + Enc(R"({"room":{"timeline":{"limit":100}}})"));
    ASSERT_EQ(s.status, 200) << s.raw;
    for (const auto& id : TimelineIDs(s.body, *room)) got.push_back(id);
    // Without this step the next request would start from the old position and fetch the same
    // events again.
    since = s.body["next_batch"];
  }
  sender.join();
  // Comparing the whole vectors covers loss, repetition and wrong order at once.
  EXPECT_EQ(got, sent);

  // Nothing new: the long-poll times out empty with the same position.
  auto idle = Sync(bob.access_token, since, 200);
  EXPECT_TRUE(idle.body["rooms"]["join"].empty());
  // A client that stores this token after an empty poll stays exactly where it was.
  EXPECT_EQ(idle.body["next_batch"], since);
}

// A request with a 30 s timeout is parked on another thread, then alice sends a message. The
// answer must hold that message and arrive long before the timeout.
TEST_F(SyncTest, LongPollWakesOnSend) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  std::string since = Sync(bob.access_token).body["next_batch"];
  auto start = steady_clock::now();
  // The request blocks for as long as the server holds it, so it runs on its own thread with its
  // own Http client rather than the fixture's. The lambda captures since and bob by reference;
  // both outlive the pending.get() below.
  auto pending = std::async(std::launch::async, [&] {
    Http own(hs.BaseURL());
    return own.Get(V3("/sync?timeout=30000&since=") + Enc(since), bob.access_token);
  });
  // Gives the request time to reach the server and start waiting, so that the send below has
  // something to wake.
  std::this_thread::sleep_for(milliseconds(200));
  auto id = hs.SendText(*room, "alice", "wake up");
  ASSERT_TRUE(id);
  auto s = pending.get();
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(TimelineIDs(s.body, *room), std::vector<std::string>{*id});
  // Woken by the event, not by the 30 s timeout.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

// A waiting sync is woken by news of its own rooms (an invitation included), not by the
// traffic of rooms its user has nothing to do with.
TEST_F(SyncTest, LongPollWakesOnlyForItsUsersRooms) {
  auto shared = hs.CreateRoom("alice", {.join = {"bob"}});
  // Bob is never a member of this room and is not invited to it, so its messages are the noise
  // that must leave his sync asleep.
  auto aliceOnly = hs.CreateRoom("alice");
  ASSERT_TRUE(shared && aliceOnly);
  struct Case {
    const char* name;
    bool invite;  // news: an invitation of bob to a new room, else a message in `shared`
  };
  for (const Case& c : {Case{"message", false}, Case{"invite", true}}) {
    SCOPED_TRACE(c.name);
    // A fresh token per case puts the news of the previous case behind it; otherwise the second
    // poll would return at once with the old message.
    std::string since = Sync(bob.access_token).body["next_batch"];
    auto pending = std::async(std::launch::async, [&] {
      Http own(hs.BaseURL());
      return own.Get(V3("/sync?timeout=30000&since=") + Enc(since), bob.access_token);
    });
    HomeserverState& st = hs.State();
    // The counter shows that the request is really parked. Messages sent before that point would
    // prove nothing about wakeups, and a fixed sleep could not tell.
    ASSERT_TRUE(testutil::WaitUntil([&] { return st.WaitingSyncs(bob.user_id) == 1; }));
    uint64_t before = st.SyncWakeups(bob.user_id);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(hs.SendText(*aliceOnly, "alice", "not for bob"));
    // The server's own counter is checked because the client cannot see the difference: a sync
    // that woke, found nothing and went back to waiting would still look like a pending request.
    EXPECT_EQ(st.SyncWakeups(bob.user_id), before);
    std::string room = *shared;
    if (c.invite) {
      auto r = hs.CreateRoom("alice");
      ASSERT_TRUE(r);
      // Creating the room is not news for bob either, since he is invited in a separate step. The
      // single wakeup expected below must therefore come from the invitation.
      room = *r;
      ASSERT_TRUE(hs.Invite(room, "alice", "bob"));
    } else {
      ASSERT_TRUE(hs.SendText(room, "alice", "for bob"));
    }
    auto s = pending.get();
    ASSERT_EQ(s.status, 200) << s.raw;
    // Exactly one wakeup covers both halves: the five foreign messages added none and the news
    // added one.
    EXPECT_EQ(st.SyncWakeups(bob.user_id), before + 1);
    const char* section = c.invite ? "invite" : "join";
    EXPECT_TRUE(s.body["rooms"][section].contains(room)) << s.raw;
    EXPECT_FALSE(s.body["rooms"]["join"].contains(*aliceOnly));
  }
}

// One room is followed through three syncs, with since moved on after the invite and after the
// join, so each answer shows just the latest change of bob's membership.
TEST_F(SyncTest, InviteJoinLeaveMoveTheRoomBetweenSections) {
  std::string since = Sync(bob.access_token).body["next_batch"];
  auto room = hs.CreateRoom("alice", {.name = "Secret", .invite = {"bob"}});
  ASSERT_TRUE(room);

  auto s = Sync(bob.access_token, since, 1000);
  ASSERT_EQ(s.status, 200);
  ASSERT_TRUE(s.body["rooms"]["invite"].contains(*room)) << s.raw;
  // Bob is not a member yet, so he gets a reduced set of state events to show the invitation with.
  // It has to tell him who invited him, the room's name and that the room was created.
  const json& st = s.body["rooms"]["invite"][*room]["invite_state"]["events"];
  bool has_invite = false, has_name = false, has_create = false;
  for (const auto& e : st) {
    EXPECT_TRUE(e.contains("type") && e.contains("state_key") && e.contains("sender") &&
                e.contains("content"));
    if (e["type"] == "m.room.member" && e["state_key"] == bob.user_id) {
      has_invite = e["content"]["membership"] == "invite" && e["sender"] == alice.user_id;
    }
    has_name |= e["type"] == "m.room.name" && e["content"]["name"] == "Secret";
    has_create |= e["type"] == "m.room.create";
  }
  EXPECT_TRUE(has_invite && has_name && has_create) << st.dump();
  EXPECT_FALSE(s.body["rooms"]["join"].contains(*room));
  since = s.body["next_batch"];

  // The same invite is not repeated.
  auto quiet = Sync(bob.access_token, since, 100);
  // The token from this poll is not kept: since still points just past the invite, which is where
  // the join below has to show up as news.
  EXPECT_TRUE(quiet.body["rooms"]["invite"].empty());

  ASSERT_TRUE(hs.Join(*room, "bob"));
  auto j = Sync(bob.access_token, since, 1000);
  ASSERT_TRUE(j.body["rooms"]["join"].contains(*room)) << j.raw;
  // A newly joined room comes with its state (the name is either in state or the timeline).
  const json& jr = j.body["rooms"]["join"][*room];
  bool name_seen = false;
  // The loop runs over pointers to the two arrays so that neither is copied. The server may put
  // the name event in either one.
  for (const auto* sec : {&jr["state"]["events"], &jr["timeline"]["events"]}) {
    for (const auto& e : *sec) name_seen |= e["type"] == "m.room.name";
  }
  EXPECT_TRUE(name_seen);
  since = j.body["next_batch"];

  ASSERT_TRUE(hs.Leave(*room, "bob"));
  auto l = Sync(bob.access_token, since, 1000);
  ASSERT_TRUE(l.body["rooms"]["leave"].contains(*room)) << l.raw;
  const json& lt = l.body["rooms"]["leave"][*room]["timeline"]["events"];
  ASSERT_FALSE(lt.empty());
  // Bob's own leave event closes his view of the room, so it must be the last one he is sent.
  EXPECT_EQ(lt.back()["content"]["membership"], "leave");
  EXPECT_FALSE(l.body["rooms"]["join"].contains(*room));
}

// After the token come 13 events: one rename and messages 0 to 11. With a limit of 5 the timeline
// keeps messages 7 to 11, and the rename falls into the gap of 8 events before them. It must then
// arrive through state, or the client would go on showing the name Before.
TEST_F(SyncTest, LimitedTimelineReportsGapState) {
  auto room = hs.CreateRoom("alice", {.name = "Before", .join = {"bob"}});
  ASSERT_TRUE(room);
  std::string since = Sync(bob.access_token).body["next_batch"];
  ASSERT_TRUE(hs.SendState(*room, "alice", "m.room.name", "", {{"name", "After"}}));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(hs.SendText(*room, "alice", std::to_string(i)));

  auto s = Sync(bob.access_token, since, 0, "&filter=" + Enc(R"({"room":{"timeline":{"limit":5}}})"));
  const json& r = s.body["rooms"]["join"][*room];
  EXPECT_TRUE(r["timeline"]["limited"].get<bool>());
  EXPECT_EQ(r["timeline"]["events"].size(), 5u);
  EXPECT_EQ(r["timeline"]["events"].back()["content"]["body"], "11");
  // A single entry means that state carries just what changed inside the gap, not the full state
  // of the room.
  ASSERT_EQ(r["state"]["events"].size(), 1u) << r.dump();
  EXPECT_EQ(r["state"]["events"][0]["content"]["name"], "After");

  // An uploaded filter works the same way.
  auto f = http->Post(V3("/user/" + Enc(bob.user_id) + "/filter"), bob.access_token,
                      {{"room", {{"timeline", {{"limit", 2}}}}}});
  ASSERT_EQ(f.status, 200);
  // The parameter now holds the id of the stored filter where the earlier request had inline JSON.
  auto s2 = Sync(bob.access_token, "", 0, "&filter=" + f.body["filter_id"].get<std::string>());
  EXPECT_EQ(s2.body["rooms"]["join"][*room]["timeline"]["events"].size(), 2u);
}

// Typing, account data, a to-device message and presence are all produced after one token, so a
// single sync has to deliver the four of them, each in its own section.
TEST_F(SyncTest, EphemeralAccountDataAndToDevice) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  std::string since = Sync(bob.access_token).body["next_batch"];

  ASSERT_EQ(http->Put(V3("/rooms/" + Enc(*room) + "/typing/" + Enc(alice.user_id)),
                      alice.access_token, {{"typing", true}, {"timeout", 30000}})
                .status,
            200);
  ASSERT_EQ(http->Put(V3("/user/" + Enc(bob.user_id) + "/account_data/m.direct"),
                      bob.access_token, {{alice.user_id, {*room}}})
                .status,
            200);
  // The messages are nested by user id and then by device id, so this one is addressed to bob's
  // device alone.
  ASSERT_EQ(http->Put(V3("/sendToDevice/m.test/txn1"), alice.access_token,
                      {{"messages", {{bob.user_id, {{bob.device_id, {{"n", 1}}}}}}}})
                .status,
            200);
  ASSERT_TRUE(hs.SetPresence("alice", "unavailable", "away"));

  auto s = Sync(bob.access_token, since, 1000);
  const json& eph = s.body["rooms"]["join"][*room]["ephemeral"]["events"];
  ASSERT_EQ(eph.size(), 1u) << s.raw;
  EXPECT_EQ(eph[0]["type"], "m.typing");
  EXPECT_EQ(eph[0]["content"]["user_ids"], json::array({alice.user_id}));
  ASSERT_EQ(s.body["account_data"]["events"].size(), 1u);
  EXPECT_EQ(s.body["account_data"]["events"][0]["type"], "m.direct");
  const json& td = s.body["to_device"]["events"];
  ASSERT_EQ(td.size(), 1u);
  // The whole object is compared, so an additional field in the delivered message would fail the
  // test too.
  EXPECT_EQ(td[0], json({{"sender", alice.user_id}, {"type", "m.test"}, {"content", {{"n", 1}}}}));
  bool presence_seen = false;
  // The list is searched rather than indexed because it may hold presence of other users as well.
  for (const auto& p : s.body["presence"]["events"]) {
    if (p["sender"] == alice.user_id) {
      presence_seen = p["content"]["presence"] == "unavailable" &&
                      p["content"]["status_msg"] == "away";
    }
  }
  EXPECT_TRUE(presence_seen) << s.body["presence"].dump();

  // Re-using the old token redelivers the unacknowledged to-device message; moving on
  // acknowledges it.
  auto again = Sync(bob.access_token, since, 0);
  EXPECT_EQ(again.body["to_device"]["events"].size(), 1u);
  // Sending back the next_batch of the answer that carried the message is what confirms its
  // receipt. The order matters: the repeat with the old token has to come before this request.
  auto next = Sync(bob.access_token, s.body["next_batch"], 100);
  EXPECT_TRUE(next.body["to_device"]["events"].empty());
}

// Both users sync the same message, each from a token taken before the send. The transaction id
// lets the sending client match the event to its local copy and means nothing to bob.
TEST_F(SyncTest, TransactionIdOnlyForTheSendingDevice) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  std::string a_since = Sync(alice.access_token).body["next_batch"];
  std::string b_since = Sync(bob.access_token).body["next_batch"];
  ASSERT_EQ(http->Put(V3("/rooms/" + Enc(*room) + "/send/m.room.message/my-txn"), alice.access_token,
                      {{"body", "x"}})
                .status,
            200);
  auto a = Sync(alice.access_token, a_since, 1000);
  auto b = Sync(bob.access_token, b_since, 1000);
  const json& ae = a.body["rooms"]["join"][*room]["timeline"]["events"].back();
  const json& be = b.body["rooms"]["join"][*room]["timeline"]["events"].back();
  EXPECT_EQ(ae["unsigned"]["transaction_id"], "my-txn");
  EXPECT_FALSE(be["unsigned"].contains("transaction_id"));
}

TEST_F(SyncTest, StopEndsWaitingLongPollPromptly) {
  ASSERT_TRUE(hs.CreateRoom("alice", {.join = {"bob"}}));
  std::string since = Sync(bob.access_token).body["next_batch"];
  auto pending = std::async(std::launch::async, [&] {
    Http own(hs.BaseURL());
    return own.Get(V3("/sync?timeout=30000&since=") + Enc(since), bob.access_token);
  });
  std::this_thread::sleep_for(milliseconds(200));
  // The clock starts right before Stop() and is read right after it, so neither the 200 ms sleep
  // nor the wait for the client's answer counts towards the limit.
  auto start = steady_clock::now();
  hs.Stop();
  auto stopped_after = steady_clock::now() - start;
  auto s = pending.get();
  EXPECT_LT(stopped_after, std::chrono::seconds(10));
  // The waiting client got an (empty) answer instead of hanging for 30 s.
  EXPECT_EQ(s.status, 200);
  // An unchanged position means that the client can resume later from the token it already had.
  EXPECT_EQ(s.body["next_batch"], since);
}

}  // namespace
}  // namespace testsupport::testing
