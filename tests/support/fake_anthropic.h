// A scriptable Anthropic Messages API on 127.0.0.1 for tests: POST <base>/messages answered
// as one JSON message or, when the request asks for "stream": true, as the API's SSE event
// stream (message_start, content_block_start/delta/stop, message_delta, message_stop).
// It records every request. Replies come from a queue, then from a responder (by default:
// "eco: <last user text>", and a report of the last tool result when there is one).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace testsupport {

struct FakeMessagesRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query string, "" when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // null when the body is not JSON

  std::string Header(const std::string& name) const;
  bool Streaming() const;
  // The text of the last user message: a string content, or its text blocks joined.
  std::string LastUserText() const;
  // The content of the last tool_result block of the last user message; nullopt when none.
  std::optional<std::string> LastToolResult() const;
  // The names of the tools offered.
  std::vector<std::string> ToolNames() const;
};

struct FakeToolUse {
  std::string id;  // empty: made up
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

struct FakeMessagesReply {
  int status = 200;
  std::string text;  // one text block when non-empty
  std::vector<FakeToolUse> toolUses;
  std::string stopReason;  // empty: "tool_use" with tool uses, "end_turn" otherwise
  int inputTokens = 11;
  int outputTokens = 7;
  std::optional<std::string> rawBody;  // sent as it is (error documents, garbage)
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  bool plain = false;  // one JSON message even when a stream was asked for

  static FakeMessagesReply Text(std::string text);
  static FakeMessagesReply PlainText(std::string text);  // Text, never streamed
  static FakeMessagesReply ToolUse(std::vector<FakeToolUse> uses, std::string text = "");
  // The API's error document {"type":"error","error":{"type","message"}}.
  static FakeMessagesReply Error(int status, const std::string& message);
  static FakeMessagesReply Raw(int status, std::string body, std::string contentType = "text/plain");
};

class FakeAnthropic {
 public:
  using Responder = std::function<FakeMessagesReply(const FakeMessagesRequest&)>;

  FakeAnthropic();
  ~FakeAnthropic();
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  core::Result<int> Start(int port = 0);
  void Stop();
  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>/v1"
  std::string RootURL() const;  // "http://127.0.0.1:<port>" (ANTHROPIC_BASE_URL)

  void Enqueue(FakeMessagesReply reply);
  void SetResponder(Responder responder);

  std::vector<FakeMessagesRequest> Requests() const;  // the /messages requests only
  void ClearRequests();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default responder.
FakeMessagesReply EchoMessagesReply(const FakeMessagesRequest& req);

}  // namespace testsupport
