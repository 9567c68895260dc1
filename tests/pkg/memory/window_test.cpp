/*
 * Tests a message window of limited size that behaves like a value: Append and Clear return a new
 * window and leave the one they are called on as it was. Messages are numbered texts, so the
 * contents show at once which turns were dropped. The tests also check that copies, and the list
 * handed out, share no visible state with the window.
 */
#include "pkg/memory/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pkg::memory::Window;
namespace llm = pkg::llm;

llm::Message user(std::string text) { return llm::Message{llm::RoleUser, std::move(text), "", {}}; }

std::vector<std::string> contents(const Window& w) {
  std::vector<std::string> out;
  for (const auto& m : w.ToLLMMessages()) out.push_back(m.Content);
  return out;
}

// The result of Append has to be assigned back, because the window it is called on does not
// change. Taking w by value keeps the caller's window intact.
Window appendAll(Window w, int from, int to) {
  for (int i = from; i <= to; ++i) w = w.Append(user(std::to_string(i)));
  return w;
}

TEST(Window, KeepsOnlyTheNewestTurnsInOrder) {
  struct Case {
    int maxSize;
    int appended;
    std::vector<std::string> want;
  };
  // The oldest turns go first: 30 appended to a window of 20 leave 11 to 30. Sizes of zero or
  // below keep nothing, yet MaxSize still reports the number given, such as -2.
  const Case cases[] = {
      {3, 5, {"3", "4", "5"}},
      {3, 3, {"1", "2", "3"}},
      {3, 2, {"1", "2"}},
      {1, 4, {"4"}},
      {20, 30, {"11", "12", "13", "14", "15", "16", "17", "18", "19", "20",
                "21", "22", "23", "24", "25", "26", "27", "28", "29", "30"}},
      {0, 3, {}},
      {-2, 3, {}},
  };
  for (const Case& c : cases) {
    Window w = appendAll(Window(c.maxSize), 1, c.appended);
    EXPECT_EQ(contents(w), c.want) << "maxSize " << c.maxSize << ", appended " << c.appended;
    EXPECT_EQ(w.Len(), static_cast<int>(c.want.size()));
    EXPECT_EQ(w.MaxSize(), c.maxSize);
  }
}

TEST(Window, OperationsLeaveEarlierCopiesUnchanged) {
  Window base = appendAll(Window(3), 1, 3);
  Window copy = base;
  // Two branches grow from the same full window; each drops "1" for its own new turn, and neither
  // may show up in the other or in base.
  Window left = base.Append(user("left"));
  Window right = base.Append(user("right"));
  Window cleared = base.Clear();

  EXPECT_EQ(contents(base), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(contents(copy), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(contents(left), (std::vector<std::string>{"2", "3", "left"}));
  EXPECT_EQ(contents(right), (std::vector<std::string>{"2", "3", "right"}));
  EXPECT_EQ(cleared.Len(), 0);

  // The list handed out is the caller's own.
  auto msgs = base.ToLLMMessages();
  msgs[0].Content = "changed";
  msgs.push_back(user("extra"));
  EXPECT_EQ(contents(base), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Window, ClearKeepsMaxSizeAndActsLikeANewWindow) {
  Window cleared = appendAll(Window(2), 1, 5).Clear();
  EXPECT_EQ(cleared.Len(), 0);
  EXPECT_EQ(cleared.MaxSize(), 2);
  EXPECT_TRUE(cleared.ToLLMMessages().empty());
  // The limit of 2 survives the clearing, so appending 6, 7 and 8 leaves 7 and 8.
  EXPECT_EQ(contents(appendAll(cleared, 6, 8)), (std::vector<std::string>{"7", "8"}));
}

TEST(Window, KeepsWholeMessages) {
  // The tool result refers to call c1, so whole messages are compared here: losing the calls or
  // the id would break that link although the texts still matched.
  llm::Message withCalls{llm::RoleAssistant, "text", "", {{"c1", "clock", "{}"}}};
  llm::Message toolResult{llm::RoleTool, "12:00", "c1", {}};
  Window w = Window(5).Append(withCalls).Append(toolResult);
  EXPECT_EQ(w.ToLLMMessages(), (std::vector<llm::Message>{withCalls, toolResult}));
}

TEST(Window, DefaultWindowKeepsNothing) {
  Window w;
  EXPECT_EQ(w.Len(), 0);
  EXPECT_EQ(w.Append(user("x")).Len(), 0);
}

}  // namespace
