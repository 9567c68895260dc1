/*
 * Tests the long-term memory tools against a real SQLite store in a temporary directory, comparing
 * the text a model would get back. Calls pass by name through a Registry built for one agent; a
 * second registry over the same store shows that agents do not see each other's facts. Time, the
 * current room and the clearing of a conversation are supplied by the fixture, so tests can move
 * the clock and see which rooms were cleared. The last test stands apart and checks RoomContext
 * under concurrent use.
 */
#include "tools/memorytools/memory_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "shell/memory/sqlite_store.h"
#include "tools/registry.h"

namespace tools::memorytools {
namespace {

using namespace std::chrono;

class MemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memtools-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the writable buffer and
    // dir_ is copied from tmpl afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = shell::memory::SQLiteStore::New(dir_ + "/memory.db", core::Logger::Discard());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    reg_ = buildRegistry("agent-a");
  }
  // Goes from user to resource: the tools are dropped before the store they work on, and the store
  // before the directory that holds its database file.
  void TearDown() override {
    reg_ = {};
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registries built here share the store, clock, room and list of cleared rooms and differ just
  // in the agent ID. Their callbacks capture this, so they must not outlive the fixture.
  std::shared_ptr<Registry> buildRegistry(const std::string& agentID) {
    auto reg = std::make_shared<Registry>();
    reg->Register(NewMemorySave(agentID, store_));
    reg->Register(NewMemoryRecall(agentID, store_));
    reg->Register(NewMemoryForget(agentID, store_));
    // The clock is a callback that reads now_, so a test can change the time of the next summary
    // without building the tool again.
    reg->Register(NewMemorySummary(agentID, store_, [this] { return now_; }));
    reg->Register(NewMemoryClearContext(
        [this](const std::string& room) { cleared_.push_back(room); }, room_));
    return reg;
  }

  // The output, or "error: <message>".
  std::string run(const std::string& tool, const std::string& args,
                  const std::shared_ptr<Registry>& reg = nullptr) {
    // Without an explicit registry the call is made as agent-a.
    Result r = (reg ? reg : reg_)->Execute(core::Context::Background(), tool, args);
    return r.Err ? "error: " + r.Err->Message() : r.Output;
  }

  std::string dir_;
  std::shared_ptr<shell::memory::SQLiteStore> store_;
  std::shared_ptr<RoomContext> room_ = std::make_shared<RoomContext>();
  std::vector<std::string> cleared_;
  // Starts at 10:20:30.250; the fraction leaves room to move the clock while staying within the
  // same second.
  system_clock::time_point now_ = sys_days(year(2025) / 3 / 1) + hours(10) + minutes(20) +
                                  seconds(30) + milliseconds(250);
  std::shared_ptr<Registry> reg_;
};

TEST_F(MemoryToolsTest, Definitions) {
  struct Want {
    const char* name;
    const char* description;
    std::vector<std::pair<std::string, bool>> params;  // name, required
  } wants[] = {
      {"memory_clear_context",
       "Clear the conversation context window. Useful to start fresh. Omit room_id to clear the "
       "current room.",
       {{"room_id", false}}},
      {"memory_forget",
       "Delete facts from long-term memory. Omit key to delete all facts for the subject.",
       {{"subject", true}, {"key", false}}},
      {"memory_recall",
       "Recall facts from long-term memory about a subject. Omit key to get all facts for the "
       "subject.",
       {{"subject", true}, {"key", false}}},
      {"memory_save",
       "Save a fact to long-term memory. Use this to remember important information about users, "
       "topics, or preferences.",
       {{"subject", true}, {"key", true}, {"value", true}}},
      {"memory_summary",
       "Save an important summary or takeaway from the current conversation to long-term memory.",
       {{"text", true}}},
  };
  // The definitions are expected in name order, not in the order of registration: memory_save is
  // registered first but comes fourth here. A new tool has to go into wants at its alphabetical
  // place.
  auto defs = reg_->Defs();
  ASSERT_EQ(defs.size(), std::size(wants));
  for (size_t i = 0; i < defs.size(); i++) {
    EXPECT_EQ(defs[i].Name, wants[i].name);
    EXPECT_EQ(defs[i].Description, wants[i].description);
    std::vector<std::pair<std::string, bool>> got;
    // All parameters of these tools are strings, so wants lists just the name and whether it is
    // required.
    for (const auto& p : defs[i].Parameters) {
      EXPECT_EQ(p.Type, "string");
      got.emplace_back(p.Name, p.Required);
    }
    EXPECT_EQ(got, wants[i].params) << wants[i].name;
  }
  EXPECT_EQ(reg_->Get("memory_save")->Def.Parameters[1].Description,
            "The fact key (e.g. 'favorite_language', 'timezone')");
}

TEST_F(MemoryToolsTest, SaveRecallForget) {
  EXPECT_EQ(run("memory_save", R"({"subject":"ana","key":"lang","value":"go"})"),
            "saved: ana.lang = go");
  // Saving an existing key replaces its value, and the reply does not tell an update from a first
  // save.
  EXPECT_EQ(run("memory_save", R"({"subject":"ana","key":"lang","value":"c++"})"),
            "saved: ana.lang = c++");
  EXPECT_EQ(run("memory_save", R"({"subject":"ana","key":"tz","value":"UTC"})"),
            "saved: ana.tz = UTC");

  EXPECT_EQ(run("memory_recall", R"({"subject":"ana","key":"lang"})"), "ana.lang = c++\n");
  // The order of facts within a subject is left open, so both orders are accepted. For the same
  // reason the empty-key call below compares just the length, 15 + 13 = 28 characters.
  std::string all = run("memory_recall", R"({"subject":"ana"})");
  EXPECT_TRUE(all == "ana.lang = c++\nana.tz = UTC\n" || all == "ana.tz = UTC\nana.lang = c++\n")
      << all;
  // An empty key means "all keys", like an absent one.
  EXPECT_EQ(run("memory_recall", R"({"subject":"ana","key":""})").size(), all.size());
  // The subject is quoted in the message with its inner quotes escaped.
  EXPECT_EQ(run("memory_recall", R"({"subject":"say \"hi\""})"),
            R"(no facts found for subject "say \"hi\"")");
  // A missing key gives the same message as a missing subject; the key is not mentioned.
  EXPECT_EQ(run("memory_recall", R"({"subject":"ana","key":"nope"})"),
            R"(no facts found for subject "ana")");

  // Another agent's tools on the same store see nothing of agent-a's facts.
  auto other = buildRegistry("agent-b");
  EXPECT_EQ(run("memory_recall", R"({"subject":"ana"})", other),
            R"(no facts found for subject "ana")");
  // Forgetting reports success even when the agent has no such facts. That agent-a's facts
  // survived shows further down, where its recall still finds ana.lang.
  EXPECT_EQ(run("memory_forget", R"({"subject":"ana"})", other), "forgot all facts about ana");

  EXPECT_EQ(run("memory_forget", R"({"subject":"ana","key":"tz"})"), "forgot ana.tz");
  // Repeating a forget gives the same reply, so a model can retry it without getting an error.
  EXPECT_EQ(run("memory_forget", R"({"subject":"ana","key":"tz"})"), "forgot ana.tz");
  EXPECT_EQ(run("memory_recall", R"({"subject":"ana"})"), "ana.lang = c++\n");
  EXPECT_EQ(run("memory_forget", R"({"subject":"ana"})"), "forgot all facts about ana");
  EXPECT_EQ(run("memory_recall", R"({"subject":"ana"})"), R"(no facts found for subject "ana")");
}

TEST_F(MemoryToolsTest, SummariesAreFactsKeyedByTheSecond) {
  // A summary is stored as a fact under the subject _summary, with the time as its key.
  EXPECT_EQ(run("memory_summary", R"({"text":"first"})"), "summary saved");
  now_ += milliseconds(500);  // same second: replaces
  EXPECT_EQ(run("memory_summary", R"({"text":"second"})"), "summary saved");
  // The key is cut to the second, not rounded: the clock now stands at 10:20:30.750, yet the key
  // ends in 30, so the second text replaced the first.
  EXPECT_EQ(run("memory_recall", R"({"subject":"_summary"})"),
            "_summary.2025-03-01T10:20:30 = second\n");
  // Now 10:20:31.750, a new second and therefore a fact of its own.
  now_ += seconds(1);
  EXPECT_EQ(run("memory_summary", R"({"text":"third"})"), "summary saved");
  EXPECT_EQ(run("memory_recall", R"({"subject":"_summary","key":"2025-03-01T10:20:31"})"),
            "_summary.2025-03-01T10:20:31 = third\n");
}

TEST_F(MemoryToolsTest, ClearContextUsesGivenOrCurrentRoom) {
  // With neither an argument nor a current room the tool reports an error, and the clearing
  // callback must not run.
  EXPECT_EQ(run("memory_clear_context", "{}"),
            "error: memory_clear_context: no room_id provided and no current room");
  EXPECT_TRUE(cleared_.empty());

  // A given room is enough on its own; no current room has been set yet.
  EXPECT_EQ(run("memory_clear_context", R"({"room_id":"!given:hs"})"),
            "conversation context cleared for room !given:hs");
  room_->Set("!current:hs");
  // Empty argument text is accepted like an empty object, and an empty room_id like an absent one;
  // both fall back to the current room.
  EXPECT_EQ(run("memory_clear_context", ""), "conversation context cleared for room !current:hs");
  EXPECT_EQ(run("memory_clear_context", R"({"room_id":""})"),
            "conversation context cleared for room !current:hs");
  EXPECT_EQ(cleared_, (std::vector<std::string>{"!given:hs", "!current:hs", "!current:hs"}));
}

// Missing, empty and wrongly typed values all lead to the same message. For memory_clear_context
// the number is ignored and the current room is tried, which is unset in this test.
TEST_F(MemoryToolsTest, ArgumentErrors) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {"memory_save", R"({"subject":"a","key":"k"})",
       "error: memory_save: subject, key, and value are required"},
      {"memory_save", R"({"subject":"a","key":"k","value":""})",
       "error: memory_save: subject, key, and value are required"},
      {"memory_save", R"({"subject":"a","key":"k","value":42})",
       "error: memory_save: subject, key, and value are required"},
      {"memory_recall", "{}", "error: memory_recall: subject is required"},
      {"memory_recall", R"({"subject":["a"]})", "error: memory_recall: subject is required"},
      {"memory_forget", R"({"key":"k"})", "error: memory_forget: subject is required"},
      {"memory_summary", R"({"text":null})", "error: memory_summary: text is required"},
      {"memory_clear_context", R"({"room_id":7})",
       "error: memory_clear_context: no room_id provided and no current room"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  // A value that is not a text counts as empty: nothing was written.
  EXPECT_EQ(run("memory_recall", R"({"subject":"a"})"), R"(no facts found for subject "a")");
}

// Closing the store while the tools are still registered makes each store call fail. The expected
// text is the tool name followed by the store's error. memory_clear_context is absent because it
// works through a callback and not the store.
TEST_F(MemoryToolsTest, StoreFailuresAreWrapped) {
  ASSERT_TRUE(store_->Close());
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"memory_save", R"({"subject":"a","key":"k","value":"v"})"},
      {"memory_recall", R"({"subject":"a"})"},
      {"memory_forget", R"({"subject":"a","key":"k"})"},
      {"memory_summary", R"({"text":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.tool, c.args), fmt::format("error: {}: sql: database is closed", c.tool));
  }
}

// The two IDs differ in length, 29 and 8 characters, so a read that overlapped a write without
// locking could return a mixed or damaged string.
TEST(RoomContext, ConcurrentSetAndGet) {
  RoomContext room;
  EXPECT_EQ(room.Get(), "");
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) room.Set(i % 2 ? "!odd-room-with-a-longer-id:hs" : "!even:hs");
  });
  for (int i = 0; i < 2000; i++) {
    std::string r = room.Get();
    // Empty is a valid answer as long as the writer has not made its first Set.
    ASSERT_TRUE(r.empty() || r == "!odd-room-with-a-longer-id:hs" || r == "!even:hs") << r;
  }
  writer.join();
  // The last write has i = 1999, which is odd, so after the join the longer ID must remain.
  EXPECT_EQ(room.Get(), "!odd-room-with-a-longer-id:hs");
}

}  // namespace
}  // namespace tools::memorytools
