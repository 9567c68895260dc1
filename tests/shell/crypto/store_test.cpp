/*
 * Checks the store that keeps the encryption state on disk: how its key is made, that what is
 * saved comes back after a reopen with the same key, that another key is refused, that one opener
 * holds it at a time, and that a store can be set aside without loss. The tests work on real files
 * in a temporary directory. A store has to be let go, by Close() or by destroying it, before the
 * same file can be opened again.
 */
#include "shell/crypto/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <openssl/sha.h>

#include "shell/crypto/encoding.h"
#include "shell/crypto/init.h"
#include "tests/common/temp_dir.h"

namespace shell::crypto {
namespace {

TEST(StoreKey, FromHexOrFromTheToken) {
  struct Case {
    const char* name;
    std::string hex;
    std::string token;
    bool ok;
    std::string wantKeyHex;  // when ok
    const char* wantError;   // when not
  };
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string token = "syt_token";
  // The digest is computed here with OpenSSL directly, so the expected key does not come from the
  // function under test.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  const std::string tokenDigest =
      HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  const Case cases[] = {
      {"hex value", "00ff10Ab", token, true, "00ff10ab", ""},
      {"no value: digest of the token", "", token, true, tokenDigest, ""},
      {"non-hex character", "00fg", token, false, "",
       "decode pickle_key_env: invalid hexadecimal character at offset 3"},
      {"odd length", "abc", token, false, "", "decode pickle_key_env: invalid hexadecimal text: odd length"},
  };
  for (const auto& c : cases) {
    auto k = DeriveStoreKey(c.hex, c.token);
    // Stops the test on a mismatch, since the branches below read either the value or the error,
    // whichever the case promises. A bad hex text is an error even though a token is at hand: the
    // token is used only when the hex text is empty.
    ASSERT_EQ(k.has_value(), c.ok) << c.name;
    if (c.ok) {
      // Compared as hex again, which comes out in lower case: "00ff10Ab" is expected as
      // "00ff10ab".
      EXPECT_EQ(HexEncode(*k), c.wantKeyHex) << c.name;
    } else {
      EXPECT_EQ(k.error().Message(), c.wantError) << c.name;
    }
  }
}

TEST(CryptoStore, RoundTripWithThePickleKey) {
  testutil::TempDir dir("crypto-store");
  const std::string file = dir.Path() + "/crypto.db";
  const std::string key(32, '\x07');
  // Declared outside the block because they are compared with what the reopened store returns.
  std::string ed, sessionId, outboundId;
  {
    auto store = CryptoStore::Open(file, key);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    auto acc = OlmAccountObj::Create();
    ASSERT_TRUE(acc.has_value());
    ed = acc->Identity().ed25519;
    ASSERT_TRUE((*store)->SaveAccount(*acc).has_value());
    auto out = OutboundGroupSessionObj::Create();
    ASSERT_TRUE(out.has_value());
    // The id and the session key are taken while out still owns the session; it is moved into rec
    // further down and not used after that.
    outboundId = out->Id();
    auto in = InboundGroupSessionObj::Create(out->SessionKey());
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE((*store)->SaveInboundGroup("!r:x", "curve", "ed", false, *in).has_value());
    StoredOutboundGroup rec{std::move(*out), 123, 4, {"@a:x DEV1", "@b:x DEV2"}};
    ASSERT_TRUE((*store)->SaveOutboundGroup("!r:x", rec).has_value());
    ASSERT_TRUE((*store)->SetRoomEncryption("!r:x", R"({"algorithm":"m.megolm.v1.aes-sha2"})").has_value());
    ASSERT_TRUE((*store)->RecordIndex("curve", outboundId, 7, "$e1").has_value());
    // The same index with a second event id must not replace the first: "$e1" is read back below.
    // Keeping the first is what lets a repeated message index be recognised as belonging to
    // another event.
    ASSERT_TRUE((*store)->RecordIndex("curve", outboundId, 7, "$e2").has_value());
    ASSERT_TRUE((*store)->SetMeta("sync_position", "s9").has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds key material, so its permission bits must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first store was never closed by hand; this open can succeed only because leaving the block
  // released it.
  auto store = CryptoStore::Open(file, key);
  ASSERT_TRUE(store.has_value());
  auto acc = (*store)->LoadAccount();
  ASSERT_TRUE(acc.has_value() && acc->has_value());
  EXPECT_EQ((*acc)->Identity().ed25519, ed);
  auto out = (*store)->OutboundGroup("!r:x");
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->session.Id(), outboundId);
  EXPECT_EQ((*out)->createdMs, 123);
  EXPECT_EQ((*out)->messages, 4);
  EXPECT_EQ((*out)->sharedWith, (std::vector<std::string>{"@a:x DEV1", "@b:x DEV2"}));
  auto in = (*store)->InboundGroup("!r:x", "curve", outboundId);
  ASSERT_TRUE(in.has_value() && in->has_value());
  EXPECT_EQ((*in)->signingKey, "ed");
  // value() unwraps the result of the lookup and value_or the optional inside: a failed read and
  // an index not seen are different answers.
  EXPECT_EQ((*store)->SeenIndex("curve", outboundId, 7).value().value_or(""), "$e1");
  EXPECT_FALSE((*store)->SeenIndex("curve", outboundId, 8).value().has_value());
  EXPECT_EQ((*store)->Meta("sync_position").value_or(""), "s9");
  EXPECT_TRUE((*store)->RoomEncryption("!r:x").value().has_value());
  EXPECT_FALSE((*store)->RoomEncryption("!other:x").value().has_value());
  // Without this close the next open could fail because the store is in use, and would say nothing
  // about the key.
  ASSERT_TRUE((*store)->Close().has_value());

  // Another key: refused at open, not garbage later.
  auto wrong = CryptoStore::Open(file, std::string(32, '\x08'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("another store key"), std::string::npos);
}

TEST(CryptoStore, PicklesAreUnreadableWithAnotherKey) {
  auto acc = OlmAccountObj::Create();
  ASSERT_TRUE(acc.has_value());
  auto pickle = acc->Pickle(std::string(32, 'a'));
  ASSERT_TRUE(pickle.has_value());
  // The public identity key is known text inside the account, so finding it in the pickle would
  // mean the pickle is not encrypted.
  EXPECT_EQ(pickle->find(acc->Identity().ed25519), std::string::npos);
  auto back = OlmAccountObj::Unpickle(std::string(32, 'b'), *pickle);
  EXPECT_FALSE(back.has_value());
  auto ok = OlmAccountObj::Unpickle(std::string(32, 'a'), *pickle);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Identity().curve25519, acc->Identity().curve25519);
}

// One holder at a time: a second open of a store in use fails (in this process as from
// another), and the store opens again once its holder closed it.
TEST(CryptoStore, IsHeldByOneOpenerAtATime) {
  testutil::TempDir dir("crypto-store");
  const std::string file = dir.Path() + "/crypto.db";
  const std::string key(32, '\x07');
  auto first = CryptoStore::Open(file, key);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // first is still alive and open here, which is what makes this open fail.
  auto second = CryptoStore::Open(file, key);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "open crypto store " + file + ": the store is in use by another agent or process");
  ASSERT_TRUE((*first)->Close().has_value());
  auto third = CryptoStore::Open(file, key);
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

// A store set aside keeps everything it held, journal included, under a dated name.
TEST(CryptoStore, MovedAsideNotDeleted) {
  testutil::TempDir dir("crypto-store");
  const std::string file = dir.Path() + "/crypto.db";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the move.
  auto write = [](const std::string& p, const std::string& text) { std::ofstream(p) << text; };
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A fixed moment makes the expected name exact, down to the second.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} +
                  std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);
  write(file, "db");
  write(file + "-wal", "wal");
  auto moved = MoveStoreAside(file, at);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, file + ".stale-20261218T030405Z");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The journal has to leave together with its database: SQLite looks for it under this very name,
  // next to whatever database is made at this path later.
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  EXPECT_EQ(read(*moved), "db");
  EXPECT_EQ(read(*moved + "-wal"), "wal");
  // The same second again: a name of its own.
  write(file, "db2");
  auto again = MoveStoreAside(file, at);
  ASSERT_TRUE(again.has_value());
  // The number keeps the two apart; a plain rename onto the first name would replace the older
  // copy, whose content is checked last.
  EXPECT_EQ(*again, file + ".stale-20261218T030405Z-2");
  EXPECT_EQ(read(*again), "db2");
  EXPECT_EQ(read(*moved), "db");
}

}  // namespace
}  // namespace shell::crypto
