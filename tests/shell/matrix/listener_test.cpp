/*
 * Checks how a Listener filters, parses, orders and hands on the messages its client syncs from
 * the test homeserver hs. The first tests call the sender filter, ServerName and RelationCache
 * directly; the others use a fixture with a running listener. There a message goes from hs through
 * the sync to the interceptor and, unless that takes it, to the handler, and both write what they
 * saw into a shared Intake that the test thread polls. Tests set cfg and the hooks first, then
 * call StartListener, send, and wait with Settle or WaitUntil before they check.
 */
#include "shell/matrix/listener.h"

#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell/matrix/matrix_test_util.h"

namespace shell::matrix::testing {
namespace {

using pkg::decision::MessageContext;
using ::testing::ElementsAre;

// The cases differ from each other in one detail, so a failure points to the rule. With user_id
// "@me:srv" a bot is a sender ending in "-bot:srv": "@x-bot:other" has another server and
// "@xbot:srv" lacks the hyphen, so both pass.
TEST(ListenerFilterTest, SenderAndRoomRules) {
  config::MatrixCfg cfg;
  cfg.user_id = "@me:srv";
  cfg.filters.ignore_bots = true;
  cfg.filters.ignore_users = {"@spam:srv"};
  struct Case {
    std::string sender, room;
    std::vector<std::string> listen;
    // An empty listen list accepts every room. The agent's own message is refused even in a listed
    // room, and blocked users are compared with case, so "@Spam:srv" passes while "@spam:srv" does
    // not.
    FilterVerdict want;
  };
  std::vector<Case> cases = {
      {"@me:srv", "!a", {"!a"}, FilterVerdict::OwnMessage},
      {"@x-bot:srv", "!a", {}, FilterVerdict::BotSender},
      {"@x-bot:other", "!a", {}, FilterVerdict::Accept},
      {"@xbot:srv", "!a", {}, FilterVerdict::Accept},
      {"@spam:srv", "!a", {}, FilterVerdict::BlockedUser},
      {"@Spam:srv", "!a", {}, FilterVerdict::Accept},
      {"@u:srv", "!any", {}, FilterVerdict::Accept},
      {"@u:srv", "!a", {"!a"}, FilterVerdict::Accept},
      {"@u:srv", "!b", {"!a"}, FilterVerdict::RoomNotListened},
  };
  for (const auto& c : cases) {
    cfg.rooms.listen = c.listen;
    EXPECT_EQ(CheckSenderAndRoom(cfg, c.sender, c.room), c.want) << c.sender << " " << c.room;
  }
  cfg.filters.ignore_bots = false;
  EXPECT_EQ(CheckSenderAndRoom(cfg, "@x-bot:srv", "!a"), FilterVerdict::Accept);

  // Without a server part the bare suffix "-bot:" is tested.
  cfg.filters.ignore_bots = true;
  cfg.user_id = "me";
  EXPECT_EQ(CheckSenderAndRoom(cfg, "@x-bot:", "!a"), FilterVerdict::BotSender);
  // This sender ends in "-bot:srv", not in the bare "-bot:", so it is no longer taken for a bot.
  EXPECT_EQ(CheckSenderAndRoom(cfg, "@x-bot:srv", "!a"), FilterVerdict::Accept);
}

// The name is all that follows the first colon, so a port stays part of it: "@a:host:8448" gives
// "host:8448". An id without a colon gives an empty string, not an error.
TEST(ListenerFilterTest, ServerName) {
  EXPECT_EQ(ServerName("@a:host"), "host");
  EXPECT_EQ(ServerName("@a:host:8448"), "host:8448");
  EXPECT_EQ(ServerName("@a"), "");
  EXPECT_EQ(ServerName(""), "");
}

// Recording an id again replaces its relation and also makes it the newest. After $1, $2, $1 the
// order of age is $2, $1, so with room for two entries $3 pushes out $2 and not $1.
TEST(RelationCacheTest, TakeRemovesAndOldestGoFirst) {
  RelationCache cache(2);
  cache.Record("$1", json{{"rel_type", "m.thread"}, {"event_id", "$r1"}});
  cache.Record("$2", json{{"rel_type", "m.thread"}, {"event_id", "$r2"}});
  cache.Record("$1", json{{"rel_type", "m.thread"}, {"event_id", "$r1b"}});  // replaces
  cache.Record("$3", json::object());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Take("$2"), nullptr);  // the oldest live entry went
  auto one = cache.Take("$1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ((*one)["event_id"], "$r1b");
  // Take hands an entry out once; a second call for the same id finds nothing.
  EXPECT_EQ(cache.Take("$1"), nullptr);
  // Far more records than the capacity, none of them taken, must not let the cache grow.
  for (int i = 0; i < 1000; ++i) cache.Record("$x" + std::to_string(i), json::object());
  EXPECT_EQ(cache.Size(), 2u);
}

// What the listener did with each message, in the order the sync delivered them.
struct Intake {
  // Guards the three lists below: the listener's callbacks fill them while the test thread reads
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MessageContext> intercepted;  // in sync order (every accepted message)
  std::vector<MessageContext> handled;      // in task order
  std::vector<std::string> memberships;

  // Returns a copy of the first match, so the result stays valid after the lock is released.
  // Messages within a test need distinct contents, or a later one would be hidden by an earlier
  // one.
  std::optional<MessageContext> Find(const std::string& content) {
    std::lock_guard lock(mu);
    for (const auto& m : intercepted) {
      if (m.Content == content) return m;
    }
    return std::nullopt;
  }
  std::vector<std::string> Contents() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : intercepted) out.push_back(m.Content);
    return out;
  }
  // Counts handlers that are done, since the fixture's handler adds its message only after
  // onHandle has returned.
  size_t Handled() {
    std::lock_guard lock(mu);
    return handled.size();
  }
};

// Fixture with a running listener and two rooms: group has three members (alice, bob and the bot),
// dm has only alice and the bot and so counts as direct.
class ListenerTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before hs and the users are relied on.
    if (HasFatalFailure()) return;
    auto g = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bob.user_id, bot.user_id}});
    auto d = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
    ASSERT_TRUE(g && d);
    group = *g;
    dm = *d;
    // Tests that need other settings change cfg after this and before StartListener, which builds
    // the client and the listener from it.
    cfg = Cfg(bot);
    cfg.filters.command_prefix = "!";
    cfg.threads.enabled = true;
  }

  // Builds the client and listener and runs the listener until the first sync is done.
  void StartListener(std::shared_ptr<CryptoEngine> engine = nullptr) {
    client = NewClient(cfg);
    // The engine is set before the listener exists and the first sync starts, so no event is met
    // without it.
    if (engine) client->SetCryptoEngine(engine);
    listener = std::make_unique<Listener>(
        *client, cfg,
        [this](const core::Context&, const MessageContext& m, const Event& raw) {
          EXPECT_EQ(raw.eventId, m.EventID);
          // Called without intake.mu held. A hook that blocks, as in HandlersRunConcurrently,
          // would otherwise stop the interceptor and the handlers of other rooms too.
          if (onHandle) onHandle(m);
          std::lock_guard lock(intake.mu);
          intake.handled.push_back(m);
          intake.cv.notify_all();
          return ConversationTurn();
        },
        TestLogger());
    // Sees each accepted message before the handler does. Returning true takes the message, and
    // the handler is then not called for it.
    listener->SetInterceptor([this](const core::Context&, const MessageContext& m) {
      std::lock_guard lock(intake.mu);
      intake.intercepted.push_back(m);
      return interceptAll;
    });
    listener->SetMembershipNotify([this](const core::Context&, const std::string& room,
                                         const std::string& user, const std::string& membership) {
      std::lock_guard lock(intake.mu);
      intake.memberships.push_back(room + "|" + user + "|" + membership);
    });
    runner = std::make_unique<SyncRunner>([this](const core::Context& ctx) { return listener->Run(ctx); });
    // A position is known only once the first sync was answered. Tests send after this point, so
    // their messages arrive as new ones and not as history.
    ASSERT_TRUE(WaitUntil([&] { return !client->SyncPosition().empty(); }));
  }

  void TearDown() override {
    // The order matters: the runner's function calls listener->Run, so the runner has to go before
    // the listener. The listener refers to *client, which lives on until the fixture's members are
    // destroyed.
    runner.reset();
    listener.reset();
  }

  // Sends a marker and waits until intake saw it: everything sent earlier was looked at.
  void Settle(const std::string& room) {
    // The number keeps markers apart, so Find cannot be satisfied by an earlier one. Markers are
    // ordinary messages and count in Handled and Contents. A failed ASSERT below leaves only
    // Settle, not the test, so callers check what Find returns before using it.
    std::string marker = "marker " + std::to_string(++markers);
    ASSERT_TRUE(hs.SendText(room, "alice", marker));
    ASSERT_TRUE(WaitUntil([&] { return intake.Find(marker).has_value(); }));
  }

  config::MatrixCfg cfg;
  std::string group, dm;
  Intake intake;
  bool interceptAll = false;
  std::function<void(const MessageContext&)> onHandle;
  std::unique_ptr<Client> client;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<SyncRunner> runner;
  int markers = 0;
};

TEST_F(ListenerTest, ParsesMessagesIntoContexts) {
  StartListener();
  auto root = hs.SendText(group, "alice", "thread root");
  ASSERT_TRUE(root);
  // What to send and what the context should hold; an empty thread means that the message belongs
  // to none.
  struct Case {
    std::string name;
    json content;
    std::string command;
    std::vector<std::string> args;
    bool mention;
    std::string thread;
  };
  const std::string me = bot.user_id;
  // Commands are lowercased and need the prefix as the very first character: "!Status now" gives
  // "status" with the argument "now", while a leading blank gives no command. Only one prefix is
  // removed, so "!!x" becomes "!x". Wrongly typed mentions or relations count as absent and do not
  // drop the message, and the number 1 in user_ids is passed over to find the agent's id behind
  // it.
  std::vector<Case> cases = {
      {"command", {{"msgtype", "m.text"}, {"body", "!Status now"}}, "status", {"now"}, false, ""},
      {"leading blank", {{"msgtype", "m.text"}, {"body", " !Status now"}}, "", {}, false, ""},
      {"double prefix", {{"msgtype", "m.text"}, {"body", "!!x"}}, "!x", {}, false, ""},
      {"only blanks", {{"msgtype", "m.text"}, {"body", "   "}}, "", {}, false, ""},
      {"notice counts", {{"msgtype", "m.notice"}, {"body", "!help"}}, "help", {}, false, ""},
      {"m.mentions names me",
       {{"msgtype", "m.text"}, {"body", "hey you"}, {"m.mentions", {{"user_ids", {1, me}}}}},
       "", {}, true, ""},
      {"m.mentions names another",
       {{"msgtype", "m.text"}, {"body", "hey bob"}, {"m.mentions", {{"user_ids", {"@bob:x"}}}}},
       "", {}, false, ""},
      {"m.mentions wrongly typed",
       {{"msgtype", "m.text"}, {"body", "m.mentions wrong"}, {"m.mentions", "x"}}, "", {}, false, ""},
      {"body names me", {{"msgtype", "m.text"}, {"body", "ping " + me + " please"}}, "", {}, true, ""},
      {"thread reply",
       {{"msgtype", "m.text"},
        {"body", "in thread"},
        {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", *root}}}},
       "", {}, false, *root},
      {"plain reply is no thread",
       {{"msgtype", "m.text"},
        {"body", "a reply"},
        {"m.relates_to", {{"m.in_reply_to", {{"event_id", *root}}}}}},
       "", {}, false, ""},
      {"relation wrongly typed",
       {{"msgtype", "m.text"}, {"body", "bad relation"}, {"m.relates_to", "x"}}, "", {}, false, ""},
  };
  for (const auto& c : cases) ASSERT_TRUE(hs.Send(group, "alice", c.content));
  // The marker is handled as well, so the total checked at the end is 14: twelve cases, the thread
  // root and this one.
  Settle(group);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = intake.Find(c.content["body"]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SenderID, alice.user_id);
    EXPECT_EQ(m->RoomID, group);
    EXPECT_FALSE(m->EventID.empty());
    EXPECT_EQ(m->Command, c.command);
    EXPECT_EQ(m->Args, c.args);
    EXPECT_EQ(m->IsMention, c.mention);
    EXPECT_EQ(m->ThreadID, c.thread);
    EXPECT_FALSE(m->IsDirectMsg);
    // Alice created the room, yet the level is expected to be 0 and the name below empty.
    EXPECT_EQ(m->PowerLevel, 0);
    EXPECT_EQ(m->SenderName, "");
  }
  // Every accepted message reaches the handler once.
  EXPECT_TRUE(WaitUntil([&] { return intake.Handled() == cases.size() + 2; }));
}

TEST_F(ListenerTest, DropsWhatItMustNotHandle) {
  // The bot is a member here too, so it is the listen list and not a missing membership that keeps
  // this room's message out.
  auto other = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
  ASSERT_TRUE(other);
  cfg.rooms.listen = {group};
  cfg.filters.ignore_users = {bob.user_id};
  StartListener();
  ASSERT_TRUE(hs.SendText(group, "bot", "own words"));
  ASSERT_TRUE(hs.SendText(group, "bob", "ignored user"));
  ASSERT_TRUE(hs.SendText(*other, "alice", "unlisted room"));
  // From here on the sender and room are fine and the content is not: no body, an empty body, a
  // body that is a number, and an event of another type. A body of blanks, by contrast, is
  // accepted in ParsesMessagesIntoContexts.
  ASSERT_TRUE(hs.Send(group, "alice", {{"msgtype", "m.text"}}));
  ASSERT_TRUE(hs.Send(group, "alice", {{"msgtype", "m.text"}, {"body", ""}}));
  ASSERT_TRUE(hs.Send(group, "alice", {{"msgtype", "m.text"}, {"body", 42}}));
  ASSERT_TRUE(hs.Send(group, "alice", {{"body", "not a message"}}, "m.room.notmessage"));
  Settle(group);
  // The marker was sent last to the group, so anything accepted there before it would be listed in
  // front of it.
  EXPECT_THAT(intake.Contents(), ElementsAre("marker 1"));
}

TEST_F(ListenerTest, DirectRoomsAreRememberedUntilTheirMembershipChanges) {
  StartListener();
  ASSERT_TRUE(hs.SendText(dm, "alice", "in dm"));
  ASSERT_TRUE(hs.SendText(group, "alice", "in group"));
  // Rooms of one sync come in no particular order: settle each.
  Settle(dm);
  Settle(group);
  ASSERT_TRUE(intake.Find("in dm") && intake.Find("in group"));
  EXPECT_TRUE(intake.Find("in dm")->IsDirectMsg);
  EXPECT_FALSE(intake.Find("in group")->IsDirectMsg);

  // The third member ends the direct room, and the membership event makes the listener forget its
  // answer, so the next message causes a new lookup.
  ASSERT_TRUE(hs.Join(dm, "bob"));
  ASSERT_TRUE(hs.SendText(dm, "alice", "in dm with three"));
  Settle(dm);
  ASSERT_TRUE(intake.Find("in dm with three"));
  EXPECT_FALSE(intake.Find("in dm with three")->IsDirectMsg);
  // Answered from memory. A lookup here would raise the count below from three to four.
  ASSERT_TRUE(hs.SendText(dm, "alice", "still three"));
  Settle(dm);
  ASSERT_TRUE(intake.Find("still three"));
  EXPECT_FALSE(intake.Find("still three")->IsDirectMsg);
  // Once per room, and once more for the room whose membership changed.
  EXPECT_EQ(hs.Requests("/_matrix/client/v3/rooms/*/joined_members").size(), 3u);
}

// A member lookup that fails decides nothing: the message waits, the lookup is retried
// until the homeserver answers, and the message is then handled once, as what it is. Only
// the homeserver's refusal is an answer ("not direct", not remembered).
TEST_F(ListenerTest, FailedMemberLookupIsRetried) {
  struct Case {
    const char* name;
    int status;
    int count;
    bool firstIsDM;
    // Two 500s and the success make 3, and the second message uses the remembered answer. One 429
    // and the success make 2. A 403 settles the first message as not direct but is not kept, so
    // the second message asks again, which also makes 2.
    size_t lookups;  // for the two messages
  };
  const Case cases[] = {
      {"500 twice", 500, 2, true, 3},
      {"429", 429, 1, true, 2},
      {"403 is an answer", 403, 1, false, 2},
  };
  StartListener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
    ASSERT_TRUE(room);
    Settle(*room);  // the room's first lookup is done with
    // Drops the lookup made for the marker, so that only those for the two messages are counted.
    hs.ClearRequests();
    {
      std::lock_guard lock(intake.mu);
      intake.intercepted.clear();
      intake.handled.clear();
    }
    // Forget the room's kind, as after a restart.
    ASSERT_TRUE(hs.Join(*room, "bob"));
    // Bob's coming and going leaves two members again, so the room is still direct, but the
    // listener has to ask for it anew.
    ASSERT_TRUE(hs.Leave(*room, "bob"));
    testsupport::Fault f;
    f.path = "/_matrix/client/v3/rooms/*/joined_members";
    f.status = c.status;
    f.count = c.count;
    // The 429 names a wait of 10 ms, which keeps the retry short; the other answers name none.
    f.retry_after_ms = c.status == 429 ? std::optional<int64_t>(10) : std::nullopt;
    hs.InjectFault(f);
    const std::string first = std::string("first ") + c.name, second = std::string("second ") + c.name;
    ASSERT_TRUE(hs.SendText(*room, "alice", first));
    ASSERT_TRUE(hs.SendText(*room, "alice", second));
    ASSERT_TRUE(WaitUntil([&] { return intake.Find(second).has_value(); }, 30s));
    EXPECT_EQ(intake.Find(first)->IsDirectMsg, c.firstIsDM);
    EXPECT_TRUE(intake.Find(second)->IsDirectMsg);
    ASSERT_TRUE(WaitUntil([&] { return intake.Handled() == 2; }));
    // The second message must not overtake the first while the first still waits for its lookup.
    EXPECT_THAT(intake.Contents(), ElementsAre(first, second));
    EXPECT_EQ(hs.Requests("/_matrix/client/v3/rooms/*/joined_members").size(), c.lookups);
  }
}

// Sends the same kind of relation that gives a thread id in ParsesMessagesIntoContexts, so the
// empty result comes from the setting alone.
TEST_F(ListenerTest, ThreadsDisabledLeaveThreadEmpty) {
  cfg.threads.enabled = false;
  StartListener();
  auto root = hs.SendText(group, "alice", "root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(hs.Send(group, "alice",
                      {{"msgtype", "m.text"},
                       {"body", "threaded"},
                       {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", *root}}}}));
  Settle(group);
  ASSERT_TRUE(intake.Find("threaded"));
  EXPECT_EQ(intake.Find("threaded")->ThreadID, "");
}

// Decrypts the stand-in ciphertext {"inner": content}; the cleartext carries no relation,
// as with a real encrypted thread reply.
class InnerEngine : public NoopCryptoEngine {
 public:
  core::Result<Event> Decrypt(const core::Context&, const Event& ev) override {
    const json& c = ev.Content();
    // Content without "inner" fails to decrypt, like an event whose session is not known.
    if (!c.contains("inner")) return core::Fail("unknown session");
    // Room, sender and id stay empty: the cleartext event brings only a type and its content.
    return MakeEvent("m.room.message", "", "", "", c["inner"]);
  }
};

// The relation stands beside the ciphertext, in the outer event, and the engine does not return
// it, so the thread id can only come from there. The second message has no relation and must not
// inherit that of the one before.
TEST_F(ListenerTest, EncryptedThreadRepliesKeepTheirThread) {
  StartListener(std::make_shared<InnerEngine>());
  auto root = hs.SendText(group, "alice", "root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(hs.Send(group, "alice",
                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"inner", {{"msgtype", "m.text"}, {"body", "secret in thread"}}},
                       {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", *root}}}},
                      "m.room.encrypted"));
  ASSERT_TRUE(hs.Send(group, "alice",
                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"inner", {{"msgtype", "m.text"}, {"body", "secret outside"}}}},
                      "m.room.encrypted"));
  Settle(group);
  ASSERT_TRUE(intake.Find("secret in thread") && intake.Find("secret outside"));
  EXPECT_EQ(intake.Find("secret in thread")->ThreadID, *root);
  EXPECT_EQ(intake.Find("secret outside")->ThreadID, "");
}

TEST_F(ListenerTest, InterceptorTakesMessages) {
  interceptAll = true;
  StartListener();
  ASSERT_TRUE(hs.SendText(group, "alice", "taken"));
  Settle(group);
  // Settle waits for the interceptor only, and handlers run later on their own. Without this pause
  // the check could pass before a wrongly started handler had recorded anything.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(intake.Handled(), 0u);
}

TEST_F(ListenerTest, InvitesAreJoinedAndMembershipsReported) {
  StartListener();
  auto forBot = hs.CreateRoom("bob", testsupport::RoomOptions{.invite = {bot.user_id}});
  // The bot has no part in this room; it shows that an invitation to someone else does not make
  // the agent join.
  auto forAlice = hs.CreateRoom("bob", testsupport::RoomOptions{.invite = {alice.user_id}});
  ASSERT_TRUE(forBot && forAlice);
  ASSERT_TRUE(WaitUntil([&] { return hs.Membership(*forBot, bot.user_id) == "join"; }));
  ASSERT_TRUE(hs.Leave(group, "bob"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(intake.mu);
    // Each entry reads room|user|membership, as the notify callback in StartListener builds it.
    // The lock is needed because the listener may still be adding entries.
    auto& m = intake.memberships;
    return std::find(m.begin(), m.end(), group + "|" + bob.user_id + "|leave") != m.end();
  }));
  std::lock_guard lock(intake.mu);
  auto& m = intake.memberships;
  EXPECT_NE(std::find(m.begin(), m.end(), *forBot + "|" + bot.user_id + "|invite"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), *forBot + "|" + bot.user_id + "|join"), m.end());
  // Another user's invitation is not the agent's business.
  EXPECT_EQ(hs.Membership(*forAlice, bot.user_id), std::nullopt);
}

TEST_F(ListenerTest, FailedAutoJoinIsRetriedByALaterInvite) {
  StartListener();
  testsupport::Fault f;
  f.method = "POST";
  f.path = "/_matrix/client/v3/join/*";
  f.status = 500;
  // Set before the room exists, so that it meets the join which the first invitation causes.
  hs.InjectFault(f);
  auto r = hs.CreateRoom("bob", testsupport::RoomOptions{.invite = {bot.user_id}});
  ASSERT_TRUE(r);
  // The text after the assertion is built only when it fails; it lists the requests hs received
  // with their status.
  ASSERT_TRUE(WaitUntil([&] { return hs.Requests("/_matrix/client/v3/join/*").size() == 1; }))
      << [&] {
           std::string s;
           for (const auto& q : hs.Requests()) s += q.method + " " + q.path + " " + std::to_string(q.status) + "\n";
           return s;
         }();
  // The failed join changed nothing on the homeserver, so the invitation is still open.
  EXPECT_EQ(hs.Membership(*r, bot.user_id), "invite");
  ASSERT_TRUE(hs.Leave(*r, "bot"));  // reject, then get invited again
  ASSERT_TRUE(hs.Invite(*r, "bob", bot.user_id));
  EXPECT_TRUE(WaitUntil([&] { return hs.Membership(*r, bot.user_id) == "join"; }));
}

// Conversations are handled in parallel: a slow answer in one room does not hold up another
// room, while the messages of one room keep their order.
TEST_F(ListenerTest, HandlersRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  bool secondStarted = false;
  onHandle = [&](const MessageContext& m) {
    std::unique_lock lock(mu);
    if (m.Content == "slow") {
      // Waiting releases the lock, so the other handler can set the flag. If rooms were handled
      // one after another, this would run its full 5 s and break the 4 s limit below. The
      // predicate also covers "quick" coming first.
      cv.wait_for(lock, 5s, [&] { return secondStarted; });
    } else if (m.Content == "quick") {
      secondStarted = true;
      cv.notify_all();
    }
  };
  StartListener();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(hs.SendText(group, "alice", "slow"));
  ASSERT_TRUE(hs.SendText(dm, "alice", "quick"));
  ASSERT_TRUE(WaitUntil([&] { return intake.Handled() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(ListenerTest, MessagesOfOneRoomAreHandledInOrder) {
  // Atomic because handlers may run on different threads. running counts the group's handlers at
  // work, and overlaps counts each start that finds another one still busy.
  std::atomic<int> running{0}, overlaps{0};
  onHandle = [&](const MessageContext& m) {
    if (m.RoomID != group) return;
    if (++running > 1) ++overlaps;
    // Keeps each handler busy long enough for an overlap to show.
    std::this_thread::sleep_for(2ms);
    --running;
  };
  StartListener();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_TRUE(hs.SendText(group, "alice", sent.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return intake.Handled() == 20; }, 20s));
  std::vector<std::string> got;
  {
    std::lock_guard lock(intake.mu);
    for (const auto& m : intake.handled) got.push_back(m.Content);
  }
  EXPECT_EQ(got, sent);
  // Checked besides the order, since handlers that overlap could still finish in the right order
  // by chance.
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace shell::matrix::testing
