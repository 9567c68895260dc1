/*
 * Runs the encryption engine against a test homeserver and judges it by decrypted texts, error
 * messages and the requests and keys the homeserver holds. The fixture opens one engine for alice
 * and one for the bot, puts both in an encrypted room and syncs them, so a test starts with device
 * keys published and the room's encryption known. A typical test sends with one peer and then
 * syncs or receives with the other, because the room key travels as a to-device message that must
 * be taken in before the room event can be decrypted. HandMadeDevice stands outside the engines
 * and builds Olm messages directly, with the sender's keys and signatures chosen by the test.
 */
#include "shell/crypto/engine.h"

#include <gtest/gtest.h>
#include <olm/olm.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/crypto/cross_signing.h"
#include "shell/crypto/encoding.h"
#include "shell/crypto/init.h"
#include "tests/common/temp_dir.h"
#include "tests/shell/crypto/engine_peer.h"
#include "tests/support/homeserver.h"
#include "tests/support/homeserver_state.h"

namespace shell::crypto {
namespace {

using nlohmann::json;
using testing::Peer;


// A device made by hand from libolm objects, so a test can send any Olm payload to an engine.
struct HandMadeDevice {
  testsupport::UserInfo user;
  ApiCaller api;
  // Empty until Publish has run. OlmEvent dereferences it and reads id without a check, so Publish
  // must succeed first.
  std::optional<OlmAccountObj> account;
  IdentityKeys id;

  // Publishes the device keys, self-signed and, when given, also signed by `signer` as
  // `signerUser`'s cross-signing key.
  core::Status Publish(const SigningKey* signer, const std::string& signerUser) {
    // A new Olm account is made on every call, so publishing a second time would give the device a
    // different identity.
    auto a = OlmAccountObj::Create();
    if (!a) return core::Fail(a.error());
    account = std::move(*a);
    id = account->Identity();
    const std::string& dev = user.device_id;
    json keys = {{"user_id", user.user_id},
                 {"device_id", dev},
                 {"algorithms", json::array({kOlmAlgorithm, kMegolmAlgorithm})},
                 {"keys", {{"curve25519:" + dev, id.curve25519}, {"ed25519:" + dev, id.ed25519}}}};
    // The text to sign is taken before any signatures field exists, so both signatures below are
    // made over the same device keys.
    auto text = SignableJSON(keys);
    if (!text) return core::Fail(text.error());
    // The self-signature is filed under the device's own user and key id; operator[] creates the
    // nested objects on the way.
    keys["signatures"][user.user_id]["ed25519:" + dev] = account->Sign(*text);
    if (signer != nullptr) {
      // Adds a second signature beside the first. A cross-signing key is named by its public key,
      // whereas the device key above is named by the device id. The signature lands under
      // signerUser, which need not be the owner of this device.
      if (auto st = SignJSON(keys, *signer, signerUser, signer->publicKey); !st) return st;
    }
    // Uploads device keys alone, with no one-time keys: this device can open Olm sessions to
    // others but offers no key for one to be opened to it.
    json body = {{"device_keys", keys}};
    auto r = api(core::Context::Background(), "POST", "/_matrix/client/v3/keys/upload", &body);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  // The to-device event an Olm message of (type, content) to the peer's device arrives as.
  core::Result<matrix::Event> OlmEvent(const Peer& to, const std::string& type,
                                       const json& content) {
    auto ctx = core::Context::Background();
    // Asks for a single signed one-time key of the peer's device; without one, no outbound Olm
    // session can be made.
    json claim = {{"one_time_keys", {{to.user.user_id, {{to.user.device_id, "signed_curve25519"}}}}}};
    auto r = api(ctx, "POST", "/_matrix/client/v3/keys/claim", &claim);
    if (!r) return core::Fail(r.error());
    // A missing user or device turns into null through operator[], so the check below catches that
    // as well as an empty answer. The reference points into r, which must stay alive while otks is
    // used.
    const json& otks = (*r)["one_time_keys"][to.user.user_id][to.user.device_id];
    if (!otks.is_object() || otks.empty()) return core::Fail("no one-time key");
    IdentityKeys theirs = to.engine->Identity();
    // One key was claimed, so the first entry is the one wanted; its name holds the key id and its
    // value the key object.
    auto s = OlmSessionObj::CreateOutbound(*account, theirs.curve25519,
                                           otks.begin().value()["key"].get<std::string>());
    if (!s) return core::Fail(s.error());
    // Sender, recipient and their ed25519 keys are repeated inside the encryption, as Matrix asks
    // of Olm payloads, so the receiver can compare them with the outer event and with its own
    // identity.
    json payload = {{"type", type},
                    {"content", content},
                    {"sender", user.user_id},
                    {"sender_device", user.device_id},
                    {"keys", {{"ed25519", id.ed25519}}},
                    {"recipient", to.user.user_id},
                    {"recipient_keys", {{"ed25519", theirs.ed25519}}}};
    // The result is a pair: the Olm message type first, then the body. Both go into the ciphertext
    // entry filed under the recipient's curve25519 key.
    auto m = s->Encrypt(payload.dump());
    if (!m) return core::Fail(m.error());
    // The room id is empty because a to-device event belongs to no room.
    return matrix::DecodeEvent(
        json{{"type", "m.room.encrypted"},
             {"sender", user.user_id},
             {"content", {{"algorithm", kOlmAlgorithm},
                          {"sender_key", id.curve25519},
                          {"ciphertext", {{theirs.curve25519, {{"type", m->first}, {"body", m->second}}}}}}}},
        "");
  }
};

// The exported form (as m.forwarded_room_key carries it) of a Megolm session key.
std::string exportedSessionKey(const std::string& sessionKey) {
  // libolm builds the session inside memory given by the caller, so s points into mem and needs no
  // free of its own; mem must outlive it.
  std::vector<uint8_t> mem(olm_inbound_group_session_size());
  OlmInboundGroupSession* s = olm_inbound_group_session(mem.data());
  std::string key = sessionKey;  // libolm overwrites its input
  olm_init_inbound_group_session(s, reinterpret_cast<uint8_t*>(key.data()), key.size());
  std::string out(olm_export_inbound_group_session_length(s), '\0');
  // Exports from the earliest index the session knows, so the result can decrypt as far back as
  // the given key could. For a key taken before the first message, that is index 0.
  size_t n = olm_export_inbound_group_session(s, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                              olm_inbound_group_session_first_known_index(s));
  olm_clear_inbound_group_session(s);
  // A failed export returns olm_error(), which becomes an empty string here; the caller asserts
  // that the result is not empty.
  out.resize(n == olm_error() ? 0 : n);
  return out;
}

// Gives every test a fresh homeserver, a temporary directory for the stores, and an encrypted room
// with alice as creator and the bot as member.
class EngineTest : public ::testing::Test {
 protected:
  // The order counts: the users must exist before the room can join them, and the room must exist
  // before the first syncs can report it. Stopping at the first failure keeps a test from running
  // on half a setup.
  void SetUp() override {
    ASSERT_TRUE(hs_.Start().has_value());
    alice_ = makePeer("alice");
    bot_ = makePeer("bot");
    ASSERT_TRUE(alice_.Open().has_value());
    ASSERT_TRUE(bot_.Open().has_value());
    testsupport::RoomOptions ro;
    ro.encrypted = true;
    ro.join = {"bot"};
    auto room = hs_.CreateRoom("alice", ro);
    ASSERT_TRUE(room.has_value());
    room_ = *room;
    // First syncs: both see the room and its encryption.
    alice_.Sync();
    bot_.Sync();
  }

  // Makes a peer without opening its engine, so a test can still change its api, clock or logger.
  // The first call for a name registers the user, and a later call adds a device to that same
  // user: "alice" is registered in SetUp, so a second makePeer("alice") yields her second device.
  Peer makePeer(const std::string& name) {
    Peer p;
    auto u = created_.insert(name).second ? hs_.CreateUser(name) : hs_.AddDevice(name);
    EXPECT_TRUE(u.has_value());
    p.user = *u;
    // The device id in the file name keeps two devices of one user from sharing a store.
    p.storeFile = dir_.Path() + "/" + name + "-" + u->device_id + ".db";
    // A 32-byte key whose bytes all equal the length of the name: 3 for "bot", 5 for "alice".
    // Devices of one user therefore have equal store keys but separate files.
    p.storeKey = std::string(32, static_cast<char>(name.size()));
    p.api = HomeserverCaller(hs_.BaseURL(), u->access_token);
    return p;
  }

  // The server and the directory are declared before the peers, so they are destroyed after them,
  // and the engines go away while their store files and homeserver still exist.
  testsupport::Homeserver hs_;
  testutil::TempDir dir_{"crypto-engine"};
  Peer alice_, bot_;
  std::string room_;
  // Names already registered; makePeer uses it to choose between a new user and a new device.
  std::set<std::string> created_;
};

// Compares what the homeserver stored with what the engine reports about itself, then has another
// engine fetch the same device.
TEST_F(EngineTest, PublishesDeviceAndOneTimeKeys) {
  json keys = hs_.State().DeviceKeys(bot_.user.user_id, bot_.user.device_id);
  ASSERT_TRUE(keys.is_object());
  EXPECT_EQ(keys["keys"]["ed25519:" + bot_.user.device_id], bot_.engine->Identity().ed25519);
  EXPECT_EQ(keys, bot_.engine->DeviceKeys());
  // The full stock of one-time keys is 50, and the fallback key is not counted in it.
  EXPECT_EQ(hs_.State().OneTimeKeyCount(bot_.user.user_id, bot_.user.device_id), 50u);
  EXPECT_TRUE(bot_.engine->KeysPublished());
  // The device keys carry a valid self-signature that others accept.
  auto devices = alice_.engine->UserDevices(core::Context::Background(), bot_.user.user_id, true);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->contains(bot_.user.device_id));
}

// Also covers relations, which stay outside the ciphertext so the homeserver can see them, and
// must be present again on the decrypted event.
TEST_F(EngineTest, MessagesDecryptBothWaysAndRelationsStayVisible) {
  // The event replied to does not exist in the room; the id is merely carried along.
  alice_.SendText(room_, "hola bot",
                  {{"m.relates_to", {{"m.in_reply_to", {{"event_id", "$x"}}}}}});
  auto [bodies, errors] = bot_.ReceiveTexts();
  EXPECT_EQ(bodies, std::vector<std::string>{"hola bot"});
  // The streamed part of a gtest assertion runs only on failure, so errors[0] is not read when the
  // list is empty.
  EXPECT_TRUE(errors.empty()) << errors[0];

  bot_.SendText(room_, "hola alice");
  bot_.SendText(room_, "otra vez");
  auto [back, backErrors] = alice_.ReceiveTexts();
  EXPECT_EQ(back, (std::vector<std::string>{"hola alice", "otra vez"}));
  EXPECT_TRUE(backErrors.empty());

  // The relation is in the clear beside the ciphertext, and in the decrypted event.
  auto ev = hs_.WaitForEvent(room_, [](const testsupport::Event& e) {
    // The bot's two messages carry no relation, so this picks alice's reply.
    return e.type == "m.room.encrypted" && e.content.contains("m.relates_to");
  }, std::chrono::seconds(1));
  ASSERT_TRUE(ev.has_value());
  auto decoded = matrix::DecodeEvent(ev->ToJSON(), room_);
  ASSERT_TRUE(decoded.has_value());
  // The bot has already read this event through ReceiveTexts. Decrypting it once more works
  // because the event id is the same; another id with the same ciphertext would count as a replay.
  auto clear = bot_.engine->Decrypt(core::Context::Background(), *decoded);
  ASSERT_TRUE(clear.has_value());
  ASSERT_TRUE(clear->relation.has_value());
  EXPECT_EQ(clear->relation->inReplyTo, "$x");
}

TEST_F(EngineTest, EverythingSurvivesARestart) {
  // One message each way first, so that both sides have shared a Megolm session before the restart
  // and the later count of to-device requests can stay still.
  alice_.SendText(room_, "uno");
  ASSERT_EQ(bot_.ReceiveTexts().first.size(), 1u);
  bot_.SendText(room_, "dos");
  ASSERT_EQ(alice_.ReceiveTexts().first.size(), 1u);
  std::string identity = bot_.engine->Identity().ed25519;
  ASSERT_TRUE(bot_.engine->SavePosition(bot_.since).has_value());

  ASSERT_TRUE(bot_.engine->Close().has_value());
  // Drops the old engine entirely, so whatever the reopened one knows must come from the store
  // file.
  bot_.engine.reset();
  ASSERT_TRUE(bot_.Open().has_value());
  EXPECT_EQ(bot_.engine->Identity().ed25519, identity);
  EXPECT_EQ(bot_.engine->LoadPosition().value_or(""), bot_.since);

  // The same Megolm session goes on in both directions; no new room key is needed.
  size_t toDeviceBefore = hs_.Requests("/_matrix/client/v3/sendToDevice/*").size();
  alice_.SendText(room_, "tres");
  bot_.SendText(room_, "cuatro");
  EXPECT_EQ(hs_.Requests("/_matrix/client/v3/sendToDevice/*").size(), toDeviceBefore);
  EXPECT_EQ(bot_.ReceiveTexts().first, std::vector<std::string>{"tres"});
  EXPECT_EQ(alice_.ReceiveTexts().first, std::vector<std::string>{"cuatro"});
}

// A room key share whose to-device send fails leaves in the store what the next share
// needs: the Olm session (established in both directions, so every message is a further
// ratchet step) stored as advanced by the failed share, and the member still owed the key.
// The sender restarts in between, so only what was committed counts.
TEST_F(EngineTest, ShareWhoseSendFailsIsMadeGoodByTheNext) {
  alice_.SendText(room_, "uno");
  ASSERT_EQ(bot_.ReceiveTexts().first, std::vector<std::string>{"uno"});
  bot_.SendText(room_, "dos");  // the bot answers on the same Olm session
  ASSERT_EQ(alice_.ReceiveTexts().first, std::vector<std::string>{"dos"});

  // The two ways a send can fail look the same to the engine, but leave the homeserver in
  // different states: in one it has the messages, in the other it does not.
  enum class Failure { None, NeverArrives, AnswerLost };
  // Shared and atomic because the sender lambda keeps its own copy of the pointer, while the test
  // goes on switching the value after the engine has taken the lambda.
  auto failure = std::make_shared<std::atomic<Failure>>(Failure::None);
  // Copied before alice_.api is replaced; calling alice_.api from inside the new lambda would call
  // the lambda itself without end.
  auto real = alice_.api;
  alice_.api = [real, failure](const core::Context& ctx, const std::string& method,
                               const std::string& path, const json* body) -> core::Result<json> {
    // Requests other than to-device sends go through, so syncing and key claims work normally even
    // while a failure is set.
    if (path.find("/sendToDevice/") == std::string::npos) return real(ctx, method, path, body);
    Failure f = failure->load();
    if (f == Failure::None) return real(ctx, method, path, body);
    // The homeserver really gets the messages; just the answer is thrown away before the error
    // below is returned.
    if (f == Failure::AnswerLost) (void)real(ctx, method, path, body);
    return core::Fail("connection reset by peer");
  };

  struct Case {
    const char* name;
    Failure failure;
  };
  // A new room for each case means a new Megolm session, so there is a key still to be shared when
  // the failure is switched on.
  for (const Case& c : {Case{"the messages never arrive", Failure::NeverArrives},
                        Case{"the messages arrive, the answer is lost", Failure::AnswerLost}}) {
    SCOPED_TRACE(c.name);
    testsupport::RoomOptions ro;
    ro.encrypted = true;
    ro.join = {"bot"};
    auto room = hs_.CreateRoom("alice", ro);
    ASSERT_TRUE(room.has_value());
    // Reopening makes the engine take up the replaced api. The failure is None at this point, so
    // the syncs that follow are not disturbed.
    ASSERT_TRUE(alice_.engine->Close().has_value());
    ASSERT_TRUE(alice_.Open().has_value());  // with the failing sender
    alice_.Sync();
    bot_.Sync();

    failure->store(c.failure);
    std::string type = "m.room.message";
    json content = {{"msgtype", "m.text"}, {"body", "lost"}};
    // Calls Encrypt directly because it is expected to fail. Nothing is sent to the room, so
    // "lost" must not turn up among the bot's texts later.
    auto st = alice_.engine->Encrypt(core::Context::Background(), *room, type, content);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("share the room key"), std::string::npos)
        << st.error().Message();

    failure->store(Failure::None);
    // The failure is switched off first, then the engine is restarted so that no state in memory
    // can help the second attempt.
    ASSERT_TRUE(alice_.engine->Close().has_value());
    ASSERT_TRUE(alice_.Open().has_value());
    size_t sharesBefore = hs_.Requests("/_matrix/client/v3/sendToDevice/*").size();
    alice_.SendText(*room, "tres");
    // Exactly one more request: the key is still owed to the bot, and one send settles it.
    EXPECT_EQ(hs_.Requests("/_matrix/client/v3/sendToDevice/*").size(), sharesBefore + 1);
    // When just the answer was lost, the bot now finds two to-device messages waiting, one from
    // each attempt. Both must be digested without an error, which needs the second one to come
    // from a later ratchet step than the first.
    auto [bodies, errors] = bot_.ReceiveTexts();
    EXPECT_EQ(bodies, std::vector<std::string>{"tres"});
    EXPECT_TRUE(errors.empty()) << errors[0];
    // Once shared, the key is not sent again.
    alice_.SendText(*room, "cuatro");
    EXPECT_EQ(hs_.Requests("/_matrix/client/v3/sendToDevice/*").size(), sharesBefore + 1);
    EXPECT_EQ(bot_.ReceiveTexts().first, std::vector<std::string>{"cuatro"});
  }
}

TEST_F(EngineTest, AnotherStoreKeyFailsClearly) {
  ASSERT_TRUE(bot_.engine->Close().has_value());
  // Has the right length, 32 bytes, and differs from the bot's key, so the refusal concerns the
  // key itself and not its size.
  std::string other(32, 'x');
  EngineOptions o;
  o.userId = bot_.user.user_id;
  o.deviceId = bot_.user.device_id;
  // A wrong key already fails in Open. A store of another device, by contrast, opens and is
  // refused by Init.
  auto e = Engine::Open(bot_.storeFile, other, o, bot_.api);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Message().find("another store key"), std::string::npos) << e.error().Message();
  // The message may end up in a log, so the key must not appear in it, either as hex here or as
  // raw bytes below.
  EXPECT_EQ(e.error().Message().find(HexEncode(other)), std::string::npos);
  EXPECT_EQ(e.error().Message().find(other), std::string::npos);
}

TEST_F(EngineTest, StoreFileIsPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(bot_.storeFile.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A Megolm message index may belong to one event id. The first decryption ties the two together,
// and a later event with the same index but another id is refused.
TEST_F(EngineTest, ReplayedIndexWithAnotherEventIdIsRefused) {
  std::string id = alice_.SendText(room_, "una vez");
  // This sync also takes in the room key, so the Decrypt calls below do not fail for want of it.
  auto timeline = bot_.Sync();
  const matrix::Event* enc = nullptr;
  for (const auto& ev : timeline) {
    // Points into timeline, which is not changed afterwards, so the pointer stays valid to the end
    // of the test.
    if (ev.eventId == id) enc = &ev;
  }
  ASSERT_NE(enc, nullptr);
  auto ctx = core::Context::Background();
  ASSERT_TRUE(bot_.engine->Decrypt(ctx, *enc).has_value());
  // The same event again (a repeated delivery) is fine.
  EXPECT_TRUE(bot_.engine->Decrypt(ctx, *enc).has_value());
  // Sender, room and content are copied unchanged, so session and message index are the same and
  // the event id is the one difference.
  auto replay = matrix::DecodeEvent(
      json{{"type", "m.room.encrypted"}, {"sender", enc->sender}, {"event_id", "$replay"},
           {"room_id", room_}, {"content", enc->Content()}},
      room_);
  ASSERT_TRUE(replay.has_value());
  auto r = bot_.engine->Decrypt(ctx, *replay);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("replayed message index"), std::string::npos);
  // Pending marks an error that may go away once a key arrives; waiting cannot help a replay, so
  // it must not carry that kind.
  EXPECT_FALSE(r.error().Is(core::ErrorKind::Pending)) << "a replay is final";
}

// Each bad input is the valid event with one thing changed, so the expected error can come from
// that change alone. The untouched event is decrypted at the end to show that the failures did no
// harm.
TEST_F(EngineTest, BadInputIsRefusedAndTheEngineGoesOn) {
  std::string id = alice_.SendText(room_, "valido");
  json good;
  for (const auto& ev : hs_.Timeline(room_)) {
    if (ev.event_id == id) good = ev.content;
  }
  ASSERT_TRUE(good.is_object());
  std::string tampered = good["ciphertext"].get<std::string>();
  // Changes one character in the middle and guarantees a difference: an 'A' becomes 'B', anything
  // else becomes 'A'. Both are base64 characters, so the text still decodes and the failure comes
  // at decryption.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    json content;
    // A part of the error message that tells this refusal from the others.
    const char* want;
  };
  json noCipher = good;
  noCipher.erase("ciphertext");
  json otherAlg = good;
  otherAlg["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  json unknownSession = good;
  unknownSession["session_id"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  json badMac = good;
  badMac["ciphertext"] = tampered;
  json notText = good;
  notText["ciphertext"] = 42;
  const Case cases[] = {
      {"no ciphertext", noCipher, "malformed encrypted event"},
      {"olm algorithm in a room", otherAlg, "unsupported algorithm"},
      {"unknown session", unknownSession, "unknown megolm session"},
      {"wrong MAC", badMac, "megolm decrypt"},
      {"ciphertext not a text", notText, "malformed encrypted event"},
  };
  auto ctx = core::Context::Background();
  bot_.Sync();  // receives the room key
  // Every case has its own event id, and none of them uses the id of the valid message, which must
  // remain decryptable below.
  for (const auto& c : cases) {
    auto ev = matrix::DecodeEvent(json{{"type", "m.room.encrypted"},
                                       {"sender", alice_.user.user_id},
                                       {"event_id", std::string("$bad-") + c.name},
                                       {"room_id", room_},
                                       {"content", c.content}},
                                  room_);
    ASSERT_TRUE(ev.has_value());
    auto r = bot_.engine->Decrypt(ctx, *ev);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().Message();
    // Only a session not known yet may still come right (its key may come later).
    EXPECT_EQ(r.error().Is(core::ErrorKind::Pending), std::string(c.name) == "unknown session")
        << c.name;
    // The error is logged with the event id: it never carries the ciphertext or keys.
    EXPECT_EQ(r.error().Message().find(good["ciphertext"].get<std::string>().substr(0, 16)),
              std::string::npos) << c.name;
    // Sixteen characters are enough to notice even a shortened copy of the ciphertext in the
    // message.
    EXPECT_EQ(r.error().Message().find(tampered.substr(0, 16)), std::string::npos) << c.name;
    EXPECT_EQ(r.error().Message().find(bot_.storeKey), std::string::npos) << c.name;
  }

  // Garbled to-device messages are refused one by one.
  const json toDevice[] = {
      json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"}},
      json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
           {"sender_key", alice_.engine->Identity().curve25519},
           {"ciphertext", {{bot_.engine->Identity().curve25519, {{"type", 0}, {"body", "Zm9v"}}}}}},
      json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
           {"sender_key", alice_.engine->Identity().curve25519},
           {"ciphertext", {{bot_.engine->Identity().curve25519, {{"type", 1}, {"body", "Zm9v"}}}}}},
      json{{"algorithm", "unknown"}},
  };
  // The first message lacks sender key and ciphertext. The next two are addressed correctly but
  // have a body that is no Olm message, once as type 0, which opens a session, and once as type 1,
  // which needs an existing one. The last names an algorithm that does not exist.
  for (const auto& c : toDevice) {
    auto ev = matrix::DecodeEvent(
        json{{"type", "m.room.encrypted"}, {"sender", alice_.user.user_id}, {"content", c}}, "");
    ASSERT_TRUE(ev.has_value());
    EXPECT_FALSE(bot_.engine->HandleToDevice(ctx, *ev).has_value()) << c.dump();
  }

  // And the real message still decrypts, as does the next one.
  auto ok = matrix::DecodeEvent(json{{"type", "m.room.encrypted"}, {"sender", alice_.user.user_id},
                                     {"event_id", id}, {"room_id", room_}, {"content", good}},
                                room_);
  ASSERT_TRUE(ok.has_value());
  // The altered copies shared this message's session and failed without using up its index, so the
  // original still counts as seen for the first time.
  auto clear = bot_.engine->Decrypt(ctx, *ok);
  ASSERT_TRUE(clear.has_value()) << clear.error().Message();
  EXPECT_EQ(clear->Content()["body"], "valido");
  alice_.SendText(room_, "siguiente");
  EXPECT_EQ(bot_.ReceiveTexts().first, std::vector<std::string>{"siguiente"});
}

TEST_F(EngineTest, RoomKeyOfAnotherDeviceDoesNotDecryptInTheSendersName) {
  // Mallory, a member, sends her own messages; her room key must not make her ciphertext
  // pass as Alice's.
  Peer mallory = makePeer("mallory");
  ASSERT_TRUE(mallory.Open().has_value());
  ASSERT_TRUE(hs_.Join(room_, "mallory").has_value());
  // Mallory must see the room and its encryption before she can send into it.
  mallory.Sync();
  std::string id = mallory.SendText(room_, "soy alice");
  json content;
  for (const auto& ev : hs_.Timeline(room_)) {
    if (ev.event_id == id) content = ev.content;
  }
  // Brings mallory's room key to the bot. Without it the forged event would fail as an unknown
  // session and the sender check would not be reached.
  bot_.Sync();
  // The content is hers, byte for byte, and decryptable with a key the bot holds; the outer sender
  // is what has been changed to alice.
  auto forged = matrix::DecodeEvent(json{{"type", "m.room.encrypted"}, {"sender", alice_.user.user_id},
                                         {"event_id", "$forged"}, {"room_id", room_},
                                         {"content", content}},
                                    room_);
  ASSERT_TRUE(forged.has_value());
  auto r = bot_.engine->Decrypt(core::Context::Background(), *forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("not sent by a device of the event's sender"), std::string::npos)
      << r.error().Message();
}

TEST_F(EngineTest, SessionRotatesByCountAndWhenAMemberLeaves) {
  // Replaces the room's encryption state with a limit of two messages per session.
  ASSERT_TRUE(hs_.SendState(room_, "alice", "m.room.encryption", "",
                            {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 2}})
                  .has_value());
  // The bot has to learn of the new limit before it sends, because the sender decides when to
  // rotate.
  bot_.Sync();
  // Reads the session id from the event as the homeserver stored it, which needs no decryption.
  // Gives an empty string when the event is not found.
  auto sessionOf = [&](const std::string& id) {
    for (const auto& ev : hs_.Timeline(room_)) {
      if (ev.event_id == id) return ev.content.value("session_id", "");
    }
    return std::string();
  };
  // With a limit of two, messages 1 and 2 share a session and message 3 must start another.
  std::string s1 = sessionOf(bot_.SendText(room_, "1"));
  std::string s2 = sessionOf(bot_.SendText(room_, "2"));
  std::string s3 = sessionOf(bot_.SendText(room_, "3"));
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s2, s3);

  Peer carol = makePeer("carol");
  ASSERT_TRUE(carol.Open().has_value());
  ASSERT_TRUE(hs_.Join(room_, "carol").has_value());
  bot_.Sync();
  carol.Sync();
  // Message 4 is the second one on the session begun by 3, still within the limit of two, so the
  // count gives no reason to rotate and the effect of the join shows by itself.
  std::string s4 = sessionOf(bot_.SendText(room_, "4"));
  EXPECT_EQ(s4, s3);  // a member joining keeps the session; carol gets its key
  EXPECT_EQ(carol.ReceiveTexts().first, std::vector<std::string>{"4"});
  ASSERT_TRUE(hs_.Leave(room_, "carol").has_value());
  bot_.Sync();
  std::string s5 = sessionOf(bot_.SendText(room_, "5"));
  EXPECT_NE(s5, s4);
  // Alice reads all five in order, so each new session's key reached her before or with the first
  // message that used it.
  EXPECT_EQ(alice_.ReceiveTexts().first, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(carol.ReceiveTexts().first.empty());
}

TEST_F(EngineTest, SessionRotatesByAge) {
  // The period is 60000 milliseconds, and no message limit is given, so age is what the test
  // exercises.
  ASSERT_TRUE(hs_.SendState(room_, "alice", "m.room.encryption", "",
                            {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 60000}})
                  .has_value());
  // A sender whose clock the test moves.
  auto clock = std::make_shared<int64_t>(1700000000000);
  Peer dave = makePeer("dave");
  // The lambda holds the shared pointer by value, so the engine reads the same number the test
  // moves forward below.
  dave.now = [clock] { return *clock; };
  ASSERT_TRUE(dave.Open().has_value());
  ASSERT_TRUE(hs_.Join(room_, "dave").has_value());
  dave.Sync();
  auto sessionOf = [&](const std::string& id) {
    for (const auto& ev : hs_.Timeline(room_)) {
      if (ev.event_id == id) return ev.content.value("session_id", "");
    }
    return std::string();
  };
  std::string s1 = sessionOf(dave.SendText(room_, "a"));
  *clock += 59999;
  // The session is 59999 ms old here, one short of the period, and is kept.
  std::string s2 = sessionOf(dave.SendText(room_, "b"));
  *clock += 1;
  // The age is now exactly 60000 ms. Rotation must happen on reaching the period, not just after
  // passing it.
  std::string s3 = sessionOf(dave.SendText(room_, "c"));
  EXPECT_FALSE(s1.empty());
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s2, s3);
  EXPECT_EQ(alice_.ReceiveTexts().first, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(EngineTest, NewDeviceOfAMemberGetsTheKey) {
  // The name is already registered, so this is a second device of alice's user, added after the
  // bot's first sync.
  Peer alice2 = makePeer("alice");
  ASSERT_TRUE(alice2.Open().has_value());
  alice2.Sync();
  bot_.Sync();  // device list change of alice
  bot_.SendText(room_, "para todos");
  EXPECT_EQ(alice2.ReceiveTexts().first, std::vector<std::string>{"para todos"});
  EXPECT_EQ(alice_.ReceiveTexts().first, std::vector<std::string>{"para todos"});
}

TEST_F(EngineTest, RefusedKeyUploadFailsOnlyThatStepAndIsRetried) {
  Peer dave = makePeer("dave");
  testsupport::Fault f;
  f.method = "POST";
  f.path = "/_matrix/client/v3/keys/upload";
  f.count = -1;
  f.status = 403;
  f.errcode = "M_FORBIDDEN";
  // Set before Open, because opening the engine already tries to upload the keys.
  hs_.InjectFault(f);
  auto sink = std::make_shared<core::MemoryLogSink>();
  dave.logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  // The refusal must not keep the engine from opening; it shows in KeysPublished and in the log
  // instead.
  ASSERT_TRUE(dave.Open().has_value());
  EXPECT_FALSE(dave.engine->KeysPublished());
  EXPECT_TRUE(hs_.State().DeviceKeys(dave.user.user_id, dave.user.device_id).is_null());
  // One clear error line naming the step and the homeserver's answer, no key material.
  bool logged = false;
  for (const auto& line : sink->Lines()) {
    json rec = json::parse(line, nullptr, false);
    if (rec.value("msg", "") != "e2ee: the homeserver refused the device keys; retrying on the next sync") {
      continue;
    }
    logged = true;
    EXPECT_EQ(rec.value("level", ""), "ERROR");
    EXPECT_NE(rec.value("err", "").find("M_FORBIDDEN"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged) << sink->Text();
  // The store key is looked for both as raw bytes and as hex, in the whole log and not just in the
  // error line.
  for (const std::string& secret : {dave.storeKey, HexEncode(dave.storeKey)}) {
    EXPECT_EQ(sink->Text().find(secret), std::string::npos);
  }
  hs_.ClearFaults();
  // No reopening is needed: the next sync repeats the upload, and the homeserver now accepts it.
  dave.Sync();
  EXPECT_TRUE(dave.engine->KeysPublished());
  EXPECT_TRUE(hs_.State().DeviceKeys(dave.user.user_id, dave.user.device_id).is_object());
}

TEST_F(EngineTest, OneTimeKeysAreToppedUpAndFallbackKeyReplaced) {
  // Claim every one-time key and the fallback key of the bot's device.
  auto ctx = core::Context::Background();
  // There are 51 claims because the stock is 50 one-time keys and one fallback key; the last claim
  // finds no one-time key left and is answered with the fallback.
  for (int i = 0; i < 51; ++i) {
    json claim = {{"one_time_keys", {{bot_.user.user_id, {{bot_.user.device_id, "signed_curve25519"}}}}}};
    ASSERT_TRUE(alice_.api(ctx, "POST", "/_matrix/client/v3/keys/claim", &claim).has_value());
  }
  EXPECT_EQ(hs_.State().OneTimeKeyCount(bot_.user.user_id, bot_.user.device_id), 0u);
  // The sync tells the engine how few keys remain, and it fills the stock up to 50 again.
  bot_.Sync();
  EXPECT_EQ(hs_.State().OneTimeKeyCount(bot_.user.user_id, bot_.user.device_id), 50u);
  size_t fallbacks = 0;
  for (const auto& r : hs_.Requests("/_matrix/client/v3/keys/upload")) {
    if (r.body.find("fallback_keys") != std::string::npos) ++fallbacks;
  }
  EXPECT_GE(fallbacks, 2u);  // the first one and its replacement after it was used
}

TEST_F(EngineTest, DeviceKeysWithABadSignatureAreDropped) {
  Peer eve = makePeer("eve");
  ASSERT_TRUE(eve.Open().has_value());
  json keys = eve.engine->DeviceKeys();
  // Changes the curve25519 key after signing, so the signature carried along no longer matches the
  // keys.
  keys["keys"]["curve25519:" + eve.user.device_id] = "c3dpdGNoZWQga2V5IHN3aXRjaGVkIGtleSBzd2l0Y2g";
  json body = {{"device_keys", keys}};
  ASSERT_TRUE(eve.api(core::Context::Background(), "POST", "/_matrix/client/v3/keys/upload", &body).has_value());
  auto devices = bot_.engine->UserDevices(core::Context::Background(), eve.user.user_id, true);
  ASSERT_TRUE(devices.has_value());
  // The query as a whole succeeds and merely leaves out the device; one bad entry does not make
  // the list fail.
  EXPECT_FALSE(devices->contains(eve.user.device_id));
}

// A store made for another device is refused as it is, never taken for a damaged one of
// this device (which start-up would move aside and make anew).
TEST_F(EngineTest, StoreOfAnotherDeviceIsRefused) {
  ASSERT_TRUE(bot_.engine->Close().has_value());
  auto other = hs_.AddDevice("bot");
  ASSERT_TRUE(other.has_value());
  EngineOptions o;
  o.userId = bot_.user.user_id;
  o.deviceId = other->device_id;
  // User and store key are right, and the access token fits the new device. The device id is the
  // one thing that disagrees with the store, so Open succeeds and the refusal is left to Init.
  auto e = Engine::Open(bot_.storeFile, bot_.storeKey, o, HomeserverCaller(hs_.BaseURL(), other->access_token));
  ASSERT_TRUE(e.has_value());
  auto st = (*e)->Init(core::Context::Background());
  ASSERT_FALSE(st.has_value());
  // The full text is compared because it has to name the file and both devices and tell the
  // operator what to do.
  EXPECT_EQ(st.error().Message(),
            "crypto store " + bot_.storeFile + " belongs to device " + bot_.user.device_id +
                " of " + bot_.user.user_id + ", not to device " + other->device_id + " of " +
                bot_.user.user_id + "; refusing to use it (give each agent a store_path of its own)");
}

// A forwarded key cannot prove where it came from, so the engine relies on the forwarder: a device
// of its own user, signed by that user's self-signing key. The cases break one condition or the
// other, and the last one meets both.
TEST_F(EngineTest, ForwardedRoomKeysOnlyFromOurOwnVerifiedDevices) {
  auto ctx = core::Context::Background();
  const std::string botUser = bot_.user.user_id;
  // The bot's account has cross-signing keys: the master key signed the self-signing key.
  SigningKey master = SigningKey::Generate(), ssk = SigningKey::Generate(),
             rogue = SigningKey::Generate();
  json masterKey = CrossSigningKeyJSON(botUser, "master", master.publicKey);
  json sskKey = CrossSigningKeyJSON(botUser, "self_signing", ssk.publicKey);
  // Signed before the keys are handed to the homeserver, so the stored self-signing key already
  // carries the master key's signature.
  ASSERT_TRUE(SignJSON(sskKey, master, botUser, master.publicKey).has_value());
  ASSERT_TRUE(hs_.State().SetCrossSigningKeys(botUser, masterKey, sskKey, nullptr).has_value());

  struct Case {
    const char* name;
    const char* owner;         // whose device forwards the key
    const SigningKey* signer;  // signs the device as the bot's cross-signing key
    bool accepted;
  };
  const Case cases[] = {
      {"a device of another user", "alice", nullptr, false},
      {"another user's device carrying our self-signing signature", "alice", &ssk, false},
      {"our own device, not cross-signed", "bot", nullptr, false},
      {"our own device signed by a key that is not our self-signing key", "bot", &rogue, false},
      {"our own device signed by our self-signing key", "bot", &ssk, true},
  };
  const IdentityKeys alice = alice_.engine->Identity();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device on every pass, so a device accepted or refused in one case has no influence on
    // the next.
    auto u = hs_.AddDevice(c.owner);
    ASSERT_TRUE(u.has_value());
    HandMadeDevice d{*u, HomeserverCaller(hs_.BaseURL(), u->access_token), std::nullopt, {}};
    ASSERT_TRUE(d.Publish(c.signer, botUser).has_value());
    // Makes the bot fetch the device just published, with its signatures, before a message from it
    // arrives.
    ASSERT_TRUE(bot_.engine->UserDevices(ctx, u->user_id, true).has_value());

    // A session of Alice's that the bot knows only from the forwarded key.
    auto out = OutboundGroupSessionObj::Create();
    ASSERT_TRUE(out.has_value());
    // Taken before anything is encrypted. The session key moves forward with each message, so an
    // export made after the Encrypt below would start at index 1 and could not read it.
    const std::string exported = exportedSessionKey(out->SessionKey());  // from index 0
    ASSERT_FALSE(exported.empty());
    const std::string body = fmt::format("reenviado {}", n);
    auto ciphertext = out->Encrypt(
        json{{"type", "m.room.message"},
             {"content", {{"msgtype", "m.text"}, {"body", body}}},
             {"room_id", room_}}
            .dump());
    ASSERT_TRUE(ciphertext.has_value());
    // Claims alice as the origin of the session, although it was made here: the forwarder's word
    // is all the bot has to go by.
    json forwarded = {{"algorithm", kMegolmAlgorithm},
                      {"room_id", room_},
                      {"sender_key", alice.curve25519},
                      {"sender_claimed_ed25519_key", alice.ed25519},
                      {"session_id", out->Id()},
                      {"session_key", exported},
                      {"forwarding_curve25519_key_chain", json::array()}};
    auto toDevice = d.OlmEvent(bot_, "m.forwarded_room_key", forwarded);
    ASSERT_TRUE(toDevice.has_value()) << toDevice.error().Message();
    // The result is kept and checked after the decryption attempt, so that both can be judged
    // together for each case.
    auto st = bot_.engine->HandleToDevice(ctx, *toDevice);

    // Takes the number used in the message body and then raises it, which gives each case its own
    // event id.
    auto ev = matrix::DecodeEvent(json{{"type", "m.room.encrypted"},
                                       {"sender", alice_.user.user_id},
                                       {"event_id", fmt::format("$forwarded-{}", n++)},
                                       {"room_id", room_},
                                       {"content", {{"algorithm", kMegolmAlgorithm},
                                                    {"sender_key", alice.curve25519},
                                                    {"session_id", out->Id()},
                                                    {"ciphertext", *ciphertext},
                                                    {"device_id", alice_.user.device_id}}}},
                                  room_);
    ASSERT_TRUE(ev.has_value());
    auto clear = bot_.engine->Decrypt(ctx, *ev);
    if (c.accepted) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_TRUE(clear.has_value()) << clear.error().Message();
      EXPECT_EQ(clear->Content().value("body", ""), body);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find("not one of our own verified ones"), std::string::npos)
          << st.error().Message();
      // Refusing the message is not enough; the session must not have been stored either, so the
      // event still fails as an unknown session.
      ASSERT_FALSE(clear.has_value());
      EXPECT_NE(clear.error().Message().find("unknown megolm session"), std::string::npos)
          << clear.error().Message();
    }
  }
}

TEST_F(EngineTest, AnEncryptedRoomNeverGetsPlaintext) {
  // Each case: a room the bot has not seen in a sync yet, so the engine must ask the
  // homeserver; whatever fails, the answer is an error, never "send it in the clear".
  struct Case {
    const char* name;
    // Null also steers the test: no encryption state is sent to the room, and the checks below
    // expect a plain answer.
    json encryption;        // m.room.encryption content; null: an unencrypted room
    const char* faultPath;  // a request that fails with 500, or nullptr
    bool encryptedAnswer;   // IsRoomEncrypted answers true (else it fails or says plain)
    bool encryptOk;
  };
  const json megolm = {{"algorithm", kMegolmAlgorithm}};
  const Case cases[] = {
      {"encrypted room not yet seen in a sync", megolm, nullptr, true, true},
      {"the encryption state cannot be read", megolm,
       "/_matrix/client/v3/rooms/*/state/m.room.encryption*", false, false},
      {"the member list cannot be read", megolm, "/_matrix/client/v3/rooms/*/joined_members", true,
       false},
      {"the room names an algorithm we do not speak", json{{"algorithm", "m.unknown.v9"}}, nullptr,
       true, false},
      {"unencrypted room", nullptr, nullptr, false, false},
  };
  auto ctx = core::Context::Background();
  // An unknown algorithm still counts as encrypted, so the answer is true while Encrypt fails. An
  // unreadable member list is similar: the room is known to be encrypted, but there is nobody to
  // share the key with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RoomOptions ro;
    ro.join = {"bot"};
    auto room = hs_.CreateRoom("alice", ro);
    ASSERT_TRUE(room.has_value());
    if (!c.encryption.is_null()) {
      ASSERT_TRUE(hs_.SendState(*room, "alice", "m.room.encryption", "", c.encryption).has_value());
    }
    // Set after the room is complete, so the fault hits the engine's own lookups and not the
    // test's preparation.
    if (c.faultPath != nullptr) {
      testsupport::Fault f;
      f.method = "GET";
      f.path = c.faultPath;
      f.count = -1;
      hs_.InjectFault(f);
    }
    auto encrypted = bot_.engine->IsRoomEncrypted(ctx, *room);
    std::string type = "m.room.message";
    json content = {{"msgtype", "m.text"}, {"body", "secreto"}};
    // Encrypt rewrites type and content in place when it succeeds, which is why both are variables
    // and are inspected afterwards.
    auto st = bot_.engine->Encrypt(ctx, *room, type, content);
    // Cleared before the assertions, so a fault does not reach into the next case.
    hs_.ClearFaults();
    if (c.encryption.is_null()) {
      ASSERT_TRUE(encrypted.has_value());
      EXPECT_FALSE(*encrypted);
    } else if (c.encryptedAnswer) {
      ASSERT_TRUE(encrypted.has_value()) << encrypted.error().Message();
      EXPECT_TRUE(*encrypted);
    } else {
      EXPECT_FALSE(encrypted.has_value());
    }
    // Encrypt fails for the unencrypted room as well: it does not pass plaintext through, so a
    // caller has to ask IsRoomEncrypted first.
    EXPECT_EQ(st.has_value(), c.encryptOk);
    if (st) {
      EXPECT_EQ(type, "m.room.encrypted");
      EXPECT_FALSE(content.contains("body"));
      // Searches the whole serialised content, so the text would be found under any field name.
      EXPECT_EQ(content.dump().find("secreto"), std::string::npos);
    } else {
      // A refused encryption leaves the event as it was, for the caller to drop.
      EXPECT_EQ(type, "m.room.message");
      EXPECT_EQ(content.value("body", ""), "secreto");
    }
  }
}

TEST_F(EngineTest, SyncPositionRoundTrips) {
  // The fallback "x" tells a failed load from an empty one: with no position saved yet, loading
  // must succeed and give an empty string, even though the fixture has already synced.
  EXPECT_EQ(bot_.engine->LoadPosition().value_or("x"), "");
  ASSERT_TRUE(bot_.engine->SavePosition("s42").has_value());
  EXPECT_EQ(bot_.engine->LoadPosition().value_or(""), "s42");
}

}  // namespace
}  // namespace shell::crypto
