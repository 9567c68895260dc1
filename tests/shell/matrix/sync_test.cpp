/*
 * Runs a Matrix client's sync loop against the live test homeserver and checks what reaches its
 * callbacks, its stored position and its crypto engine. A typical test builds a client for the
 * bot, hands it with a recorder to Start, makes alice act through the homeserver, and then waits
 * for the recorder to show the effect. Callbacks run on the loop's thread while the test body
 * polls from its own, so the recorder, the gated store and the recording engine each guard their
 * data with a mutex. Injected faults and raw sync answers exercise the error paths. Two further
 * tests use the file-backed position store directly, without a homeserver.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/matrix/client.h"
#include "shell/matrix/sync_store.h"
#include "tests/shell/matrix/matrix_test_util.h"

namespace shell::matrix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be examined counts as inode 0, so a missing file shows up as a differing
// value in a comparison instead of stopping the test.
ino_t SyncFileInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Records what the dispatcher delivers, in order.
struct Recorder {
  // The callbacks keep a pointer to this recorder and run on the sync thread, so the recorder has
  // to outlive the loop. The tests declare client, recorder and runner in that order; destruction
  // runs backwards, so the runner joins its thread before the other two go away.
  void Attach(Client& c) {
    c.OnAnyEvent([this](const core::Context&, const Event& ev) {
      std::lock_guard lock(mu);
      // The type is part of the entry, so events without a text body can still be told apart: a
      // topic change is logged as "any:m.room.topic:".
      log.push_back("any:" + ev.type + ":" + BodyOf(ev));
      events.push_back(ev);
    });
    c.OnEvent("m.room.message", [this](const core::Context&, const Event& ev) {
      std::lock_guard lock(mu);
      log.push_back("msg:" + BodyOf(ev));
      bodies.push_back(BodyOf(ev));
    });
    c.OnEvent("m.room.member", [this](const core::Context&, const Event& ev) {
      std::lock_guard lock(mu);
      members.push_back(ev.roomId + "|" + ev.stateKey.value_or("") + "|" + ev.Membership());
    });
  }
  // Must cope with the malformed events some tests inject: find on JSON that is not an object
  // gives end(), and a body that is not a string, such as an array, takes the fallback instead of
  // throwing.
  static std::string BodyOf(const Event& ev) {
    auto it = ev.Content().find("body");
    return it != ev.Content().end() && it->is_string() ? it->get<std::string>() : "";
  }
  // Returns a copy made under the lock, so the caller can walk it while the sync thread goes on
  // appending.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  // Takes mu through Bodies. The mutex is not recursive, so a caller already holding mu would
  // deadlock here.
  bool HasBody(const std::string& b) {
    auto all = Bodies();
    return std::find(all.begin(), all.end(), b) != all.end();
  }
  // Guards the vectors below, which the sync thread fills while the test reads them.
  std::mutex mu;
  std::vector<std::string> log, bodies, members;
  std::vector<Event> events;
};

class SyncTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // code below would go on with a homeserver or accounts that are not there.
    if (HasFatalFailure()) return;
    auto r = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
    ASSERT_TRUE(r);
    room = *r;
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    dir = std::filesystem::temp_directory_path() /
          ("matrix-sync-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a directory under the same name, and a stale position file in it
    // would change where a client starts.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Starts a client for the bot with a recorder; waits until its first sync is done.
  std::unique_ptr<SyncRunner> Start(Client& c, Recorder& rec) {
    // Callbacks are registered before the loop starts, so the events of the first sync are
    // recorded as well.
    rec.Attach(c);
    auto runner = std::make_unique<SyncRunner>([&c](const core::Context& ctx) { return c.Sync(ctx); });
    // A position that is no longer empty marks the first sync as done. With a stored position it
    // may be set before the server has accepted it, which is why
    // RejectedStoredPositionStartsAfresh waits once more. An EXPECT is used because this function
    // still has to return the runner.
    EXPECT_TRUE(WaitUntil([&] { return !c.SyncPosition().empty(); }));
    return runner;
  }

  std::string room;
  std::filesystem::path dir;
};

TEST_F(SyncTest, DeliversEventsInOrderToAllAndTypeCallbacks) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.SendText(room, "alice", "one"));
  ASSERT_TRUE(hs.SendState(room, "alice", "m.room.topic", "", {{"topic", "t"}}));
  ASSERT_TRUE(hs.Send(room, "alice", {{"anything", 1}}, "org.example.unknown"));
  ASSERT_TRUE(hs.SendText(room, "alice", "two"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("two"); }));
  runner->Stop();
  std::lock_guard lock(rec.mu);
  // Six entries: two for "one" (any, then msg), one for the topic, one for the unknown type and
  // two for "two". Only the tail is compared because the first sync has already logged the room's
  // state.
  std::vector<std::string> tail(rec.log.end() - 6, rec.log.end());
  EXPECT_THAT(tail, ElementsAre("any:m.room.message:one", "msg:one", "any:m.room.topic:",
                                "any:org.example.unknown:", "any:m.room.message:two", "msg:two"));
  EXPECT_EQ(rec.events.back().roomId, room);
  EXPECT_EQ(rec.events.back().sender, alice.user_id);
  EXPECT_FALSE(rec.events.back().eventId.empty());
}

// Messages from before the first sync are history, memberships are not.
TEST_F(SyncTest, FirstSyncSkipsOldMessagesButKeepsState) {
  // Sent before the client exists, so it can only turn up in the timeline of the first sync.
  ASSERT_TRUE(hs.SendText(room, "alice", "old"));
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.SendText(room, "alice", "new"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("new"); }));
  EXPECT_THAT(rec.Bodies(), ElementsAre("new"));
  // Taken after Bodies, which locks the same mutex itself. The loop is still running here; the
  // lock is declared after the runner and so is released before the runner's destructor joins the
  // thread.
  std::lock_guard lock(rec.mu);
  EXPECT_THAT(rec.members, ::testing::Contains(room + "|" + bot.user_id + "|join"));
  // Only the current state: not the invitation that preceded the join.
  EXPECT_THAT(rec.members, ::testing::Not(::testing::Contains(room + "|" + bot.user_id + "|invite")));
}

// The first sync (the whole state of every room) asks for gzip; the next ones, a few
// events each on the path of every message, ask for no compression.
TEST_F(SyncTest, OnlyTheFirstSyncAsksForGzip) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.SendText(room, "alice", "after the first sync"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("after the first sync"); }));
  runner->Stop();
  auto syncs = hs.Requests("/_matrix/client/v3/sync");
  // One request for the first sync and at least one more that brought the message. The first is
  // recognised by its missing since parameter.
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].query.find("since="), std::string::npos) << syncs[0].query;
  EXPECT_EQ(syncs[0].accept_encoding, "gzip");
  for (size_t i = 1; i < syncs.size(); ++i) EXPECT_EQ(syncs[i].accept_encoding, "") << i;
}

TEST_F(SyncTest, InvitationsReachTheMembershipCallback) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  auto other = hs.CreateRoom("alice", testsupport::RoomOptions{.invite = {bot.user_id}});
  ASSERT_TRUE(other);
  // Same "room|state key|membership" form that the recorder writes. The state key of a membership
  // event is the user it concerns, here the invited bot and not alice.
  const std::string want = *other + "|" + bot.user_id + "|invite";
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(rec.mu);
    return std::find(rec.members.begin(), rec.members.end(), want) != rec.members.end();
  }));
}

TEST_F(SyncTest, CancelEndsTheLoopMidLongPoll) {
  auto client = NewClient(Cfg(bot));
  // Replaces the options NewClient installed, before the loop starts. A 30 s poll makes sure that
  // a quick end can only come from the cancellation and not from a poll that ran out.
  SyncOptions slow = FastSync();
  slow.pollTimeout = 30s;
  client->SetSyncOptions(slow);
  Recorder rec;
  auto runner = Start(*client, rec);
  size_t n = SyncRequests();
  // The next request is the long-poll that waits for events.
  std::this_thread::sleep_for(200ms);
  // Requests are counted once answered, so an unchanged count over 200 ms means the loop is
  // waiting in one poll and not spinning through many short ones.
  EXPECT_EQ(SyncRequests(), n);
  auto start = std::chrono::steady_clock::now();
  runner->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  // Cancellation is reported as an error of its own kind, so a caller can tell it from a loop that
  // broke down.
  ASSERT_FALSE(runner->Result());
  EXPECT_EQ(runner->Result().error().Kind(), core::ErrorKind::Cancelled);
}

TEST_F(SyncTest, SurvivesHomeserverRestart) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.SendText(room, "alice", "before"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("before"); }));
  // The client's base URL was fixed when it was built, so the homeserver has to come back on the
  // same port to be found again.
  int port = hs.Port();
  hs.Stop();
  std::this_thread::sleep_for(300ms);  // the loop fails and backs off meanwhile
  ASSERT_TRUE(hs.Start(port));
  ASSERT_TRUE(hs.SendText(room, "alice", "after"));
  EXPECT_TRUE(WaitUntil([&] { return rec.HasBody("after"); }));
  EXPECT_FALSE(runner->Done());
}

// A restarted agent resumes from its stored position: nothing old again, nothing new lost.
TEST_F(SyncTest, RestartResumesFromStoredPosition) {
  const std::string file = (dir / FileSyncStore::kFileName).string();
  {
    // The inner scope ends the first run: leaving it stops the runner and drops the client, so
    // nothing is listening when the "while away" messages are sent.
    auto client = NewClient(Cfg(bot));
    client->SetSyncStore(std::make_shared<FileSyncStore>(file, bot.user_id));
    Recorder rec;
    auto runner = Start(*client, rec);
    ASSERT_TRUE(hs.SendText(room, "alice", "first"));
    ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("first"); }));
    // Wait until the position after "first" is on disk.
    ASSERT_TRUE(WaitUntil([&] {
      // A new store object for each try reads what is really in the file, not something the
      // client's own store might remember. Leaving earlier could resume from a position before
      // "first" and deliver it again.
      auto pos = FileSyncStore(file, bot.user_id).LoadPosition();
      return pos && *pos == client->SyncPosition();
    }));
  }
  ASSERT_TRUE(hs.SendText(room, "alice", "while away 1"));
  ASSERT_TRUE(hs.SendText(room, "alice", "while away 2"));

  auto client = NewClient(Cfg(bot));
  client->SetSyncStore(std::make_shared<FileSyncStore>(file, bot.user_id));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.SendText(room, "alice", "later"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("later"); }));
  // The recorder is new, so a replayed "first" would appear here. The two messages sent in between
  // must come before "later", in the order they were sent.
  EXPECT_THAT(rec.Bodies(), ElementsAre("while away 1", "while away 2", "later"));
  runner->Stop();
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// A store whose writes wait at a gate until opened: a slow disk.
class GatedStore final : public SyncStore {
 public:
  // No earlier position, so the client begins with a full first sync.
  core::Result<std::string> LoadPosition() override { return std::string(); }
  core::Status SavePosition(const std::string& pos) override {
    // The wait gives up the mutex while it blocks, so Open, Writing and Saved stay usable from the
    // test thread during a stuck save. The position is added only after the gate opens: Writing
    // true with Saved empty means a save has begun but not finished.
    std::unique_lock lock(mu_);
    ++writing_;
    cv_.wait(lock, [&] { return open_; });
    --writing_;
    saved_.push_back(pos);
    return core::Ok();
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Never set back, so later saves pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  bool Writing() {
    std::lock_guard lock(mu_);
    return writing_ > 0;
  }
  std::vector<std::string> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int writing_ = 0;
  std::vector<std::string> saved_;
};

// Storing the position never holds up the next /sync; the newest position is still stored
// once the loop ends.
TEST_F(SyncTest, SlowPositionStoreDoesNotDelayMessages) {
  auto store = std::make_shared<GatedStore>();
  auto client = NewClient(Cfg(bot));
  client->SetSyncStore(store);
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(WaitUntil([&] { return store->Writing(); }));  // stuck on the first position
  ASSERT_TRUE(hs.SendText(room, "alice", "one"));
  ASSERT_TRUE(hs.SendText(room, "alice", "two"));
  EXPECT_TRUE(WaitUntil([&] { return rec.HasBody("two"); }));
  // Both messages have arrived although not one save has finished, so polling does not depend on
  // the store.
  EXPECT_TRUE(store->Saved().empty());

  // Has to come before Stop: Stop joins the loop, which sees its newest position stored before it
  // ends, and with the gate shut that join could wait for ever.
  store->Open();
  runner->Stop();
  ASSERT_FALSE(store->Saved().empty());
  // At most two saves: the first position, held at the gate, and then the newest one. The
  // positions reached in between are skipped, which is harmless because a resume needs only the
  // latest.
  EXPECT_EQ(store->Saved().back(), client->SyncPosition());
  EXPECT_LE(store->Saved().size(), 2u);  // positions queued behind a write collapse
}

TEST_F(SyncTest, RejectedStoredPositionStartsAfresh) {
  const std::string file = (dir / FileSyncStore::kFileName).string();
  // Written through the real store, so the file itself is well formed and only the homeserver can
  // find the position unusable.
  ASSERT_TRUE(FileSyncStore(file, bot.user_id).SavePosition("garbage"));
  auto client = NewClient(Cfg(bot));
  client->SetSyncStore(std::make_shared<FileSyncStore>(file, bot.user_id));
  Recorder rec;
  auto runner = Start(*client, rec);
  // A message sent before the fresh first sync would be history to it: wait for that sync.
  ASSERT_TRUE(WaitUntil([&] {
    std::string pos = client->SyncPosition();
    return !pos.empty() && pos != "garbage";
  }));
  ASSERT_TRUE(hs.SendText(room, "alice", "hello"));
  EXPECT_TRUE(WaitUntil([&] { return rec.HasBody("hello"); }));
}

TEST(FileSyncStoreTest, ReadsOnlyItsOwnWellFormedFile) {
  auto dir = std::filesystem::temp_directory_path() / ("syncstore-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "pos.json").string();

  FileSyncStore store(file, "@a:x");
  // The file does not exist yet. That is a normal first start and must not be reported as an
  // error.
  auto empty = store.LoadPosition();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  ASSERT_TRUE(store.SavePosition("s42"));
  EXPECT_EQ(*store.LoadPosition(), "s42");
  // The file names the account it belongs to; a store for another account must not hand out "s42",
  // as a position is only valid for the user who got it.
  EXPECT_EQ(*FileSyncStore(file, "@other:x").LoadPosition(), "");
  // Readable and writable by the owner alone, mode 0600; any further permission bit fails the
  // comparison.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Unlike a missing file, a damaged one is an error: cut-off JSON, an array where an object
  // belongs, or a number as the position.
  for (std::string bad : {"", "{\"next_batch\":", "[1]", "{\"user_id\":\"@a:x\",\"next_batch\":5}"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(store.LoadPosition()) << bad;
  }
  // Saving does not create missing parent directories; it reports the failure.
  FileSyncStore nowhere((dir / "no" / "such" / "dir.json").string(), "@a:x");
  EXPECT_FALSE(nowhere.SavePosition("s1"));
  std::filesystem::remove_all(dir);
}

// Saving reuses the position file and its spare: after the first save no save creates
// a file (the inode pair stays the same), the live file is exactly the newest position (a
// longer older one is cut), and whatever an interrupted run left in the spare is never read.
TEST(FileSyncStoreTest, SavesReuseTheFileAndItsSpare) {
  struct Case {
    const char* name;
    const char* liveBefore;   // content of the position file before the first save, or null
    const char* spareBefore;   // content of the spare before the first save, or null
  };
  const Case cases[] = {
      {"fresh directory", nullptr, nullptr},
      {"position of an earlier run", R"({"next_batch":"s0","user_id":"@a:x"})", nullptr},
      {"torn spare of an interrupted save", R"({"next_batch":"s0","user_id":"@a:x"})",
       "{\"next_batch\":\"a-very-long-position-that-was-never-fini"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("syncspare-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "pos.json").string();
    const std::string spare = file + FileSyncStore::kSpareSuffix;
    if (c.liveBefore) std::ofstream(file) << c.liveBefore;
    if (c.spareBefore) std::ofstream(spare) << c.spareBefore;

    FileSyncStore store(file, "@a:x");
    auto inodes = [&] {
      // A set, because the comparison must not depend on which of the two files currently bears
      // which name: if a save swaps them, the pair {A, B} still equals {B, A}, while a newly
      // created file brings in a new inode.
      return std::set<ino_t>{SyncFileInode(file), SyncFileInode(spare)};
    };
    std::set<ino_t> pair;
    // The lengths vary on purpose: 21 characters, then 2, then 6. Writing a short position over a
    // longer one without cutting the file would leave the old tail behind, and the exact text
    // comparison below would show it.
    const std::vector<std::string> positions = {"s1_long_position_9999", "s2", "s3_mid", "s4", "s5"};
    for (size_t i = 0; i < positions.size(); ++i) {
      ASSERT_TRUE(store.SavePosition(positions[i]));
      EXPECT_EQ(*store.LoadPosition(), positions[i]);
      // Read back through a second store object too, so the value must come from the file.
      EXPECT_EQ(*FileSyncStore(file, "@a:x").LoadPosition(), positions[i]);
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The JSON library sorts object keys, so the expected text does not depend on the order in
      // which they are written here.
      EXPECT_EQ(text, json({{"user_id", "@a:x"}, {"next_batch", positions[i]}}).dump());
      // The first save may still have to create files, so the reference pair is taken just after
      // it.
      if (i == 0) pair = inodes();
      if (i > 0) {
        EXPECT_EQ(inodes(), pair) << "save " << i << " created a file";
      }
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_TRUE(e.path() == file || e.path() == spare) << e.path();
      ++files;
    }
    // Exactly the position file and its spare, also in the case that began with an empty
    // directory.
    EXPECT_EQ(files, 2u);
  }
  std::filesystem::remove_all(dir);
}

// Bad answers from the homeserver: the loop logs, backs off and goes on.
TEST_F(SyncTest, BadSyncAnswersNeverStopTheLoop) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  // A sync body that stays at the same position but carries broken events, one repeated
  // event and events of unknown types.
  auto first = hs.SendText(room, "alice", "first");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("first"); }));
  // The forged answer repeats the current position, so when the loop accepts it the next poll goes
  // on from the same place and no real message is skipped.
  const std::string at = client->SyncPosition();
  // The homeserver's own copy of "first", with its original event id, which lets the client
  // recognise it as already delivered.
  json repeated = hs.Timeline(room).back().ToJSON();
  json broken = {
      {"next_batch", at},
      {"rooms",
       {{"join",
         {{room,
           {{"timeline",
             {{"events",
               json::array({1, "x", nullptr, json::array(), json{{"type", 5}},
                            json{{"type", "m.room.message"}, {"content", "text"}},
                            json{{"type", "m.room.message"}, {"sender", 7}, {"event_id", "$w1"},
                                 {"content", {{"body", json::array()}}}},
                            json{{"type", "m.room.member"}, {"state_key", 3}, {"event_id", "$w2"}},
                            json{{"type", "x.unknown"}, {"event_id", "$w3"}},
                            repeated})}}},
            {"state", "not an object"}}},
          {"!other:x", "nonsense"}}},
        {"invite", {{"!inv:x", {{"invite_state", {{"events", json::array({json{{"type", "m.room.member"}}})}}}}}}},
        {"leave", json::array()}}},
      {"to_device", {{"events", "no"}}},
      {"device_lists", {{"changed", {1, 2}}}},
      {"device_one_time_keys_count", {{"signed_curve25519", "many"}}}};

  struct Case {
    std::string name;
    int status;
    std::optional<std::string> body;
    std::optional<int64_t> retryAfterMs;
  };
  std::vector<Case> cases = {
      {"not JSON", 200, "<html>oops</html>", std::nullopt},
      {"truncated JSON", 200, R"({"next_batch":"s9","rooms":{"join":{)", std::nullopt},
      {"JSON without next_batch", 200, R"({"rooms":{}})", std::nullopt},
      {"wrongly typed members", 200, broken.dump(), std::nullopt},
      {"server error", 502, std::nullopt, std::nullopt},
      {"gateway page", 504, "<html>timeout</html>", std::nullopt},
      {"rate limited", 429, std::nullopt, 150},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Fault f;
    f.method = "GET";
    f.path = "/_matrix/client/v3/sync";
    f.status = c.status;
    f.body = c.body;
    f.retry_after_ms = c.retryAfterMs;
    // Each fault is paired with a fresh text, "after fault 1", "after fault 2" and so on, so the
    // wait below cannot be met by a message of an earlier case. The message also wakes a poll that
    // was already waiting, after which the loop asks again.
    hs.InjectFault(f);
    std::string body = "after fault " + std::to_string(++i);
    ASSERT_TRUE(hs.SendText(room, "alice", body));
    ASSERT_TRUE(WaitUntil([&] { return rec.HasBody(body); }));
  }
  // None of the faults may count as final; contrast RejectedTokenEndsTheLoop, where the loop does
  // return.
  EXPECT_FALSE(runner->Done());
  // The repeated event was not delivered a second time.
  auto bodies = rec.Bodies();
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "first"), 1);
}

// Hostile events inside one sync answer: the others of the answer still arrive, the bad
// bytes become U+FFFD and the nesting is cut, and the loop goes on.
TEST_F(SyncTest, HostileEventsCostNothingButThemselves) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  const std::string at = client->SyncPosition();
  // Builds the event as raw text because the JSON library refuses to serialise invalid UTF-8.
  // bodyJSON is a complete JSON value including its quotes, and extra is pasted in behind it as
  // further members of content.
  auto message = [&](const std::string& id, const std::string& bodyJSON,
                     const std::string& extra = "") {
    return R"({"type":"m.room.message","event_id":")" + id + R"(","sender":")" +
           alice.user_id + R"(","content":{"msgtype":"m.text","body":)" + bodyJSON + extra +
           "}}";
  };
  std::string deep;
  // 100000 nested arrays, enough to exhaust the stack of a parser or destructor that recurses once
  // per level.
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  const std::string events = message("$deep", R"("deep")", R"(,"x":)" + deep) + "," +
                             message("$byte", "\"bad\xFF" "byte\"") + "," +
                             message("$lone", R"("lone \ud800 half")") + "," +
                             message("$plain", R"("plain")");
  testsupport::Fault f;
  f.method = "GET";
  f.path = "/_matrix/client/v3/sync";
  f.status = 200;
  // Again the current position, so "wake" still arrives through a later, genuine answer.
  f.body = R"({"next_batch":")" + at + R"(","rooms":{"join":{")" + room +
           R"(":{"timeline":{"events":[)" + events + "]}}}}}";
  hs.InjectFault(f);
  ASSERT_TRUE(hs.SendText(room, "alice", "wake"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("plain") && rec.HasBody("wake"); }));
  EXPECT_TRUE(rec.HasBody("deep"));
  // EF BF BD is U+FFFD in UTF-8: the single bad byte turns into one replacement character and the
  // text around it stays.
  EXPECT_TRUE(rec.HasBody("bad\xEF\xBF\xBD" "byte"));
  EXPECT_TRUE(rec.HasBody("lone \xEF\xBF\xBD half"));
  ASSERT_TRUE(hs.SendText(room, "alice", "after"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("after"); }));
  EXPECT_FALSE(runner->Done());
}

TEST_F(SyncTest, RateLimitWaitsAsTold) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  // Taken before the fault is set, so the measured time covers the whole wait.
  auto t0 = std::chrono::steady_clock::now();
  testsupport::Fault f;
  f.method = "GET";
  f.path = "/_matrix/client/v3/sync";
  f.status = 429;
  f.retry_after_ms = 600;
  hs.InjectFault(f);
  // The first message wakes a pending long-poll, so the second meets the fault at the latest.
  ASSERT_TRUE(hs.SendText(room, "alice", "wake"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("wake"); }));
  ASSERT_TRUE(hs.SendText(room, "alice", "after limit"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("after limit"); }));
  auto limited = hs.Requests("/_matrix/client/v3/sync");
  // Exactly one request was refused, so the delay measured below stems from a single wait and not
  // from several added up.
  EXPECT_EQ(std::count_if(limited.begin(), limited.end(),
                          [](const auto& r) { return r.status == 429; }),
            1);
  // With the fast test back-off (20 ms) only the server's 600 ms explains this wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(SyncTest, RejectedTokenEndsTheLoop) {
  auto client = NewClient(Cfg(bot));
  Recorder rec;
  auto runner = Start(*client, rec);
  ASSERT_TRUE(hs.RevokeToken(bot.access_token));
  // The message ends a poll that may have been accepted before the token was revoked; the loop's
  // next request then carries the dead token.
  ASSERT_TRUE(hs.SendText(room, "alice", "wake"));
  // The runner is not stopped here: the loop has to return by itself, since retrying with a
  // rejected token cannot succeed.
  ASSERT_TRUE(WaitUntil([&] { return runner->Done(); }));
  ASSERT_FALSE(runner->Result());
  EXPECT_THAT(runner->Result().error().Message(), HasSubstr("M_UNKNOWN_TOKEN"));
}

// The crypto seam: keys and device data reach the engine before room events; encrypted
// events are dispatched, then their cleartext.
class RecordingEngine : public NoopCryptoEngine {
 public:
  void ProcessSync(const core::Context&, const SyncCryptoData& d) override {
    std::lock_guard lock(mu);
    for (const auto& e : d.toDevice) toDevice.push_back(e.type);
    // Later counts replace earlier ones per algorithm, as each sync reports the current number and
    // not a change.
    for (const auto& [alg, n] : d.oneTimeKeyCounts) counts[alg] = n;
    log.push_back("sync");
  }
  void ObserveStateEvent(const core::Context&, const Event& ev) override {
    std::lock_guard lock(mu);
    if (ev.type == "m.room.encryption") encryptedRooms.insert(ev.roomId);
  }
  // Stands in for real decryption: the cleartext lies in the content under "inner", and an event
  // without it fails like one whose session is unknown. The lookup on constant JSON requires the
  // key to exist, so an "inner" must carry "content". Only the inner type and content are passed
  // on; the room, sender and event id of ev are not.
  core::Result<Event> Decrypt(const core::Context&, const Event& ev) override {
    const json& c = ev.Content();
    if (!c.contains("inner")) return core::Fail("no session");
    return MakeEvent(c["inner"].value("type", ""), "", "", "", c["inner"]["content"]);
  }
  std::mutex mu;
  std::vector<std::string> toDevice, log;
  std::map<std::string, int64_t> counts;
  std::set<std::string> encryptedRooms;
};

TEST_F(SyncTest, CryptoEngineSeesSyncDataAndDecrypts) {
  // Created before the client starts, so the room's encryption state is part of the first sync.
  auto enc = hs.CreateRoom("alice",
                           testsupport::RoomOptions{.join = {bot.user_id}, .encrypted = true});
  ASSERT_TRUE(enc);
  auto engine = std::make_shared<RecordingEngine>();
  auto client = NewClient(Cfg(bot));
  client->SetCryptoEngine(engine);
  Recorder rec;
  auto runner = Start(*client, rec);
  {
    // No waiting is needed, since Start returns only after the first sync has been processed. The
    // block releases the engine's mutex before the wait below locks it again.
    std::lock_guard lock(engine->mu);
    EXPECT_TRUE(engine->encryptedRooms.contains(*enc));
  }
  ASSERT_TRUE(hs.SendToDevice("alice", bot.user_id, bot.device_id, "m.room_key", {{"k", 1}}));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(engine->mu);
    return !engine->toDevice.empty();
  }));
  json inner = {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "secret"}}}};
  ASSERT_TRUE(hs.Send(*enc, "alice", {{"algorithm", "x"}, {"inner", inner}}, "m.room.encrypted"));
  ASSERT_TRUE(hs.Send(*enc, "alice", {{"algorithm", "x"}}, "m.room.encrypted"));  // undecryptable
  ASSERT_TRUE(hs.SendText(*enc, "alice", "marker"));
  ASSERT_TRUE(WaitUntil([&] { return rec.HasBody("marker"); }));
  std::lock_guard lock(rec.mu);
  // Six entries again: three for the readable event (encrypted, then its cleartext to both
  // callbacks), one for the event that cannot be decrypted, and two for the marker.
  std::vector<std::string> tail(rec.log.end() - 6, rec.log.end());
  EXPECT_THAT(tail, ElementsAre("any:m.room.encrypted:", "any:m.room.message:secret",
                                "msg:secret", "any:m.room.encrypted:", "any:m.room.message:marker",
                                "msg:marker"));
  auto it = std::find_if(rec.events.begin(), rec.events.end(),
                         [](const Event& e) { return e.decrypted; });
  ASSERT_NE(it, rec.events.end());
  // The engine returned none of these, so the client must have carried them over from the
  // encrypted event.
  EXPECT_EQ(it->roomId, *enc);
  EXPECT_EQ(it->sender, alice.user_id);
  EXPECT_FALSE(it->eventId.empty());
  // Counts the second encrypted event, the one without "inner".
  EXPECT_EQ(client->Health().undecryptable, 1);
}

}  // namespace
}  // namespace shell::matrix::testing
