// The client-server API of the test homeserver over real HTTP.
#include <gtest/gtest.h>

#include "tests/support/homeserver_test_util.h"

namespace testsupport::testing {
namespace {

using ClientAPITest = HomeserverFixture;

// The versions endpoint answers without a token. whoami then takes alice's token as an argument of
// Get and bob's in the query string, where it has to be encoded.
TEST_F(ClientAPITest, WhoamiAcceptsHeaderAndQueryTokens) {
  auto v = http->Get("/_matrix/client/versions");
  ASSERT_EQ(v.status, 200);
  EXPECT_TRUE(v.body["versions"].is_array());

  auto h = http->Get(V3("/account/whoami"), alice.access_token);
  ASSERT_EQ(h.status, 200) << h.raw;
  EXPECT_EQ(h.body["user_id"], "@alice:localhost");
  EXPECT_EQ(h.body["device_id"], alice.device_id);

  auto q = http->Get(V3("/account/whoami?access_token=") + Enc(bob.access_token));
  ASSERT_EQ(q.status, 200) << q.raw;
  EXPECT_EQ(q.body["user_id"], "@bob:localhost");
}

// A table of bad requests, each with the status and errcode it must produce. The room belongs to
// alice and bob was never invited, which is what makes his send and his join forbidden.
TEST_F(ClientAPITest, ErrorsCarryRealStatusesAndErrcodes) {
  auto room = hs.CreateRoom("alice", {.name = "r"});
  ASSERT_TRUE(room);
  // Encoded once here because the room id becomes a path segment in several rows, and ids contain
  // characters such as '!' and ':'.
  std::string r = Enc(*room);
  // what labels the row in failure output. The body is raw text rather than json so that a row can
  // send input that does not parse, such as {nope.
  struct Case {
    const char* what;
    std::string method, path, token, body;
    int status;
    const char* errcode;
  } cases[] = {
      {"no token", "GET", V3("/account/whoami"), "", "", 401, "M_MISSING_TOKEN"},
      {"unknown token", "GET", V3("/account/whoami"), "nope", "", 401, "M_UNKNOWN_TOKEN"},
      {"unknown endpoint", "GET", V3("/no/such/thing"), alice.access_token, "", 404,
       "M_UNRECOGNIZED"},
      {"wrong method", "DELETE", V3("/account/whoami"), alice.access_token, "", 405,
       "M_UNRECOGNIZED"},
      {"not json", "POST", V3("/createRoom"), alice.access_token, "{nope", 400, "M_NOT_JSON"},
      {"json of wrong shape", "POST", V3("/createRoom"), alice.access_token, R"({"name": 5})",
       400, "M_BAD_JSON"},
      {"content not an object", "PUT", V3("/rooms/" + r + "/send/m.room.message/t1"),
       alice.access_token, "[1]", 400, "M_BAD_JSON"},
      {"send when not joined", "PUT", V3("/rooms/" + r + "/send/m.room.message/t1"),
       bob.access_token, R"({"body":"x"})", 403, "M_FORBIDDEN"},
      {"state not set", "GET", V3("/rooms/" + r + "/state/m.room.topic/"), alice.access_token,
       "", 404, "M_NOT_FOUND"},
      {"unknown room", "GET", V3("/rooms/" + Enc("!nope:localhost") + "/joined_members"),
       alice.access_token, "", 404, "M_NOT_FOUND"},
      {"join uninvited", "POST", V3("/rooms/" + r + "/join"), bob.access_token, "", 403,
       "M_FORBIDDEN"},
      {"bad presence", "PUT", V3("/presence/" + Enc(alice.user_id) + "/status"),
       alice.access_token, R"({"presence":"sleepy"})", 400, "M_INVALID_PARAM"},
      {"someone else's presence", "PUT", V3("/presence/" + Enc(bob.user_id) + "/status"),
       alice.access_token, R"({"presence":"online"})", 403, "M_FORBIDDEN"},
      {"bad since token", "GET", V3("/sync?since=garbage"), alice.access_token, "", 400,
       "M_INVALID_PARAM"},
  };
  // The checks are EXPECT rather than ASSERT, so one wrong row does not hide the results of those
  // after it.
  for (const auto& c : cases) {
    auto rep = http->Do(c.method, c.path, c.token, c.body);
    EXPECT_EQ(rep.status, c.status) << c.what << ": " << rep.raw;
    // The default "" turns a missing errcode into an ordinary mismatch, with the raw answer
    // printed beside it.
    EXPECT_EQ(rep.body.value("errcode", ""), c.errcode) << c.what << ": " << rep.raw;
    EXPECT_TRUE(rep.body.contains("error")) << c.what;
  }
}

// One room goes from creation through invite, join by alias and several reads to leaving, all over
// HTTP. The hs calls in between look at the server's state directly, so a mistake in the HTTP
// answers cannot hide a wrong membership.
TEST_F(ClientAPITest, RoomLifecycleOverHTTP) {
  auto created = http->Post(V3("/createRoom"), alice.access_token,
                            {{"name", "Lobby"}, {"room_alias_name", "lobby"},
                             {"invite", {bob.user_id}}, {"is_direct", true}});
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string room = created.body["room_id"];
  // The leading '!' is what marks an identifier as a room id, as '#' marks the alias used below.
  EXPECT_EQ(room.front(), '!');
  EXPECT_EQ(hs.Membership(room, "bob"), "invite");

  // Bob joins through the alias; the answer names the room id.
  auto joined = http->Post(V3("/join/") + Enc("#lobby:localhost"), bob.access_token, json::object());
  ASSERT_EQ(joined.status, 200) << joined.raw;
  EXPECT_EQ(joined.body["room_id"], room);

  auto rooms = http->Get(V3("/joined_rooms"), bob.access_token);
  EXPECT_EQ(rooms.body["joined_rooms"], json::array({room}));

  auto members = http->Get(V3("/rooms/" + Enc(room) + "/joined_members"), bob.access_token);
  ASSERT_EQ(members.status, 200);
  // Alice as the creator and bob as the joined invitee.
  EXPECT_EQ(members.body["joined"].size(), 2u);
  EXPECT_EQ(members.body["joined"][alice.user_id]["display_name"], "Alice");

  auto all = http->Get(V3("/rooms/" + Enc(room) + "/members"), bob.access_token);
  // Still 2 after an invite and a join for bob: the list holds the current member event per user,
  // not the history.
  ASSERT_EQ(all.body["chunk"].size(), 2u);
  for (const auto& e : all.body["chunk"]) {
    EXPECT_EQ(e["type"], "m.room.member");
    // Unlike the events inside a sync section, those returned here do carry their room id.
    EXPECT_EQ(e["room_id"], room);
    EXPECT_TRUE(e.contains("event_id") && e.contains("state_key"));
  }

  auto name = http->Get(V3("/rooms/" + Enc(room) + "/state/m.room.name"), bob.access_token);
  // Asking for a single state event returns just its content. The path ends at the type, which
  // addresses the empty state key.
  EXPECT_EQ(name.body, json({{"name", "Lobby"}}));
  auto state = http->Get(V3("/rooms/" + Enc(room) + "/state"), bob.access_token);
  std::set<std::string> types;
  // A set, because m.room.member occurs once per member while the checks just ask whether a type
  // is present.
  for (const auto& e : state.body) types.insert(e["type"]);
  for (const char* t : {"m.room.create", "m.room.member", "m.room.power_levels",
                        "m.room.join_rules", "m.room.name", "m.room.canonical_alias"}) {
    EXPECT_TRUE(types.count(t)) << t;
  }

  // The invite was marked direct.
  bool direct_invite = false;
  // The current state no longer shows the invite, since bob's join replaced it, so the flag has to
  // be looked up in the timeline. His join event is skipped by the membership test.
  for (const auto& e : hs.Timeline(room)) {
    if (e.type == "m.room.member" && e.content.value("membership", "") == "invite") {
      direct_invite = e.content.value("is_direct", false);
    }
  }
  EXPECT_TRUE(direct_invite);

  auto left = http->Post(V3("/rooms/" + Enc(room) + "/leave"), bob.access_token, json::object());
  ASSERT_EQ(left.status, 200) << left.raw;
  EXPECT_EQ(hs.Membership(room, "bob"), "leave");
  // Leaving also ends bob's right to read the member list, which he could do a moment ago.
  EXPECT_EQ(http->Get(V3("/rooms/" + Enc(room) + "/joined_members"), bob.access_token).status, 403);
}

// Alice, as the creator, may change the room's state, while bob joins at the default level. The
// requests then probe what each of them may write.
TEST_F(ClientAPITest, InviteThenJoinAndPowerLevels) {
  auto room = hs.CreateRoom("alice", {.name = "Ops"});
  ASSERT_TRUE(room);
  auto inv = http->Post(V3("/rooms/" + Enc(*room) + "/invite"), alice.access_token,
                        {{"user_id", bob.user_id}});
  ASSERT_EQ(inv.status, 200) << inv.raw;
  auto again = http->Post(V3("/rooms/" + Enc(*room) + "/invite"), alice.access_token,
                          {{"user_id", "@ghost:localhost"}});
  // The user id is well formed but no such account exists, hence 404 and not a permission error.
  EXPECT_EQ(again.status, 404);
  ASSERT_EQ(http->Post(V3("/rooms/" + Enc(*room) + "/join"), bob.access_token, json::object()).status,
            200);

  // Bob (level 0) may talk but may not rename the room (state_default 50 / m.room.name 50).
  auto msg = http->Put(V3("/rooms/" + Enc(*room) + "/send/m.room.message/b1"), bob.access_token,
                       {{"msgtype", "m.text"}, {"body", "hi"}});
  EXPECT_EQ(msg.status, 200) << msg.raw;
  auto rename = http->Put(V3("/rooms/" + Enc(*room) + "/state/m.room.name/"), bob.access_token,
                          {{"name", "Mine"}});
  EXPECT_EQ(rename.status, 403);
  EXPECT_EQ(rename.body["errcode"], "M_FORBIDDEN");
  auto ok = http->Put(V3("/rooms/" + Enc(*room) + "/state/m.room.name/"), alice.access_token,
                      {{"name", "Ops 2"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // Event ids start with '$'. The id is used again below to show that a repeated write returns the
  // same event.
  EXPECT_EQ(ok.body["event_id"].get<std::string>().front(), '$');
  // A member may change its own per-room profile without the state power level.
  auto own = http->Put(V3("/rooms/" + Enc(*room) + "/state/m.room.member/" + Enc(bob.user_id)),
                       bob.access_token, {{"membership", "join"}, {"displayname", "Bobby"}});
  EXPECT_EQ(own.status, 200) << own.raw;
  // The state key here is alice's user id, not the sender's own, so the exception for a member's
  // own profile does not apply to bob.
  auto other = http->Put(V3("/rooms/" + Enc(*room) + "/state/m.room.member/" + Enc(alice.user_id)),
                         bob.access_token, {{"membership", "join"}});
  EXPECT_EQ(other.status, 403) << other.raw;
  // The same state again makes no new event.
  auto same = http->Put(V3("/rooms/" + Enc(*room) + "/state/m.room.name"), alice.access_token,
                        {{"name", "Ops 2"}});
  // The first write used a path ending in a slash and this one does not; both must address the
  // same empty state key, or the server would not recognise the repeat.
  EXPECT_EQ(same.body["event_id"], ok.body["event_id"]);
}

// A repeated request must return the first event instead of creating another. The memory of past
// transactions is kept per device, so the same txn1 from alice's second device or from bob counts
// as a new message.
TEST_F(ClientAPITest, SendIsIdempotentPerDeviceAndTransaction) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  auto second_device = hs.AddDevice("alice");
  ASSERT_TRUE(second_device);
  // The body is the same in every call, so the device token and the transaction id are all that
  // can tell two sends apart.
  auto send = [&](const std::string& token, const std::string& txn) {
    auto r = http->Put(V3("/rooms/" + Enc(*room) + "/send/m.room.message/" + txn), token,
                       {{"msgtype", "m.text"}, {"body", "once"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("event_id", "");
  };
  // Counted after the room is created and the second device added, so the difference below comes
  // from the sends alone.
  size_t before = hs.Timeline(*room).size();
  std::string first = send(alice.access_token, "txn1");
  EXPECT_EQ(send(alice.access_token, "txn1"), first);
  EXPECT_NE(send(alice.access_token, "txn2"), first);
  EXPECT_NE(send(second_device->access_token, "txn1"), first);
  EXPECT_NE(send(bob.access_token, "txn1"), first);
  // Five requests went out: txn1 twice from alice's first device, txn2 from it, and txn1 once each
  // from her second device and from bob. The repeat adds nothing, which leaves 4.
  EXPECT_EQ(hs.Timeline(*room).size(), before + 4);
}

// Each value is written over HTTP and then read back from the server object, over HTTP, or both.
// The 403 checks show that bob cannot write any of alice's values that he tries to.
TEST_F(ClientAPITest, TypingPresenceAndProfileAreReadBack) {
  auto room = hs.CreateRoom("alice", {.join = {"bob"}});
  ASSERT_TRUE(room);
  std::string typing_path = V3("/rooms/" + Enc(*room) + "/typing/" + Enc(alice.user_id));
  ASSERT_EQ(http->Put(typing_path, alice.access_token, {{"typing", true}}).status, 200);
  EXPECT_EQ(hs.Typing(*room), std::vector<std::string>{alice.user_id});
  ASSERT_EQ(http->Put(typing_path, alice.access_token, {{"typing", false}}).status, 200);
  EXPECT_TRUE(hs.Typing(*room).empty());
  // Typing() gives the current state, while the log keeps past requests, so both the start and the
  // stop are still there after typing ended.
  auto log = hs.TypingLog(*room);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].typing);
  // The request carried no timeout, and the log records that as an absent value rather than as
  // zero or a default.
  EXPECT_FALSE(log[0].timeout_ms.has_value());
  EXPECT_EQ(http->Put(typing_path, bob.access_token, {{"typing", true}}).status, 403);

  // A short timeout runs out by itself.
  ASSERT_EQ(http->Put(typing_path, alice.access_token, {{"typing", true}, {"timeout", 100}}).status,
            200);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 20 ms for up to 5 s, since the 100 ms expiry may be noticed late on a busy
  // machine. The check after the loop tells whether typing ended or the deadline did.
  while (!hs.Typing(*room).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(hs.Typing(*room).empty());

  std::string presence_path = V3("/presence/" + Enc(alice.user_id) + "/status");
  ASSERT_EQ(http->Put(presence_path, alice.access_token, {{"presence", "online"}}).status, 200);
  auto p = hs.Presence("alice");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->presence, "online");
  // The request left out the status message, which reads back as an empty string.
  EXPECT_EQ(p->status_msg, "");
  auto got = http->Get(presence_path, bob.access_token);
  EXPECT_EQ(got.body["presence"], "online");
  EXPECT_EQ(got.body["currently_active"], true);

  std::string name_path = V3("/profile/" + Enc(alice.user_id) + "/displayname");
  ASSERT_EQ(http->Put(name_path, alice.access_token, {{"displayname", "Alice B"}}).status, 200);
  // This read passes no token: profiles are public here, while changing one needs the owner's
  // token.
  EXPECT_EQ(http->Get(name_path).body["displayname"], "Alice B");
  EXPECT_EQ(hs.ProfileOf("alice")->displayname, "Alice B");
  EXPECT_EQ(http->Put(name_path, bob.access_token, {{"displayname", "x"}}).status, 403);
  // Rooms see the new name through a new member event.
  auto last = hs.Timeline(*room).back();
  EXPECT_EQ(last.type, "m.room.member");
  EXPECT_EQ(last.content["displayname"], "Alice B");
  std::string avatar_path = V3("/profile/" + Enc(alice.user_id) + "/avatar_url");
  ASSERT_EQ(http->Put(avatar_path, alice.access_token, {{"avatar_url", "mxc://localhost/abc"}}).status,
            200);
  // The whole object is compared, which also shows that setting the avatar left the display name
  // alone.
  EXPECT_EQ(http->Get(V3("/profile/" + Enc(alice.user_id))).body,
            json({{"displayname", "Alice B"}, {"avatar_url", "mxc://localhost/abc"}}));
}

TEST_F(ClientAPITest, MediaUploadAndBothDownloads) {
  // The explicit length of 15 is needed because the data contains a zero byte: built from the
  // literal alone, the string would end after 8 bytes. The zero and the line breaks also show that
  // the upload and both downloads keep binary data intact.
  std::string data("\x89PNG\r\n\x1a\n\0binary", 15);
  auto up = http->Do("POST", "/_matrix/media/v3/upload?filename=pic.png", alice.access_token, data,
                     "image/png");
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string uri = up.body["content_uri"];
  // rfind with position 0 tests for a prefix: it returns 0 if the URI starts with it and npos
  // otherwise.
  ASSERT_EQ(uri.rfind("mxc://localhost/", 0), 0u) << uri;
  // What remains after the prefix is the media id, which the download paths take as their last
  // part.
  std::string id = uri.substr(std::string("mxc://localhost/").size());

  auto media = hs.MediaByURI(uri);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->data, data);
  EXPECT_EQ(media->content_type, "image/png");
  EXPECT_EQ(media->filename, "pic.png");
  EXPECT_EQ(media->uploader, alice.user_id);

  // The older download path works without a token. The newer one below must refuse the same file
  // with 401 until a token is given.
  auto legacy = http->Get("/_matrix/media/v3/download/localhost/" + id);
  ASSERT_EQ(legacy.status, 200);
  EXPECT_EQ(legacy.raw, data);
  EXPECT_EQ(legacy.header("Content-Type"), "image/png");

  EXPECT_EQ(http->Get("/_matrix/client/v1/media/download/localhost/" + id).status, 401);
  // Bob fetches what alice uploaded, so any valid token will do here. The name at the end of the
  // path takes the place of the stored pic.png in the Content-Disposition header.
  auto authed = http->Get("/_matrix/client/v1/media/download/localhost/" + id + "/other.png",
                          bob.access_token);
  ASSERT_EQ(authed.status, 200);
  EXPECT_EQ(authed.raw, data);
  EXPECT_NE(authed.header("Content-Disposition").find("other.png"), std::string::npos);

  auto missing = http->Get("/_matrix/media/v3/download/localhost/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["errcode"], "M_NOT_FOUND");
  // Uploading needs a token even though the older download path does not.
  EXPECT_EQ(http->Do("POST", "/_matrix/media/v3/upload", "", data, "image/png").status, 401);
}

// Carol is created with a known password and then logs in over HTTP, so her token comes from the
// login answer. It must work until logout and be refused afterwards.
TEST_F(ClientAPITest, PasswordLoginAndLogout) {
  CreateUserOptions o;
  o.password = "pw";
  ASSERT_TRUE(hs.CreateUser("carol", o));
  auto bad = http->Post(V3("/login"), "",
                        {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", "carol"}}},
                         {"password", "wrong"}});
  EXPECT_EQ(bad.status, 403);
  auto good = http->Post(V3("/login"), "",
                         {{"type", "m.login.password"},
                          {"identifier", {{"type", "m.id.user"}, {"user", "carol"}}},
                          {"password", "pw"},
                          {"device_id", "CAROLPHONE"}});
  ASSERT_EQ(good.status, 200) << good.raw;
  EXPECT_EQ(good.body["user_id"], "@carol:localhost");
  // The client asked for this device id, and the server must adopt it rather than make one up.
  EXPECT_EQ(good.body["device_id"], "CAROLPHONE");
  std::string token = good.body["access_token"];
  // The token is tied to the device it was issued for, so whoami can name the device from the
  // token alone.
  EXPECT_EQ(http->Get(V3("/account/whoami"), token).body["device_id"], "CAROLPHONE");
  EXPECT_EQ(http->Post(V3("/logout"), token, json::object()).status, 200);
  auto after = http->Get(V3("/account/whoami"), token);
  EXPECT_EQ(after.status, 401);
  // The code must be the one for an unknown token: the request did carry one, but logout made it
  // invalid. M_MISSING_TOKEN is for requests that send none.
  EXPECT_EQ(after.body["errcode"], "M_UNKNOWN_TOKEN");
}

}  // namespace
}  // namespace testsupport::testing
