// The fleet's key-value buckets on a real broker: what the registry and the orchestrator's
// lease rely on (compare-and-set, keys that hold nothing, time to live, a broker that
// restarts with or without its storage).
#include "shell/bus/nats_kv.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"
#include "shell/bus/nats_bus.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/nats_test_bus.h"

namespace shell::bus {
namespace {

using namespace std::chrono_literals;

// Opens a bucket, passing a ttl that was left out as zero. A failed open is recorded as a test
// failure and gives null, so callers check the pointer before using it.
std::unique_ptr<KVBucket> kvTestBucket(NatsBus& bus, const std::string& name,
                                       core::Duration ttl = {}) {
  auto kv = KVBucket::Open(bus, {name, ttl}, core::Logger::Discard());
  EXPECT_TRUE(kv.has_value()) << kv.error().Message();
  return kv ? std::move(*kv) : nullptr;
}

std::string kvValueOf(KVBucket& kv, const std::string& key) {
  auto e = kv.Get(key);
  EXPECT_TRUE(e.has_value()) << e.error().Message();
  if (!e || !*e) return "<none>";
  return (*e)->value;
}

// The escape character has to be escaped itself: "=41" left as it stands would decode to "A" and
// two keys would share one place.
TEST(NatsKVKeys, AnyStringIsOneFlatKey) {
  for (const std::string key : {"plain-key_1", "a.b", "@bot:example.org", "=41", "x y*>",
                                "ñandú", "/", "."}) {
    SCOPED_TRACE(key);
    std::string enc = KVKeyEncode(key);
    EXPECT_EQ(enc.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789-_="),
              std::string::npos);
    EXPECT_EQ(KVKeyDecode(enc), key);
  }
  // The round trip would accept any reversible encoding; this pins the stored form, where '.'
  // becomes '=' and its hex code 2E.
  EXPECT_EQ(KVKeyEncode("a.b"), "a=2Eb");
}

// Bucket names begin with the fleet, so tests under different fleets can use the same short name
// on the shared broker.
class NatsKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    url = broker.URL();
    fleet = broker.NewFleet();
    bus = testsupport::ConnectTestBus(url, fleet);
    // A fatal failure in SetUp keeps the test body from running, so the bodies use bus without
    // checking it again.
    ASSERT_TRUE(bus);
  }

  std::string url, fleet;
  std::unique_ptr<NatsBus> bus;
};

// Follows one key through its revisions: Create gives r1, Update against r1 gives the higher r2,
// and from then on a write or delete that names r1 is refused and leaves the value alone.
TEST_F(NatsKVTest, CreateUpdateAndDeleteCompareRevisions) {
  auto kv = kvTestBucket(*bus, "state");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->Name(), fleet + "_state");

  auto r1 = kv->Create("lease", "one");
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  auto again = kv->Create("lease", "two");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(core::ErrorKind::AlreadyExists)) << again.error().Message();
  EXPECT_EQ(kvValueOf(*kv, "lease"), "one");

  auto r2 = kv->Update("lease", "one renewed", *r1);
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_GT(*r2, *r1);
  // A stale revision: somebody else wrote in between.
  auto stale = kv->Update("lease", "taken over", *r1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(core::ErrorKind::AlreadyExists));
  auto staleDelete = kv->DeleteIf("lease", *r1);
  ASSERT_FALSE(staleDelete);
  EXPECT_TRUE(staleDelete.error().Is(core::ErrorKind::AlreadyExists));
  EXPECT_EQ(kvValueOf(*kv, "lease"), "one renewed");

  auto e = kv->Get("lease");
  // The first check is for a read that worked, the second for a key that holds something; both are
  // needed before the entry is used below.
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_EQ((*e)->revision, *r2);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - (*e)->written), 1min);

  // r2 is still the current revision, because the refused update and delete changed nothing.
  ASSERT_TRUE(kv->DeleteIf("lease", *r2));
  EXPECT_EQ(kvValueOf(*kv, "lease"), "<none>");
  // A deleted key is free again.
  ASSERT_TRUE(kv->Create("lease", "three").has_value());
  EXPECT_EQ(kvValueOf(*kv, "lease"), "three");

  // Delete without a revision compares nothing, and a key that was never written is no error.
  ASSERT_TRUE(kv->Delete("lease"));
  ASSERT_TRUE(kv->Delete("never written"));
  EXPECT_EQ(kvValueOf(*kv, "never written"), "<none>");
  auto empty = kv->Put("", "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(core::ErrorKind::InvalidArgument));
}

TEST_F(NatsKVTest, ListGivesLiveKeysAsPutAndOtherFleetsNone) {
  auto kv = kvTestBucket(*bus, "agents");
  ASSERT_TRUE(kv);
  for (const std::string key : {"b.bot", "@a:example.org", "gone"}) {
    ASSERT_TRUE(kv->Put(key, "v " + key).has_value());
  }
  // Writing b.bot again makes it the latest write. Three keys with one deleted leave two entries,
  // and b.bot must appear once, with its new value.
  ASSERT_TRUE(kv->Put("b.bot", "v2").has_value());
  ASSERT_TRUE(kv->Delete("gone"));
  auto all = kv->List();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // This order fits both the key text ('@' sorts before 'b') and the time of the last write.
  EXPECT_EQ((*all)[0].key, "@a:example.org");
  EXPECT_EQ((*all)[0].value, "v @a:example.org");
  EXPECT_EQ((*all)[1].key, "b.bot");
  EXPECT_EQ((*all)[1].value, "v2");
  // Revisions can be compared across keys of a bucket: b.bot's second write came after the one to
  // @a:example.org.
  EXPECT_GT((*all)[1].revision, (*all)[0].revision);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - (*all)[1].written), 1min);

  auto otherBus = testsupport::ConnectTestBus(url, fleet + "-other");
  ASSERT_TRUE(otherBus);
  auto other = kvTestBucket(*otherBus, "agents");
  ASSERT_TRUE(other);
  auto none = other->List();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

// Create serves as the probe: it is refused while the first value lives, so its first success
// shows that the key lapsed. The wait is far longer than the one-second life because the broker
// decides when to drop the key.
TEST_F(NatsKVTest, KeysNotWrittenAgainWithinTheTimeToLiveLapse) {
  auto kv = kvTestBucket(*bus, "beats", 1s);
  ASSERT_TRUE(kv);
  auto first = kv->Create("holder", "a");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(kv->Put("other", "x").has_value());
  // The lapsed key is free for somebody else, as a dead lease holder's would be.
  ASSERT_TRUE(testutil::WaitUntil([&] { return kv->Create("holder", "b").has_value(); }, 30s));
  // Read straight away, since the new value has the same one-second life.
  EXPECT_EQ(kvValueOf(*kv, "holder"), "b");
}

// Runs a server of its own, because it kills the broker and wipes its storage. The bus keeps the
// address it was given at the start, so the server has to return on the same port.
TEST(NatsKVBroker, BrokerAwayThenBackWithoutItsStorage) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  testutil::TempDir dir{"nats-kv"};
  testsupport::TestNatsServer server(dir.Path());
  ASSERT_EQ(server.Start(), "");
  auto bus = testsupport::ConnectTestBus(server.URL(), "restart");
  ASSERT_TRUE(bus);
  auto kv = kvTestBucket(*bus, "agents");
  ASSERT_TRUE(kv);
  ASSERT_TRUE(kv->Put("a", "1").has_value());

  server.Stop(SIGKILL);
  // Sent without waiting for the bus to notice the loss; the error must be Unavailable whether or
  // not it has.
  auto away = kv->Put("a", "2");
  ASSERT_FALSE(away.has_value());
  EXPECT_TRUE(away.error().Is(core::ErrorKind::Unavailable)) << away.error().Message();

  // Back on the same port with its storage gone: the bucket is made again on use.
  std::filesystem::remove_all(dir.Path() + "/store");
  ASSERT_EQ(server.Start(), "");
  ASSERT_TRUE(testutil::WaitUntil([&] { return bus->Connected(); }, 30s));
  // Being connected does not mean the bucket exists again, so the write is retried until it
  // succeeds.
  ASSERT_TRUE(testutil::WaitUntil([&] { return kv->Put("a", "3").has_value(); }, 30s));
  EXPECT_EQ(kvValueOf(*kv, "a"), "3");
}

}  // namespace
}  // namespace shell::bus
