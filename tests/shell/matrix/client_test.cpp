/*
 * Runs the Matrix client against the fixture's test homeserver and checks both sides of each
 * exchange: what the call returns and what the server stored or logged. SetUp creates a room with
 * the bot already in it and a client for that bot; a test then calls the client and looks at the
 * timeline, request log, typing log, presence, profile or media. Injected faults make chosen paths
 * fail, which shows how errors are worded and classified. Small crypto engines plugged into the
 * client exercise the encrypted send path, and the Markdown tests call the renderer directly
 * without a server.
 */
#include "shell/matrix/client.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/matrix/markdown.h"
#include "tests/shell/matrix/matrix_test_util.h"

namespace shell::matrix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ClientTest : public MatrixFixture {
 protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check stops the
    // rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    testsupport::RoomOptions ro;
    // The bot is a member from the start, so tests can send at once without a join request of
    // their own.
    ro.join = {bot.user_id};
    auto r = hs.CreateRoom("alice", ro);
    ASSERT_TRUE(r) << r.error().Message();
    room = *r;
    client = NewClient(Cfg(bot));
    ASSERT_TRUE(client);
  }
  core::Context ctx = core::Context::Background();
  std::string room;
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, NewNeedsTokenAndMakesNoRequest) {
  // Empties the log so that the last check of this test sees just what Client::New itself caused.
  hs.ClearRequests();
  config::MatrixCfg cfg = Cfg(bot);
  cfg.access_token_env = "MATRIX_TEST_SURELY_UNSET";
  // Guards against a variable of this name in the environment the tests run in.
  unsetenv(cfg.access_token_env.c_str());
  auto c = Client::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "env var MATRIX_TEST_SURELY_UNSET is not set");

  // A variable that is set but empty gets the same error as one that is unset.
  setenv("MATRIX_TEST_EMPTY_TOKEN", "", 1);
  cfg.access_token_env = "MATRIX_TEST_EMPTY_TOKEN";
  c = Client::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "env var MATRIX_TEST_EMPTY_TOKEN is not set");

  // A token pasted where the variable's name belongs is refused without being repeated.
  for (std::string pasted : {"syt-Ym90.secret+token", "abc def", "9LIVES", "${TOKEN}"}) {
    cfg.access_token_env = pasted;
    c = Client::New(cfg);
    ASSERT_FALSE(c) << pasted;
    // Comparing the whole message proves that the pasted value is not in it. The four samples
    // break the rules for a name in different ways: punctuation, a space, a leading digit, and
    // shell syntax.
    EXPECT_EQ(c.error().Message(),
              "access_token_env is not a valid environment variable name (write the "
              "variable's name there, not its value)");
  }

  cfg = Cfg(bot);
  // The scheme is turned down while the client is being built, before anything goes over the
  // network.
  cfg.homeserver = "ftp://example.org";
  c = Client::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("create matrix client: "));

  cfg = Cfg(bot);
  cfg.device_id = "DEVX";
  c = Client::New(cfg);
  ASSERT_TRUE(c);
  // The configured device id is available right after construction, without asking the server.
  EXPECT_EQ((*c)->DeviceID(), "DEVX");
  EXPECT_TRUE(hs.Requests().empty());
}

// What each message operation puts on the wire, member for member.
TEST_F(ClientTest, MessageContentIsExactlyAsSpecified) {
  // Real events, so that the replies, threads, edits and reactions below point at ids the server
  // knows.
  auto root = hs.SendText(room, "alice", "root");
  auto answer = hs.SendText(room, "alice", "question");
  ASSERT_TRUE(root && answer);
  const std::string R = *root, Q = *answer;
  const std::string boldHTML = "<p><strong>hola</strong></p>\n";
  // Builds the content expected for "**hola**" and lays the extra members over it, so a case lists
  // just what differs from a plain Markdown message.
  auto md = [&](json extra) {
    json c = {{"msgtype", "m.text"},
              {"body", "**hola**"},
              {"format", "org.matrix.custom.html"},
              {"formatted_body", boldHTML}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  struct Case {
    std::string name;
    // The send is kept as a closure and runs in the loop below, so each case's event is the newest
    // in the room when it is checked.
    std::function<core::Status()> send;
    std::string type;
    json content;
  };
  // Points worth knowing when changing the relations: a thread message without a reply target
  // names the thread root R in m.in_reply_to; with neither root nor target, both m.in_reply_to and
  // is_falling_back are left out. An edit carries the text twice, with a "* " prefix outside for
  // clients that don't understand edits, and unprefixed in m.new_content.
  std::vector<Case> cases = {
      {"text", [&] { return client->SendText(ctx, room, "plain *text*"); }, "m.room.message",
       {{"msgtype", "m.text"}, {"body", "plain *text*"}}},
      {"markdown", [&] { return client->SendMarkdown(ctx, room, "**hola**"); }, "m.room.message",
       md(json::object())},
      {"reply", [&] { return client->SendReplyMarkdown(ctx, room, Q, "**hola**"); },
       "m.room.message", md({{"m.relates_to", {{"m.in_reply_to", {{"event_id", Q}}}}}})},
      {"thread with reply target",
       [&] { return client->SendThreadMarkdown(ctx, room, R, Q, "**hola**"); }, "m.room.message",
       md({{"m.relates_to",
            {{"rel_type", "m.thread"},
             {"event_id", R},
             {"m.in_reply_to", {{"event_id", Q}}},
             {"is_falling_back", true}}}})},
      {"thread without reply target",
       [&] { return client->SendThreadMarkdown(ctx, room, R, "", "**hola**"); }, "m.room.message",
       md({{"m.relates_to",
            {{"rel_type", "m.thread"},
             {"event_id", R},
             {"m.in_reply_to", {{"event_id", R}}},
             {"is_falling_back", true}}}})},
      {"thread with nothing to point at",
       [&] { return client->SendThreadMarkdown(ctx, room, "", "", "**hola**"); },
       "m.room.message", md({{"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", ""}}}})},
      {"HTML reply, no Markdown",
       [&] { return client->SendReplyHTML(ctx, room, "", Q, "🔨 a_b", "🔨 <em>a_b</em>"); },
       "m.room.message",
       {{"msgtype", "m.text"},
        {"body", "🔨 a_b"},
        {"format", "org.matrix.custom.html"},
        {"formatted_body", "🔨 <em>a_b</em>"},
        {"m.relates_to", {{"m.in_reply_to", {{"event_id", Q}}}}}}},
      {"HTML in a thread",
       [&] { return client->SendReplyHTML(ctx, room, R, Q, "🔨 a_b", "🔨 <em>a_b</em>"); },
       "m.room.message",
       {{"msgtype", "m.text"},
        {"body", "🔨 a_b"},
        {"format", "org.matrix.custom.html"},
        {"formatted_body", "🔨 <em>a_b</em>"},
        {"m.relates_to",
         {{"rel_type", "m.thread"},
          {"event_id", R},
          {"m.in_reply_to", {{"event_id", Q}}},
          {"is_falling_back", true}}}}},
      {"edit", [&] { return client->EditMessage(ctx, room, Q, "x"); }, "m.room.message",
       {{"msgtype", "m.text"},
        {"body", "* x"},
        {"format", "org.matrix.custom.html"},
        {"formatted_body", "* <p>x</p>\n"},
        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", Q}}},
        {"m.new_content",
         {{"msgtype", "m.text"},
          {"body", "x"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<p>x</p>\n"}}}}},
      {"reaction", [&] { return client->SendReaction(ctx, room, Q, "👍"); }, "m.reaction",
       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", Q}, {"key", "👍"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.send();
    ASSERT_TRUE(st) << st.error().Message();
    auto ev = LastEvent(room);
    EXPECT_EQ(ev.sender, bot.user_id);
    EXPECT_EQ(ev.type, c.type);
    // Whole objects are compared, so an unexpected extra member fails the test just as a missing
    // one does.
    EXPECT_EQ(ev.content, c.content) << ev.content.dump();
  }

  auto id = client->SendMarkdownGetID(ctx, room, "**hola**");
  ASSERT_TRUE(id) << id.error().Message();
  auto ev = LastEvent(room);
  // The returned id must be that of the event the server stored, since callers need it to edit or
  // answer the message later.
  EXPECT_EQ(ev.event_id, *id);
  EXPECT_EQ(ev.content, md(json::object()));
}

TEST(MarkdownTest, RendersTheSupportedSyntax) {
  struct Case {
    std::string markdown;
    std::string want;  // substring of the HTML
  };
  // Each case looks for one telling fragment, which leaves the rest of the renderer's output free
  // to change. The "line one" case fixes that a single newline stays a newline and does not become
  // a <br>.
  std::vector<Case> cases = {
      {"**hola**", "<strong>hola</strong>"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "<table>"},
      {"~~old~~", "<del>old</del>"},
      {"see https://example.org now", "<a href=\"https://example.org\">"},
      {"- [x] done\n- [ ] todo", "type=\"checkbox\""},
      {"\"quoted\" -- and...", "“quoted” – and…"},
      {"text[^1]\n\n[^1]: the note", "footnote"},
      {"line one\nline two", "<p>line one\nline two</p>"},
      {"# Title", "<h1>Title</h1>"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(MarkdownToHTML(c.markdown), HasSubstr(c.want)) << c.markdown;
  }
}

TEST(MarkdownTest, RawHTMLNeverBecomesMarkup) {
  for (std::string md : {"<script>alert(1)</script>", "hi <b onclick=\"x()\">bold</b>",
                         "<img src=x onerror=alert(1)>", "<div>\nblock\n</div>"}) {
    std::string html = MarkdownToHTML(md);
    EXPECT_THAT(html, HasSubstr("raw HTML omitted")) << md;
    // The opening tags are left unclosed so that they match whatever attributes follow. The space
    // in "<b " keeps it from matching other tags that begin with b, such as <br>.
    for (std::string tag : {"<script", "<b ", "<img", "<div"}) {
      EXPECT_THAT(html, Not(HasSubstr(tag))) << md;
    }
  }
}

TEST(MarkdownTest, SharedRendererIsSafeFromManyThreads) {
  // One sample brings in a table, strikethrough, a bare link, a task box and a footnote, so many
  // parts of the renderer run at once.
  const std::string md = "| a | b |\n|---|---|\n| ~~1~~ | https://x.org |\n\n- [ ] t[^n]\n\n[^n]: n";
  // Rendered on one thread first, as the reference for the 8 * 200 = 1600 renderings made in
  // parallel.
  const std::string want = MarkdownToHTML(md);
  std::atomic<int> mismatches{0};
  {
    // The group lives in its own block so that its tasks, which use the locals by reference, are
    // finished before the counter is read.
    core::TaskGroup tg;
    for (int t = 0; t < 8; ++t) {
      tg.Go([&] {
        for (int i = 0; i < 200; ++i) {
          if (MarkdownToHTML(md) != want) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ClientTest, TypingAndPresence) {
  ASSERT_TRUE(client->SendTyping(ctx, room, true));
  ASSERT_TRUE(client->SendTyping(ctx, room, false));
  auto log = hs.TypingLog(room);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].user_id, bot.user_id);
  EXPECT_TRUE(log[0].typing);
  // The start notice carries no timeout, so the logged value is absent, not zero.
  EXPECT_FALSE(log[0].timeout_ms.has_value());
  EXPECT_FALSE(log[1].typing);

  ASSERT_TRUE(client->SetPresence(ctx, "online"));
  auto p = hs.Presence(bot.user_id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->presence, "online");
  EXPECT_EQ(p->status_msg, "");
  ASSERT_TRUE(client->SetPresence(ctx, "offline"));
  EXPECT_EQ(hs.Presence(bot.user_id)->presence, "offline");
}

TEST_F(ClientTest, UploadMediaTypesByExtension) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("matrix-upload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    std::string type;
  };
  // The type follows from the last extension, whatever its case: "PHOTO.JPG" gives image/jpeg and
  // "archive.tar.gz" counts as gz. With no extension, or an unknown one, it falls back to
  // application/octet-stream.
  std::vector<Case> cases = {{"photo.png", "image/png"},
                             {"notes.txt", "text/plain"},
                             {"PHOTO.JPG", "image/jpeg"},
                             {"README", "application/octet-stream"},
                             {"data.nosuchext", "application/octet-stream"},
                             {"archive.tar.gz", "application/gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = (dir / c.name).string();
    // The explicit length 3 is needed because the string would otherwise end at its leading NUL.
    // These bytes show that the upload does not treat the file as text.
    std::string data = "bytes of " + c.name + std::string("\0\x01\xff", 3);
    std::ofstream(path, std::ios::binary) << data;
    auto uri = client->UploadMedia(ctx, path);
    ASSERT_TRUE(uri) << uri.error().Message();
    EXPECT_THAT(*uri, StartsWith("mxc://"));
    auto m = hs.MediaByURI(*uri);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content_type, c.type);
    // The server is told the bare file name, not the local directory it came from.
    EXPECT_EQ(m->filename, c.name);
    EXPECT_EQ(m->data, data);
    EXPECT_EQ(m->uploader, bot.user_id);
  }

  auto missing = client->UploadMedia(ctx, (dir / "missing.png").string());
  ASSERT_FALSE(missing);
  // A file that can't be opened is reported with its path and without the "upload media: " prefix,
  // which belongs to failures of the request.
  EXPECT_THAT(missing.error().Message(), StartsWith("open " + (dir / "missing.png").string() + ": "));

  // A failing homeserver: the error carries the fixed prefix.
  testsupport::Fault f;
  f.path = "/_matrix/media/v3/upload";
  f.status = 500;
  hs.InjectFault(f);
  auto failed = client->UploadMedia(ctx, (dir / "notes.txt").string());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("upload media: "));
  std::filesystem::remove_all(dir);
}

// Some homeservers repeat the access token in their error text; it never reaches ours.
TEST_F(ClientTest, ServerErrorTextsNeverCarryTheToken) {
  auto dir = std::filesystem::temp_directory_path() / ("redact-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "x";
  struct Case {
    std::string name;
    std::string path;
    std::function<core::Status()> call;
  };
  // Four kinds of request are covered: a JSON query, a message send, a media upload and a sync.
  // Calls that return a value are wrapped to give a plain Status, so one loop can check them all.
  std::vector<Case> cases = {
      {"JSON call", "/_matrix/client/v3/account/whoami",
       [&]() -> core::Status {
         auto r = client->Whoami(ctx);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"message send", "/_matrix/client/v3/rooms/*/send/*",
       [&] { return client->SendText(ctx, room, "hola"); }},
      {"media upload", "/_matrix/media/v3/upload",
       [&]() -> core::Status {
         auto r = client->UploadMedia(ctx, (dir / "f.txt").string());
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"sync", "/_matrix/client/v3/sync", [&] { return client->Sync(ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Fault f;
    f.path = c.path;
    f.status = 401;
    f.errcode = "M_UNKNOWN_TOKEN";
    // The token occurs twice, so replacing just the first occurrence would fail the check below.
    f.error = "Unknown token " + bot.access_token + " (was " + bot.access_token + ")";
    hs.InjectFault(f);
    auto st = c.call();
    ASSERT_FALSE(st);
    // The rest of the server's text must survive, so that the error stays useful for finding the
    // cause.
    EXPECT_THAT(st.error().Message(), HasSubstr("Unknown token [REDACTED] (was [REDACTED])"));
    EXPECT_THAT(st.error().Message(), Not(HasSubstr(bot.access_token)));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ClientTest, ProfileOperations) {
  auto path = std::filesystem::temp_directory_path() / ("avatar-" + std::to_string(getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << "\x89PNG fake";
  // One call does two steps, uploading the file and then setting the profile; the URI it returns
  // must be the one the profile now holds.
  auto uri = client->SetAvatar(ctx, path.string());
  ASSERT_TRUE(uri) << uri.error().Message();
  EXPECT_EQ(hs.ProfileOf(bot.user_id)->avatar_url, *uri);
  std::filesystem::remove(path);

  ASSERT_TRUE(client->SetDisplayName(ctx, "Robotito"));
  EXPECT_EQ(hs.ProfileOf(bot.user_id)->displayname, "Robotito");

  // In turn: a wrong scheme, nothing after the scheme, no media id, an empty media id and an empty
  // server name. The error comes from parsing and quotes the input as given.
  for (std::string bad : {"http://x/y", "mxc://", "mxc://server", "mxc://server/", "mxc:///id"}) {
    auto st = client->SetAvatarURL(ctx, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Message(), StartsWith("parse mxc URI \"" + bad + "\": "));
  }

  testsupport::Fault f;
  f.path = "/_matrix/client/v3/profile/*";
  f.status = 500;
  // Both calls below go to a path under profile/, so the one fault has to serve twice.
  f.count = 2;
  hs.InjectFault(f);
  auto st = client->SetAvatarURL(ctx, *uri);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("set avatar URL: "));
  st = client->SetDisplayName(ctx, "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("set display name: "));
}

TEST_F(ClientTest, AccountAndRoomQueries) {
  auto who = client->Whoami(ctx);
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(who->userId, bot.user_id);
  EXPECT_EQ(who->deviceId, bot.device_id);

  testsupport::RoomOptions pub;
  // A public room lets the bot join without an invitation.
  pub.is_public = true;
  pub.alias = "lobby";
  auto lobby = hs.CreateRoom("alice", pub);
  ASSERT_TRUE(lobby);
  auto joined = client->JoinRoom(ctx, "#lobby:" + hs.ServerName());
  ASSERT_TRUE(joined) << joined.error().Message();
  // Joining by alias returns the room's id, which is what the other calls take.
  EXPECT_EQ(*joined, *lobby);
  EXPECT_EQ(hs.Membership(*lobby, bot.user_id), "join");

  auto rooms = client->JoinedRooms(ctx);
  ASSERT_TRUE(rooms);
  // Compared as sets, because the order of the joined rooms is not part of the contract.
  EXPECT_EQ(std::set<std::string>(rooms->begin(), rooms->end()),
            (std::set<std::string>{room, *lobby}));

  auto members = client->JoinedMembers(ctx, room);
  ASSERT_TRUE(members) << members.error().Message();
  // Alice, who created the room, and the bot.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ(members->at(alice.user_id).displayName, "Alice");
  EXPECT_TRUE(members->contains(bot.user_id));

  auto privateRoom = hs.CreateRoom("bob");
  ASSERT_TRUE(privateRoom);
  auto denied = client->JoinedMembers(ctx, *privateRoom);
  ASSERT_FALSE(denied);
  // The bot was never in Bob's room. The refusal must come back as an error kind that callers can
  // test without reading the message.
  EXPECT_EQ(denied.error().Kind(), core::ErrorKind::PermissionDenied);
}

// Requests ask for gzip and nothing else (brotli cost milliseconds per answer), and the
// compressed answers are read back like plain ones; a send, whose answer is an event id,
// asks for no compression at all.
TEST_F(ClientTest, AsksForGzipOnly) {
  hs.ClearRequests();
  ASSERT_TRUE(client->SendText(ctx, room, "compressed?"));
  auto who = client->Whoami(ctx);
  ASSERT_TRUE(who) << who.error().Message();
  // Reading the user id correctly shows that the answer was decompressed before it was parsed.
  EXPECT_EQ(who->userId, bot.user_id);
  auto rooms = client->JoinedRooms(ctx);
  ASSERT_TRUE(rooms) << rooms.error().Message();
  auto logged = hs.Requests();
  // Exactly the send, the whoami and the room list, so no further request slips by the encoding
  // check.
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& r : logged) {
    bool send = r.path.find("/send/") != std::string::npos;
    EXPECT_EQ(r.accept_encoding, send ? "" : "gzip") << r.path;
  }
}

// Transaction ids never repeat, not even for a second client on the same device (a
// restarted agent): the homeserver would otherwise swallow the message as a retransmission.
TEST_F(ClientTest, TransactionIdsAreUnique) {
  // Built from the same configuration, so both clients share one token and one device, which is
  // the case where equal transaction ids would collide.
  auto second = NewClient(Cfg(bot));
  ASSERT_TRUE(second);
  size_t before = hs.Timeline(room).size();
  {
    core::TaskGroup tg;
    for (int i = 0; i < 8; ++i) {
      // The same text is sent at the same time from eight tasks, so neither the content nor the
      // moment of sending can be what tells the messages apart.
      tg.Go([&] { EXPECT_TRUE(client->SendText(ctx, room, "same")); });
    }
  }
  ASSERT_TRUE(second->SendText(ctx, room, "same"));
  // Eight parallel sends and one from the second client: if the server took any of them for a
  // repeat, the timeline would grow by fewer than 9.
  EXPECT_EQ(hs.Timeline(room).size(), before + 9);
  std::set<std::string> txns;
  for (const auto& r : hs.Requests("/_matrix/client/v3/rooms/*/send/m.room.message/*")) {
    // The transaction id is the last segment of the path. The set folds duplicates together, so a
    // size of 9 means that no two were equal.
    txns.insert(r.path.substr(r.path.rfind('/') + 1));
  }
  EXPECT_EQ(txns.size(), 9u);
}

TEST_F(ClientTest, SendErrorsComeBackUnretried) {
  auto other = hs.CreateRoom("bob");
  ASSERT_TRUE(other);
  hs.ClearRequests();
  auto st = client->SendText(ctx, *other, "hello");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("M_FORBIDDEN (HTTP 403)"));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr(bot.access_token)));
  // A single logged request proves that the refused send was not tried again.
  EXPECT_EQ(hs.Requests().size(), 1u);

  auto [cctx, cancel] = core::WithCancel(ctx);
  // Cancelled before the send begins, and the caller must be able to tell this from a refusal by
  // the server through the error kind.
  cancel();
  st = client->SendText(cctx, room, "never");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), core::ErrorKind::Cancelled);
}

// A stand-in engine that "encrypts" by wrapping the cleartext event.
class WrappingEngine : public NoopCryptoEngine {
 public:
  explicit WrappingEngine(std::string encryptedRoom) : room_(std::move(encryptedRoom)) {}
  // Just one room counts as encrypted, so a single engine lets a test cover both the encrypted and
  // the clear path.
  core::Result<bool> IsRoomEncrypted(const core::Context&, const std::string& roomId) override {
    return roomId == room_;
  }
  core::Status Encrypt(const core::Context&, const std::string&, std::string& type,
                       json& content) override {
    // The new content has to be built before type is overwritten, because it records the original
    // type. Both parameters are changed in place, and the client then sends what they hold.
    content = json{{"algorithm", "test.wrap"}, {"inner", {{"type", type}, {"content", content}}}};
    type = "m.room.encrypted";
    return core::Ok();
  }

 private:
  std::string room_;
};

TEST_F(ClientTest, EncryptedRoomsGetTheEnginesEvent) {
  auto plain = hs.CreateRoom("alice", testsupport::RoomOptions{.join = {bot.user_id}});
  ASSERT_TRUE(plain);
  client->SetCryptoEngine(std::make_shared<WrappingEngine>(room));
  ASSERT_TRUE(client->SendMarkdown(ctx, room, "**hola**"));
  auto ev = LastEvent(room);
  EXPECT_EQ(ev.type, "m.room.encrypted");
  EXPECT_EQ(ev.content["inner"]["type"], "m.room.message");
  // The engine received the finished message content, so encryption comes after the Markdown
  // message has been put together.
  EXPECT_EQ(ev.content["inner"]["content"]["body"], "**hola**");

  // The counterpart: with the same engine installed, a room it calls unencrypted gets the event
  // unwrapped.
  ASSERT_TRUE(client->SendText(ctx, *plain, "clear"));
  EXPECT_EQ(LastEvent(*plain).type, "m.room.message");
}

// An engine for an encrypted room that fails either the encryption check or the encryption.
class FailingEngine : public NoopCryptoEngine {
 public:
  explicit FailingEngine(bool failCheck) : failCheck_(failCheck) {}
  core::Result<bool> IsRoomEncrypted(const core::Context&, const std::string&) override {
    // A failed check is an error, which is different from the answer false; taking it for "not
    // encrypted" would send the text in the clear.
    if (failCheck_) return core::Fail("room state unavailable");
    // Answering true is what leads the client on to Encrypt, so the second kind of failure can be
    // reached.
    return true;
  }
  core::Status Encrypt(const core::Context&, const std::string&, std::string&, json&) override {
    return core::Fail("no room key could be shared");
  }

 private:
  bool failCheck_;
};

TEST_F(ClientTest, AFailedEncryptionSendsNothing) {
  struct Case {
    const char* name;
    bool failCheck;
    const char* want;
  };
  // The two prefixes tell which step failed, the question whether the room is encrypted or the
  // encryption itself.
  const Case cases[] = {
      {"encryption state unknown", true, "check room encryption: room state unavailable"},
      {"encryption fails", false, "encrypt event: no room key could be shared"},
  };
  for (const auto& c : cases) {
    client->SetCryptoEngine(std::make_shared<FailingEngine>(c.failCheck));
    size_t before = hs.Timeline(room).size();
    auto st = client->SendText(ctx, room, "secreto");
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
    // The error alone would not be enough: the unchanged timeline shows that the client did not
    // fall back to sending cleartext.
    EXPECT_EQ(hs.Timeline(room).size(), before) << c.name;
  }
}

}  // namespace
}  // namespace shell::matrix::testing
