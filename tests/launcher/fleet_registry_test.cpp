// The fleet's registry of running agents on a real broker: claims, the heartbeat, entries of a
// launcher that is gone, the broker going away and coming back without its storage.
#include "launcher/fleet_registry.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "shell/bus/nats_bus.h"
#include "shell/bus/nats_kv.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/nats_test_bus.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(FleetAgentCodec, EntriesRoundTripAndBadOnesAreRefused) {
  // The quotes in the description make the round trip depend on correct JSON escaping. The id goes
  // to the decoder as a separate argument, as the key under which the value is stored.
  FleetAgent a{"sabio", "h1-12-ab", "h1", "running", "agent", "@sabio:example.org",
               "answers \"questions\"", {"search", "summaries"}, {}};
  auto back = DecodeFleetAgent("sabio", EncodeFleetAgent(a));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->id, "sabio");
  EXPECT_EQ(back->launcher, a.launcher);
  EXPECT_EQ(back->host, a.host);
  EXPECT_EQ(back->state, a.state);
  EXPECT_EQ(back->userID, a.userID);
  EXPECT_EQ(back->description, a.description);
  EXPECT_EQ(back->capabilities, a.capabilities);
  EXPECT_TRUE(back->Full());

  struct Bad {
    const char* value;
    const char* says;
  };
  // A value must be a JSON object, name a launcher and have text where text is expected. The other
  // fields may be missing: the mixed entry below has no host or state and still decodes.
  for (const Bad& c : {Bad{"", "not a JSON object"}, Bad{"[1]", "not a JSON object"},
                       Bad{R"({"host":"h"})", "no launcher"},
                       Bad{R"({"launcher":"l","state":5})", "fleet entry"}}) {
    auto got = DecodeFleetAgent("x", c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_NE(got.error().Message().find(c.says), std::string::npos) << got.error().Message();
  }
  // Capabilities that are not text are left out rather than failing the entry.
  auto mixed = DecodeFleetAgent("x", R"({"launcher":"l","type":"robot","capabilities":["a",1]})");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->capabilities, std::vector<std::string>{"a"});
  // An entry can be valid without being full: this one lacks, among others, the host, user id and
  // description that the first entry has.
  EXPECT_FALSE(mixed->Full());
}

TEST(FleetLauncherID, OneSubjectTokenNamingTheHostAndDifferentEachTime) {
  std::string a = NewLauncherID("web-1.example.org");
  std::string b = NewLauncherID("web-1.example.org");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("web-1-example-org-")) << a;
  // The id must stay one NATS subject token: a dot would split it, and * and > are wildcards. An
  // empty host name and one with a space and both wildcards must therefore also give only letters,
  // digits, - and _.
  for (char c : a + NewLauncherID("") + NewLauncherID("a b*>")) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
  }
}

// With a 2 s time to live and a beat each 300 ms, about six beats fall within one lifetime, so one
// late write does not make an entry lapse. Both are short to keep the lapse tests quick.
FleetRegistryOptions fleetTestOptions(const std::string& launcher) {
  FleetRegistryOptions o;
  o.launcherID = launcher;
  o.host = "host-" + launcher;
  o.ttl = 2s;
  o.heartbeat = 300ms;
  return o;
}

// Launcher, host and state are left empty for the registry to fill in: an entry claimed through a
// shows launcher "a", host "host-a" and a state of the registry's choosing.
FleetAgent fleetTestAgent(const std::string& id) {
  return FleetAgent{id, "", "", "", "agent", "@" + id + ":localhost", "does " + id, {"x"}, {}};
}

// Reads the listing through reg, so the answer is what that launcher sees of the fleet. A failed
// List and an id that is not listed both give nullopt.
std::optional<FleetAgent> fleetEntry(FleetRegistry& reg, const std::string& id) {
  auto all = reg.List();
  if (!all) return std::nullopt;
  for (const auto& a : *all) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

// Two launchers of one fleet on the shared broker.
class FleetRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    if (!shared) return;
    auto& broker = *shared;
    url = broker.URL();
    fleet = broker.NewFleet();
    // Each registry gets a connection of its own, as two launcher processes would have.
    busA = connect();
    busB = connect();
    ASSERT_TRUE(busA && busB);
    a = open(*busA, "a");
    b = open(*busB, "b");
    ASSERT_TRUE(a && b);
  }

  std::unique_ptr<shell::bus::NatsBus> connect() { return testsupport::ConnectTestBus(url, fleet); }
  std::unique_ptr<FleetRegistry> open(shell::bus::NatsBus& bus, const std::string& launcher) {
    auto reg = FleetRegistry::Open(bus, fleetTestOptions(launcher), core::Logger::Discard());
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // successful result. The null returned on failure then stops SetUp at its ASSERT.
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? std::move(*reg) : nullptr;
  }

  std::string url, fleet;
  std::unique_ptr<shell::bus::NatsBus> busA, busB;
  // Declared after the buses and so destroyed before them, while the connection each registry was
  // opened on still exists.
  std::unique_ptr<FleetRegistry> a, b;
};

TEST_F(FleetRegistryTest, AnIdHeldByOneLauncherIsRefusedToAnotherNamingIt) {
  // No state source is set yet, so the refusal below reports the holder as starting.
  ASSERT_TRUE(a->Claim(fleetTestAgent("sabio")));
  auto refused = b->Claim(fleetTestAgent("sabio"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::AlreadyExists));
  EXPECT_EQ(refused.error().Message(),
            "agent \"sabio\" is already registered on launcher \"a\" (host host-a, starting)");

  a->SetStateSource([](const std::string&) { return std::string("running"); });
  // Beating by hand writes the running state now, so the next refusal does not depend on when the
  // 300 ms heartbeat comes round. Its wording changes from "already registered" to "already runs".
  a->Beat();
  refused = b->Claim(fleetTestAgent("sabio"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "agent \"sabio\" already runs on launcher \"a\" (host host-a)");

  // A claim again by the holder (a reload) is no conflict.
  EXPECT_TRUE(a->Claim(fleetTestAgent("sabio")));
  // Both see the whole fleet with the launcher of each agent.
  ASSERT_TRUE(b->Claim(fleetTestAgent("robo")));
  // Both registries must give the same list, ordered by id: robo comes before sabio although it
  // was claimed later.
  for (auto* reg : {a.get(), b.get()}) {
    auto all = reg->List();
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, "robo");
    EXPECT_EQ((*all)[0].launcher, "b");
    EXPECT_EQ((*all)[0].host, "host-b");
    EXPECT_EQ((*all)[1].id, "sabio");
    EXPECT_EQ((*all)[1].launcher, "a");
    EXPECT_EQ((*all)[1].userID, "@sabio:localhost");
    EXPECT_EQ((*all)[1].capabilities, std::vector<std::string>{"x"});
  }
}

TEST_F(FleetRegistryTest, ReleasedAndLeftIdsAreFreeAtOnce) {
  ASSERT_TRUE(a->Claim(fleetTestAgent("one")));
  ASSERT_TRUE(a->Claim(fleetTestAgent("two")));
  a->Release("one");
  EXPECT_FALSE(fleetEntry(*b, "one"));
  EXPECT_TRUE(b->Claim(fleetTestAgent("one")));
  // Release of an id another launcher holds now leaves its entry alone.
  a->Release("one");
  ASSERT_TRUE(fleetEntry(*b, "one"));
  EXPECT_EQ(fleetEntry(*b, "one")->launcher, "b");

  // Leaving gives up what a still holds, here only "two". The claim by b right after succeeds
  // without waiting out the 2 s time to live.
  a->Leave();
  EXPECT_FALSE(fleetEntry(*b, "two"));
  EXPECT_TRUE(b->Claim(fleetTestAgent("two")));
}

TEST_F(FleetRegistryTest, TheHeartbeatKeepsEntriesPastTheTimeToLive) {
  ASSERT_TRUE(a->Claim(fleetTestAgent("kept")));
  // Keeps the time of the claim's own write, to be compared with the entry after the wait.
  auto first = fleetEntry(*b, "kept");
  ASSERT_TRUE(first);
  a->SetStateSource([](const std::string& id) { return id == "kept" ? "running" : ""; });
  // Written again by the heartbeat (newer than the claim) and still there after several
  // times the time to live.
  auto until = std::chrono::steady_clock::now() + 3 * 2s;
  // Looks about every 200 ms for 6 s, three lifetimes, so that a lapse in between is caught too
  // and not only one at the end.
  while (std::chrono::steady_clock::now() < until) {
    auto e = fleetEntry(*b, "kept");
    ASSERT_TRUE(e) << "the entry lapsed while its launcher was beating";
    std::this_thread::sleep_for(200ms);
  }
  auto later = fleetEntry(*b, "kept");
  ASSERT_TRUE(later);
  // A later time proves that the entry was rewritten; presence alone would also fit a bucket that
  // never expires anything.
  EXPECT_GT(later->updated, first->updated);
  EXPECT_EQ(later->state, "running");
}

TEST_F(FleetRegistryTest, AStateChangeIsWrittenWithoutWaitingForTheHeartbeat) {
  auto opts = fleetTestOptions("slow");
  opts.ttl = std::chrono::hours(2);
  // With an hour between beats, a change seen within the 30 s waits below cannot have come from
  // the regular heartbeat.
  opts.heartbeat = std::chrono::hours(1);
  auto reg = FleetRegistry::Open(*busA, opts, core::Logger::Discard());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  std::atomic<bool> running{false};
  (*reg)->SetStateSource([&](const std::string&) { return running ? "running" : "stopped"; });
  ASSERT_TRUE((*reg)->Claim(fleetTestAgent("quick")));
  // The waits below dereference the entry unchecked, so it has to be there first; two hours to
  // live keep it from lapsing meanwhile.
  ASSERT_TRUE(fleetEntry(*b, "quick"));
  running = true;
  EXPECT_TRUE(testutil::WaitUntil([&] { return fleetEntry(*b, "quick")->state == "running"; }, 30s));
  running = false;
  EXPECT_TRUE(testutil::WaitUntil([&] { return fleetEntry(*b, "quick")->state == "stopped"; }, 30s));
}

TEST_F(FleetRegistryTest, ADeadLaunchersEntriesLapseAndTheIdIsFree) {
  // What a launcher killed without a goodbye leaves: its last write, never renewed.
  auto kv = shell::bus::KVBucket::Open(*busA, {"agents", 2s}, core::Logger::Discard());
  ASSERT_TRUE(kv.has_value()) << kv.error().Message();
  FleetAgent dead = fleetTestAgent("orphan");
  dead.launcher = "dead-1";
  dead.host = "gone";
  dead.state = "running";
  // Put straight into the bucket under the agent's id, so neither a nor b counts the entry as its
  // own and renews it. The claim that follows has to come within the 2 s it lives.
  ASSERT_TRUE((*kv)->Put("orphan", EncodeFleetAgent(dead)).has_value());

  auto refused = b->Claim(fleetTestAgent("orphan"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("\"dead-1\""), std::string::npos);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !fleetEntry(*b, "orphan"); }, 30s));
  EXPECT_TRUE(b->Claim(fleetTestAgent("orphan")));
}

TEST(FleetRegistryBroker, EntriesAreWrittenAgainAfterTheBrokerLostThem) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  testutil::TempDir dir{"fleet-registry"};
  // A private server, since this test kills the broker and wipes its storage, which would break
  // other tests on the shared one.
  testsupport::TestNatsServer server(dir.Path());
  ASSERT_EQ(server.Start(), "");
  auto connect = [&] {
    auto bus = shell::bus::NatsBus::Connect({server.URL(), "restart"}, core::Logger::Discard());
    EXPECT_TRUE(bus.has_value());
    return bus ? std::move(*bus) : nullptr;
  };
  auto busA = connect();
  auto busB = connect();
  ASSERT_TRUE(busA && busB);
  auto a = FleetRegistry::Open(*busA, fleetTestOptions("a"), core::Logger::Discard());
  auto b = FleetRegistry::Open(*busB, fleetTestOptions("b"), core::Logger::Discard());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE((*a)->Claim(fleetTestAgent("before")));
  // Besides checking the claim, this listing gives b the copy it falls back on once the broker is
  // gone.
  ASSERT_EQ((*b)->Agents().size(), 1u);

  server.Stop(SIGKILL);
  // The broker away refuses no agent: the claim is written once it is back.
  EXPECT_TRUE((*a)->Claim(fleetTestAgent("during")));
  // Meanwhile the fleet is what was listed last.
  EXPECT_FALSE((*b)->List().has_value());
  auto cached = (*b)->Agents();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].id, "before");

  // Wiped while the server is down, so it comes back empty. Both entries seen afterwards can then
  // only have been written again by a, including "during", which no broker had stored before.
  std::filesystem::remove_all(dir.Path() + "/store");
  ASSERT_EQ(server.Start(), "");
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return fleetEntry(**b, "before") && fleetEntry(**b, "during"); }, 30s));
  EXPECT_EQ(fleetEntry(**b, "before")->launcher, "a");
  EXPECT_EQ(fleetEntry(**b, "during")->launcher, "a");
  // The rewritten entry must count as a full claim and still keep other launchers off the id.
  auto refused = (*b)->Claim(fleetTestAgent("during"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::AlreadyExists));
}

// A launcher started before its broker: its agents start, and the registry has them once the
// broker is up.
TEST(FleetRegistryBroker, ALauncherStartedBeforeItsBrokerRegistersItsAgentsLater) {
  if (!testsupport::TestNatsServer::Available()) {
    GTEST_SKIP() << testsupport::TestNatsServer::kMissing;
  }
  testutil::TempDir dir{"fleet-registry-late"};
  testsupport::TestNatsServer server(dir.Path());
  ASSERT_EQ(server.Start(), "");  // picks the port
  // The URL is now known but nothing listens there; connecting and opening the registry must
  // succeed all the same.
  server.Stop();
  auto bus = shell::bus::NatsBus::Connect({server.URL(), "late"}, core::Logger::Discard());
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto reg = FleetRegistry::Open(**bus, fleetTestOptions("early"), core::Logger::JSON(sink));
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  // The claim is granted without asking the fleet, and the log has to say so. Until it is written,
  // the agent is missing from the listing as well.
  EXPECT_TRUE((*reg)->Claim(fleetTestAgent("first")));
  EXPECT_NE(sink->Text().find("agent started without the duplicate check"), std::string::npos);
  EXPECT_TRUE((*reg)->Agents().empty());

  ASSERT_EQ(server.Start(), "");
  // No second Claim is made: the registry itself has to write the pending one after the broker
  // appears.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fleetEntry(**reg, "first").has_value(); }, 30s));
  EXPECT_EQ(fleetEntry(**reg, "first")->launcher, "early");
}

}  // namespace
}  // namespace launcher
