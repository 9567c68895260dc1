/*
 * Feeds message bodies to Parse along with a sender, a room, a power level, a direct-message flag
 * and the options (prefix, bot id, mentioned ids), then compares the fields of the returned
 * message. The cases pin down how the command word is cut from its arguments, what counts as a
 * mention, and how broken UTF-8 and very long bodies come out. Each test builds its own input, so
 * they share no state and can run in any order.
 */
#include "pkg/message/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::message {
namespace {

struct Case {
  const char* name;
  std::string body;
  std::string prefix;
  std::string command;
  std::vector<std::string> args;
};

TEST(Parse, CommandWordAndArguments) {
  // A non-empty prefix must open the body exactly, but blanks may follow it, so "! help" gives
  // "help". With an empty prefix the first word is the command and loses one leading bang: "!!x y"
  // gives "!x", and "! y" gives neither command nor arguments. Some literals are split after a hex
  // escape because the escape would otherwise swallow a following hex digit, such as the d of
  // "dos".
  const std::vector<Case> cases{
      {"plain text", "hola que tal", "!", "", {}},
      {"command", "!help", "!", "help", {}},
      {"lowered command, args unchanged", "!Status Now PLEASE", "!", "status", {"Now", "PLEASE"}},
      {"leading blank defeats the prefix", " !status", "!", "", {}},
      {"prefix alone", "!", "!", "", {}},
      {"prefix and blanks", "!   \t", "!", "", {}},
      {"blank after prefix", "! help", "!", "help", {}},
      {"double prefix", "!!x", "!", "!x", {}},
      {"multi-byte prefix", "bot: Ping a  b", "bot:", "ping", {"a", "b"}},
      {"prefix is case-sensitive", "BOT: ping", "bot:", "", {}},
      {"tool args kept as typed", "!tool read_file path=\"/tmp/a b\"", "!", "tool",
       {"read_file", "path=\"/tmp/a", "b\""}},
      {"unicode spaces split", "!echo\xC2\xA0uno\xE3\x80\x80" "dos", "!", "echo", {"uno", "dos"}},
      {"non-ASCII command word", "!\xC3\x89TAT \xC3\x89T\xC3\x89", "!", "\xC3\xA9tat",
       {"\xC3\x89T\xC3\x89"}},
      {"greek command word", "!\xCE\xA3\xCE\x9F\xCE\xA6", "!", "\xCF\x83\xCE\xBF\xCF\x86", {}},
      {"invalid bytes in command become U+FFFD", "!A\xFF" "B c\xFF", "!", "a\xEF\xBF\xBD" "b",
       {"c\xFF"}},
      {"empty prefix: first word", "Hello World", "", "hello", {"World"}},
      {"empty prefix: one bang dropped", "!!x y", "", "!x", {"y"}},
      {"empty prefix: bang alone", "! y", "", "", {}},
      {"empty prefix: leading blanks", "  Ping", "", "ping", {}},
      {"empty prefix: only blanks", " \t ", "", "", {}},
      {"empty body", "", "!", "", {}},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.body, "@u:srv", "!r:srv", 0, false, {c.prefix, "", {}});
    EXPECT_EQ(m.Command, c.command) << c.name;
    EXPECT_EQ(m.Args, c.args) << c.name;
    EXPECT_EQ(m.Content, c.body) << c.name;
  }
}

TEST(Parse, FillsIdentityFieldsAndLeavesTheRestEmpty) {
  auto m = Parse("  hola  ", "@ana:srv", "!room:srv", 50, true, {"!", "@bot:srv", {}});
  EXPECT_EQ(m.SenderID, "@ana:srv");
  EXPECT_EQ(m.RoomID, "!room:srv");
  EXPECT_EQ(m.Content, "  hola  ");  // not trimmed
  EXPECT_EQ(m.PowerLevel, 50);
  EXPECT_TRUE(m.IsDirectMsg);
  // The body does not contain the bot id and the mention list is empty; being a direct message
  // does not make it a mention.
  EXPECT_FALSE(m.IsMention);
  EXPECT_EQ(m.SenderName, "");
  EXPECT_EQ(m.EventID, "");
  EXPECT_EQ(m.ThreadID, "");
}

TEST(Parse, Mentions) {
  struct MentionCase {
    const char* name;
    std::string body;
    std::string botID;
    std::vector<std::string> mentioned;
    bool want;
  };
  // An empty bot id needs its own row: it equals the "" entry in the list and is a substring of
  // any body, so plain comparisons would report a mention.
  const std::vector<MentionCase> cases{
      {"listed in m.mentions", "hola", "@bot:srv", {"@x:srv", "@bot:srv"}, true},
      {"user id in body", "hey @bot:srv ayuda", "@bot:srv", {}, true},
      {"body match is case-sensitive", "hey @BOT:srv", "@bot:srv", {}, false},
      {"display name only", "hey bot", "@bot:srv", {}, false},
      {"other users mentioned", "hola", "@bot:srv", {"@x:srv"}, false},
      {"no bot id: never a mention", "hey @bot:srv", "", {""}, false},
      {"mentions prefix of id is not enough", "hola", "@bot:srv", {"@bot:sr"}, false},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.body, "@u:srv", "!r", 0, false, {"!", c.botID, c.mentioned});
    EXPECT_EQ(m.IsMention, c.want) << c.name;
  }
}

TEST(Parse, InvalidUTF8NeverBreaksParsing) {
  // Every single byte value right after the prefix: ASCII is lowered, white space
  // splits, every byte from 0x80 on is invalid alone and reads as U+FFFD.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::string want;
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      want = "x";
    } else if (b >= 0x80) {
      want = "\xEF\xBF\xBDx";
    } else {
      want = std::string(1, (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c) + "x";
    }
    // X is not a continuation byte, so a lead byte such as 0xC3 stays incomplete and yields one
    // U+FFFD before the lowered x. When the byte is a blank, X itself becomes the command.
    auto m = Parse(std::string("!") + c + "X y", "@u", "!r", 0, false, {"!", "@bot", {}});
    EXPECT_EQ(m.Command, want) << b;
    EXPECT_EQ(m.Args, std::vector<std::string>{"y"}) << b;
  }
  // Three bytes of an encoded surrogate and two of an overlong form are each replaced on their
  // own, hence five U+FFFD.
  auto m = Parse("!\xED\xA0\x80\xC0\xAF", "@u", "!r", 0, false, {"!", "", {}});
  EXPECT_EQ(m.Command, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Parse, HugeInput) {
  std::string body = "!Cmd";
  const int words = 200000;
  for (int i = 0; i < words; ++i) body += (i % 2 ? "\xE3\x80\x80w" : " w");
  body += std::string(5'000'000, 'x');
  auto m = Parse(body, "@u", "!r", 0, false, {"!", "@bot:srv", {}});
  EXPECT_EQ(m.Command, "cmd");
  ASSERT_EQ(m.Args.size(), static_cast<size_t>(words));
  // The last word is its own w plus the 5,000,000 x appended after the loop.
  EXPECT_EQ(m.Args.back().size(), 5'000'001u);
  EXPECT_FALSE(m.IsMention);
}

}  // namespace
}  // namespace pkg::message
