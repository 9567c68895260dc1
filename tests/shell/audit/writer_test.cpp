/*
 * Tests the audit writer, which turns events into JSON lines in a file and into text posts to a
 * chat room. Emit filters an event and writes its line, while room posts pass through a bounded
 * queue so that a slow room cannot hold up the caller. Close flushes that queue, so the tests call
 * it before they look for posts. The fixture gives each test its own directory, a sender that
 * records posts and a log sink in memory.
 */
#include "shell/audit/writer.h"

#include <gtest/gtest.h>

#include <future>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/signal.h"

namespace shell::audit {
namespace {

using namespace std::chrono;

// Gives 2025-03-01 10:20:30 UTC plus the given nanoseconds. The cast is needed because the sum may
// have a finer unit than the system clock.
system_clock::time_point at(int64_t fractionNs) {
  return time_point_cast<system_clock::duration>(sys_days(year(2025) / 3 / 1) + hours(10) +
                                                 minutes(20) + seconds(30) +
                                                 nanoseconds(fractionNs));
}

TEST(AuditEvent, JSONLineAndRoomText) {
  struct Case {
    Event e;
    const char* json;
    // Null skips the room text check for that case.
    const char* room;
  } cases[] = {
      {{at(123456000), "bot", "message_received", "@ana:hs", "!r:hs", "is_dm=true is_mention=false"},
       R"({"time":"2025-03-01T10:20:30.123456Z","agent_id":"bot","event_type":"message_received","sender_id":"@ana:hs","room_id":"!r:hs","detail":"is_dm=true is_mention=false"})",
       "**[audit]** `message_received` | agent=bot sender=@ana:hs room=!r:hs | is_dm=true "
       "is_mention=false"},
      {{at(0), "bot", "tool_exec", "", "", "tool=t duration_ms=3 error=t: \"x\" <b> & \\ \n"},
       R"({"time":"2025-03-01T10:20:30Z","agent_id":"bot","event_type":"tool_exec","detail":"tool=t duration_ms=3 error=t: \"x\" \u003cb\u003e \u0026 \\ \n"})",
       "**[audit]** `tool_exec` | agent=bot sender= room= | tool=t duration_ms=3 error=t: \"x\" "
       "<b> & \\ \n"},
      {{at(1), "bot", "llm_error", "", "", ""},
       R"({"time":"2025-03-01T10:20:30.000000001Z","agent_id":"bot","event_type":"llm_error"})",
       "**[audit]** `llm_error` | agent=bot sender= room= | "},
      {{at(0), "b\xff\x01", "x", "\xe2\x80\xa8", "ñ", ""},
       R"({"time":"2025-03-01T10:20:30Z","agent_id":"b\ufffd\u0001","event_type":"x","sender_id":"\u2028","room_id":"ñ"})",
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(c.e), c.json);
    EXPECT_TRUE(nlohmann::json::accept(EncodeJSON(c.e)));
    if (c.room) {
      EXPECT_EQ(RoomText(c.e), c.room);
    }
  }
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "audit-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer itself, so tmpl holds the real directory name
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Writers are locals of the test bodies, so they are gone by the time the directory is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Writer> make(config::AuditCfg cfg, bool withSender = true) {
    cfg.enabled = true;
    MatrixSender sender;
    if (withSender) {
      sender = [this](const core::Context&, const std::string& room, const std::string& text) {
        // Posts are made away from the thread that calls Emit, hence the lock. The tests read
        // posts_ without it, once Close has flushed the queue or where nothing can be posted.
        std::lock_guard lock(mu_);
        posts_.emplace_back(room, text);
      };
    }
    auto w = Writer::New(cfg, sender, core::Logger::JSON(sink_, core::LogLevel::Debug));
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }

  std::vector<nlohmann::json> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string dir_;
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

TEST_F(WriterTest, WritesLinesCreatesDirsAndAppendsAcrossRestarts) {
  std::string path = dir_ + "/logs/audit/trail.jsonl";
  // The first event carries no time, so the writer has to stamp it; the stamp may not be earlier
  // than this moment.
  auto before = system_clock::now();
  {
    auto w = make({.log_file = path});
    w->Emit({{}, "bot", "command_exec", "@ana:hs", "!r:hs", "command=help"});
    ASSERT_TRUE(w->Close());
    w->Emit({{}, "bot", "command_exec", "@ana:hs", "!r:hs", "after close"});  // dropped
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/logs/audit"));
  {
    // A second writer on the same path must append. It is never closed explicitly, so its line has
    // to be in the file by the time it is destroyed.
    auto w = make({.log_file = path});
    w->Emit({at(5), "bot", "tool_exec", "", "", "tool=x duration_ms=1"});
  }
  auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["detail"], "command=help");
  auto t = core::ParseRFC3339(got[0]["time"].get<std::string>());
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(*t, before);
  EXPECT_TRUE(got[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(got[1]["time"], "2025-03-01T10:20:30.000000005Z");
  EXPECT_FALSE(got[1].contains("sender_id"));
  EXPECT_TRUE(posts_.empty());  // no room configured
}

TEST_F(WriterTest, IncludeFilterAppliesToFileAndRoom) {
  std::string path = dir_ + "/audit.jsonl";
  // Of the four events below only the tool_exec one is listed, and both targets must apply the
  // same filter.
  auto w = make({.log_file = path, .log_to_room = "!audit:hs", .include = {"tool_exec"}});
  w->Emit({{}, "bot", "message_received", "@a:hs", "!r:hs", "is_dm=true is_mention=false"});
  w->Emit({{}, "bot", "command_exec", "@a:hs", "!r:hs", "command=ping"});
  w->Emit({{}, "bot", "llm_request", "", "", "provider=openai model=m content_len=2 tool_calls=0"});
  w->Emit({{}, "bot", "tool_exec", "", "", "tool=t duration_ms=0 error=t: boom"});
  ASSERT_TRUE(w->Close());  // flushes the room posts
  auto got = lines(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event_type"], "tool_exec");
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "!audit:hs");
  EXPECT_EQ(posts_[0].second,
            "**[audit]** `tool_exec` | agent=bot sender= room= | tool=t duration_ms=0 error=t: boom");
}

TEST_F(WriterTest, RoomOnlyAndNowhere) {
  auto roomOnly = make({.log_to_room = "!audit:hs"});
  roomOnly->Emit({{}, "bot", "command_exec", "@a:hs", "!r:hs", "command=ping"});
  ASSERT_TRUE(roomOnly->Close());
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].second,
            "**[audit]** `command_exec` | agent=bot sender=@a:hs room=!r:hs | command=ping");

  // A room without a sender must be harmless, as must a writer with no target at all: the post
  // count stays at the 1 from above and no file appears.
  auto noSender = make({.log_to_room = "!audit:hs"}, /*withSender=*/false);
  noSender->Emit({{}, "bot", "command_exec", "", "", ""});
  auto nowhere = make({});
  nowhere->Emit({{}, "bot", "command_exec", "", "", ""});
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(WriterTest, ConcurrentEmitsNeverInterleave) {
  std::string path = dir_ + "/audit.jsonl";
  auto w = make({.log_file = path});
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Every thread writes its own letter at its own length, from 3000 characters for 'a' up to
      // 5500 for 'f', so a mixed line would contain a second letter.
      std::string big(3000 + t * 500, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; i++) w->Emit({{}, "bot", "tool_exec", "", "", big});
    });
  }
  for (auto& th : threads) th.join();
  // The writer is still open here, so all 6 * 200 = 1200 lines must have reached the file when
  // their Emit returned, not at Close.
  auto got = lines(path);  // throws on a cut or mixed line
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& l : got) {
    std::string d = l["detail"];
    EXPECT_EQ(d.find_first_not_of(d[0]), std::string::npos);
  }
}

TEST_F(WriterTest, WriteFailureIsLoggedAndRoomStillPosted) {
  // On Linux /dev/full can be opened but every write fails with "no space left", so New succeeds
  // and the error first shows up in Emit.
  auto w = make({.log_file = "/dev/full", .log_to_room = "!audit:hs"});
  w->Emit({{}, "bot", "tool_exec", "", "", "tool=t duration_ms=1"});
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(posts_.size(), 1u);
  auto text = sink_->Text();
  EXPECT_NE(text.find(R"("msg":"audit_write_error")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("component":"audit")"), std::string::npos) << text;
}

// A homeserver that does not answer: Emit still returns at once, a full queue drops (and
// counts) new posts, and Close posts what was queued, in order.
TEST_F(WriterTest, SlowRoomNeverBlocksTheCaller) {
  core::Signal entered, release;
  std::vector<std::string> posted;
  std::mutex mu;
  MatrixSender slow = [&](const core::Context&, const std::string&, const std::string& text) {
    // Tells the test that a post is under way, then holds it until release opens. Later posts run
    // through here again and find both signals already closed.
    entered.Close();
    release.Wait();
    std::lock_guard lock(mu);
    posted.push_back(text);
  };
  config::AuditCfg cfg{.enabled = true, .log_to_room = "!audit:hs"};
  // The last argument limits the queue to 3 waiting posts.
  auto made = Writer::New(cfg, slow, core::Logger::JSON(sink_, core::LogLevel::Debug), 3);
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<Writer> w = std::move(*made);

  auto emitAll = std::async(std::launch::async, [&] {
    w->Emit({{}, "bot", "tool_exec", "", "", "0"});
    ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));  // its post is under way
    // Post 0 is already held by the sender, so 1, 2 and 3 fill the queue while 4 and 5 are
    // dropped. That gives the "dropped":2 and the four posts, 0 to 3, checked below.
    for (int i = 1; i <= 5; ++i) w->Emit({{}, "bot", "tool_exec", "", "", std::to_string(i)});
  });
  // The room answers in the end whatever happens below: a writer that blocks would keep
  // the task above (and so the test) from ending.
  struct Opener {
    core::Signal s;
    // On an early return opener is destroyed before emitAll, since it is declared later. That
    // order matters: the future's destructor waits for its task, which might itself be waiting for
    // release.
    ~Opener() { s.Close(); }
  } opener{release};
  // On a blocking writer the first Emit would still be waiting for the room.
  ASSERT_EQ(emitAll.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  emitAll.get();
  auto warn = sink_->Text();
  EXPECT_NE(warn.find(R"("msg":"audit room queue full, event not posted")"), std::string::npos);
  EXPECT_NE(warn.find(R"("dropped":2)"), std::string::npos) << warn;

  release.Close();
  // Has to come after release opens, because Close waits for the queued posts.
  ASSERT_TRUE(w->Close());
  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 4u);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_TRUE(posted[i].ends_with("| " + std::to_string(i))) << posted[i];
  }
}

TEST_F(WriterTest, NewFailures) {
  // A regular file where a directory is needed makes creating "file/sub" fail whatever rights the
  // test runs with.
  std::ofstream(dir_ + "/file") << "x";
  auto w = Writer::New({.enabled = true, .log_file = dir_ + "/file/sub/audit.jsonl"}, nullptr,
                       core::Logger::Discard());
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().starts_with(fmt::format("create audit log dir {}/file/sub: ", dir_)))
      << w.error().Message();

  // Here the parent directory exists, so New gets past creating it and fails at opening the log,
  // because the path is itself a directory.
  std::filesystem::create_directories(dir_ + "/adir");
  w = Writer::New({.enabled = true, .log_file = dir_ + "/adir"}, nullptr, core::Logger::Discard());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), fmt::format("open audit log {}/adir: Is a directory", dir_));
}

}  // namespace
}  // namespace shell::audit
