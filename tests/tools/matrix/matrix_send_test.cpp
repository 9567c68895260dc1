/*
 * Checks the tool that sends a Matrix message, using an in-memory sender in place of a connection.
 * A test builds the tool over a RecordingSender and an optional room list, runs it with ready-made
 * JSON arguments, and then looks at both the Result and what the sender recorded. A refusal must
 * therefore show up twice: as an exact error text and as an empty record. The sender is handed
 * over as a raw pointer, so each test declares it before the tool and it outlives the tool.
 */
#include "tools/matrix/matrix_send.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tools::matrix {
namespace {

// Records Markdown sends; the other operations are not used by the tool.
class RecordingSender : public shell::matrix::MatrixSender {
 public:
  struct Sent {
    std::string room;
    std::string markdown;
  };
  // Holds accepted sends in call order, so an empty vector shows that nothing got through.
  std::vector<Sent> sent;
  // When set, SendMarkdown returns this error; when empty, sends succeed.
  std::optional<core::Error> failWith;

  // The failure check comes before the recording, so a failed send leaves no entry in sent.
  core::Status SendMarkdown(const core::Context&, const std::string& room,
                            const std::string& markdown) override {
    if (failWith) return core::Fail(*failWith);
    sent.push_back({room, markdown});
    return core::Ok();
  }
  // This and the overrides below fail with their own name, so a tool that switched to another
  // operation would fail its test with a message saying which one it used.
  core::Status SendText(const core::Context&, const std::string&, const std::string&) override {
    return core::Fail("unexpected SendText");
  }
  core::Result<std::string> SendMarkdownGetID(const core::Context&, const std::string&,
                                              const std::string&) override {
    return core::Fail("unexpected SendMarkdownGetID");
  }
  core::Status SendReplyMarkdown(const core::Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return core::Fail("unexpected SendReplyMarkdown");
  }
  core::Status SendThreadMarkdown(const core::Context&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) override {
    return core::Fail("unexpected SendThreadMarkdown");
  }
  core::Status EditMessage(const core::Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return core::Fail("unexpected EditMessage");
  }
  core::Status SendTyping(const core::Context&, const std::string&, bool) override {
    return core::Fail("unexpected SendTyping");
  }
};

// Runs the tool's function directly with parsed JSON, bypassing the registry, so the results seen
// here are the tool's own.
Result call(const Tool& tool, const nlohmann::json& args) {
  return tool.Exec(core::Context::Background(), args);
}

TEST(MatrixSend, Definition) {
  RecordingSender sender;
  Tool tool = NewMatrixSend(&sender, {});
  EXPECT_EQ(tool.Def.Name, "matrix_send");
  EXPECT_EQ(tool.Def.Description, "Send a text message to a Matrix room.");
  ASSERT_EQ(tool.Def.Parameters.size(), 2u);
  EXPECT_EQ(tool.Def.Parameters[0].Name, "room_id");
  EXPECT_EQ(tool.Def.Parameters[0].Description, "The Matrix room ID to send to");
  EXPECT_TRUE(tool.Def.Parameters[0].Required);
  EXPECT_EQ(tool.Def.Parameters[1].Name, "message");
  EXPECT_EQ(tool.Def.Parameters[1].Description, "The text message to send");
  EXPECT_TRUE(tool.Def.Parameters[1].Required);
}

// The default config has an empty room list, which means no restriction rather than no rooms. The
// markdown must reach the sender unchanged, asterisks included.
TEST(MatrixSend, SendsMarkdownToAnyRoomWithoutAList) {
  RecordingSender sender;
  Tool tool = NewMatrixSend(&sender, {});
  Result r = call(tool, {{"room_id", "!abc:example.org"}, {"message", "**hola**"}});
  ASSERT_FALSE(r.Failed()) << r.Err->Message();
  EXPECT_EQ(r.Output, "message sent to !abc:example.org");
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].room, "!abc:example.org");
  EXPECT_EQ(sender.sent[0].markdown, "**hola**");
}

// Argument checks and the room list must both stop the call before the sender is used.
TEST(MatrixSend, Refusals) {
  config::MatrixSendToolCfg cfg;
  cfg.allowed_rooms = {"!ok:example.org"};
  struct Case {
    nlohmann::json args;
    std::string err;
  };
  // The number 5 as message counts as missing. "!OK:example.org" differs from the allowed
  // "!ok:example.org" just in letter case and is still refused, so rooms are compared exactly.
  const std::vector<Case> cases = {
      {{{"message", "hi"}}, "matrix_send: room_id and message are required"},
      {{{"room_id", "!ok:example.org"}}, "matrix_send: room_id and message are required"},
      {{{"room_id", "!ok:example.org"}, {"message", 5}},
       "matrix_send: room_id and message are required"},
      {{{"room_id", "!OK:example.org"}, {"message", "hi"}},
       R"(matrix_send: room "!OK:example.org" not in allowed rooms list)"},
      {{{"room_id", "!other:example.org"}, {"message", "hi"}},
       R"(matrix_send: room "!other:example.org" not in allowed rooms list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A new sender for each case makes the empty record speak for that case alone.
    RecordingSender sender;
    Tool tool = NewMatrixSend(&sender, cfg);
    Result r = call(tool, c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.err);
    EXPECT_TRUE(sender.sent.empty());
  }
  // Counterpart to the refusals: under the same config the listed room goes through, which shows
  // that the list itself decides and that the tool does not simply refuse everything.
  RecordingSender sender;
  Tool tool = NewMatrixSend(&sender, cfg);
  EXPECT_FALSE(call(tool, {{"room_id", "!ok:example.org"}, {"message", "hi"}}).Failed());
  EXPECT_EQ(sender.sent.size(), 1u);
}

// The sender's error text is kept whole and gets the tool name in front, so the reader sees both
// which tool failed and why.
TEST(MatrixSend, SendFailureIsWrapped) {
  RecordingSender sender;
  sender.failWith = core::Error("send m.room.message: M_FORBIDDEN");
  Tool tool = NewMatrixSend(&sender, {});
  Result r = call(tool, {{"room_id", "!r:x"}, {"message", "hi"}});
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err->Message(), "matrix_send: send m.room.message: M_FORBIDDEN");

  // A tool can be built without a sender; calling it must then give a failed Result rather than
  // crash.
  Tool orphan = NewMatrixSend(nullptr, {});
  EXPECT_TRUE(call(orphan, {{"room_id", "!r:x"}, {"message", "hi"}}).Failed());
}

}  // namespace
}  // namespace tools::matrix
