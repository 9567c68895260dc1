/*
 * Checks how open questions put to chat users are matched with the messages that answer them. The
 * tests open questions for a room, thread and user, offer messages through Take, and read what
 * arrived with NextReply on the question's handle. Take reports whether it consumed the message.
 */
#include "devagents/open_questions.h"

#include <gtest/gtest.h>

namespace {

using devagents::OpenQuestions;

pkg::decision::MessageContext fromIn(const std::string& sender, const std::string& room,
                                     const std::string& thread, const std::string& text) {
  pkg::decision::MessageContext m;
  m.SenderID = sender;
  m.RoomID = room;
  m.ThreadID = thread;
  m.Content = text;
  return m;
}

TEST(OpenQuestions, OnlyTheAskedPersonsMessagesInTheRoomAnswer) {
  struct Case {
    const char* name;
    const char* askedThread;  // where the question was asked
    pkg::decision::MessageContext msg;
    bool command;
    bool taken;
  } cases[] = {
      {"the person in the room", "", fromIn("@alice:x", "!r", "", "sí"), false, true},
      {"the person inside the question's thread", "$t", fromIn("@alice:x", "!r", "$t", "sí"), false, true},
      {"the person outside any thread, question in a thread", "$t", fromIn("@alice:x", "!r", "", "sí"), false, true},
      {"the person in another thread", "$t", fromIn("@alice:x", "!r", "$u", "sí"), false, false},
      {"the person in a thread, question outside", "", fromIn("@alice:x", "!r", "$u", "sí"), false, false},
      {"someone else in the room", "", fromIn("@bob:x", "!r", "", "sí"), false, false},
      {"the person in another room", "", fromIn("@alice:x", "!other", "", "sí"), false, false},
      {"the person's command", "", fromIn("@alice:x", "!r", "", "!help"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenQuestions questions;
    auto q = questions.Open("!r", c.askedThread, "@alice:x");
    EXPECT_EQ(questions.Take(c.msg, c.command), c.taken);
    // NextReply waits until a reply or the end of the context. Cases without a reply run into the
    // 1 ms deadline, while 5000 ms is just an upper bound for a reply that Take has already
    // accepted.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(c.taken ? 5000 : 1));
    auto reply = q->NextReply(ctx);
    cancel();
    EXPECT_EQ(reply.has_value(), c.taken);
    if (reply) {
      EXPECT_EQ(*reply, c.msg.Content);
    }
  }
}

TEST(OpenQuestions, TheOldestQuestionTakesTheReplyAndAClosedOneNone) {
  OpenQuestions questions;
  auto first = questions.Open("!r", "", "@alice:x");
  auto second = questions.Open("!r", "", "@alice:x");
  ASSERT_TRUE(questions.Take(fromIn("@alice:x", "!r", "", "uno"), false));
  // Dropping the handle closes the older question, which had taken "uno", so the next message goes
  // to second. The check for "dos" below also shows that second did not get "uno".
  first.reset();
  ASSERT_TRUE(questions.Take(fromIn("@alice:x", "!r", "", "dos"), false));
  auto reply = second->NextReply(core::Context::Background());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "dos");
  second.reset();
  // With both handles gone no question is open, so Take leaves the message alone.
  EXPECT_FALSE(questions.Take(fromIn("@alice:x", "!r", "", "tres"), false));
}

}  // namespace
