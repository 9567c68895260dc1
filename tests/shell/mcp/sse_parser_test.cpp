// The SSE reader of the MCP HTTP transports: events, data lines, ids and retry delays.
#include "shell/mcp/sse_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Got {
  std::vector<std::string> events;  // "type|data|id"
  std::string lastID;
  std::optional<std::chrono::milliseconds> retry;
};

// getline removes the \n but leaves the \r of a CRLF line, so the parser itself has to drop it.
// Finish must come after the last line: it delivers an event that no blank line ended. The id and
// the delay are read after that.
Got parse(const std::string& text) {
  Got got;
  shell::mcp::SSEParser p([&](const shell::mcp::SSEEvent& e) {
    got.events.push_back(e.type + "|" + e.data + "|" + e.id);
    return true;
  });
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) p.Line(line);
  p.Finish();
  got.lastID = p.LastEventID();
  got.retry = p.Retry();
  return got;
}

// The id outlives its event: after id 7 the next event without one still carries 7, and an id line
// with no value clears it. An event with no data line is not delivered, but its id and retry still
// count; an empty data line is delivered. The type is message when none is given. A delay over ten
// minutes becomes 600000 ms, and one that is not a plain number leaves retry unset.
TEST(SSEParser, EventsIdsAndRetry) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> events;
    std::string lastID;
    std::optional<std::chrono::milliseconds> retry;
  } cases[] = {
      {"plain events", "data: a\n\nevent: endpoint\ndata: /m\n\n", {"message|a|", "endpoint|/m|"}, "", std::nullopt},
      {"data lines joined, CRLF", "data: a\r\ndata: b\r\n\r\n", {"message|a\nb|"}, "", std::nullopt},
      {"priming event: an id and a delay, empty data", "id: e1\nretry: 500\ndata: \n\n", {"message||e1"}, "e1", 500ms},
      {"an id stays for the events after it", "id: 7\ndata: a\n\ndata: b\n\nid: 8\ndata: c\n\n",
       {"message|a|7", "message|b|7", "message|c|8"}, "8", std::nullopt},
      {"an id on an event without data still counts", "id: 3\n\n", {}, "3", std::nullopt},
      {"an empty id clears it", "id: 3\ndata: a\n\nid\ndata: b\n\n", {"message|a|3", "message|b|"}, "", std::nullopt},
      {"retry that is not a number is ignored", "retry: 1s\nretry: -5\ndata: a\n\n", {"message|a|"}, "", std::nullopt},
      {"the last retry wins", "retry: 100\nretry: 250\n\n", {}, "", 250ms},
      {"a huge retry is cut to ten minutes", "retry: 99999999999\n\n", {}, "", std::chrono::milliseconds(600000)},
      {"comments and other fields are skipped", ": hi\nfoo: bar\ndata: x\n\n", {"message|x|"}, "", std::nullopt},
      {"an unfinished event is delivered at the end", "id: 9\ndata: tail", {"message|tail|9"}, "9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = parse(c.text);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.lastID, c.lastID);
    EXPECT_EQ(got.retry, c.retry);
  }
}

}  // namespace
