// A scriptable OpenAI-compatible chat-completions server on 127.0.0.1 for tests and the
// local demo. It records every request (headers, raw body, parsed JSON) and answers
// POST <base>/chat/completions in the API's own response shapes: texts, tool calls, error
// documents with any status, bodies that are not JSON, answers without choices, delays.
//
// Answers come from a queue of scripted replies; once the queue is empty, from a responder
// (by default LocalModelReply, a tiny deterministic "model").
//
// Beside the API it serves a small control surface for tests that run it as a program:
//   GET  /_fake/requests  every recorded API request as a JSON array
//   POST /_fake/replies   a script document ({"replies": [...], "rules": [...]}) to add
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

struct FakeChatRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // the parsed body; null when it is not JSON

  std::string Header(const std::string& name) const;  // any case; "" when absent
  // The content of the last message with role "user"; "" when there is none.
  std::string LastUserText() const;
};

struct FakeToolCall {
  std::string id;  // empty: the server makes one up ("call_<n>")
  std::string name;
  std::string arguments;  // JSON text
};

struct FakeUsage {
  int prompt = 0;
  int completion = 0;
  int total = 0;
};

struct FakeChatReply {
  int status = 200;
  // A chat completion (when rawBody is unset): content, tool calls, finish reason
  // (empty: "tool_calls" with calls, "stop" otherwise), usage (unset: word counts).
  std::string content;
  std::vector<FakeToolCall> toolCalls;
  std::string finishReason;
  std::optional<FakeUsage> usage;
  bool noChoices = false;  // "choices": []
  // Sent as it is instead of a completion (error documents, garbage).
  std::optional<std::string> rawBody;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // ended early when the server stops

  static FakeChatReply Text(std::string content);
  static FakeChatReply Calls(std::vector<FakeToolCall> calls, std::string content = "");
  // The API's error document {"error": {"message", "type", "param", "code"}}.
  static FakeChatReply Error(int status, const std::string& message);
  static FakeChatReply Raw(int status, std::string body, std::string contentType = "text/plain");
  static FakeChatReply NoChoices();
  FakeChatReply&& After(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

// A deterministic stand-in for a model: asked what time it is ("qué hora", "que hora",
// "what time") with the tool current_time offered, it calls that tool; given a tool result
// it reports it; otherwise it answers a friendly Spanish text quoting the user's last message.
FakeChatReply LocalModelReply(const nlohmann::json& request);

class FakeOpenAI {
 public:
  using Responder = std::function<FakeChatReply(const FakeChatRequest&)>;

  FakeOpenAI();
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // Listens on a loopback address (port 0: any free port) and serves on threads of its own.
  core::Result<int> Start(int port = 0, const std::string& bind = "127.0.0.1");
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>/v1": what a provider's base_url is set to.
  std::string BaseURL() const;

  // Replies given in order to the next chat-completions requests.
  void Enqueue(FakeChatReply reply);
  // Answers once the queue is empty; an empty function restores LocalModelReply.
  void SetResponder(Responder responder);
  // Adds the replies and rules of a script document (JSON or YAML):
  //   replies: [ {content, tool_calls: [{id, name, arguments}], finish_reason,
  //               usage: {prompt_tokens, completion_tokens, total_tokens},
  //               status, body, content_type, no_choices, delay_ms}, ... ]
  //   rules:   [ {match: "<text>", system: "<text>", reply: {...as above}}, ... ]
  // Replies are queued; a rule answers (every time) a request whose last user message
  // contains its match text (and whose system prompt contains its system text, when given),
  // ahead of the responder.
  core::Status LoadScript(const std::string& text);

  std::vector<FakeChatRequest> Requests() const;
  // Only the chat-completions requests.
  std::vector<FakeChatRequest> ChatRequests() const;
  void ClearRequests();
  // Waits until at least n chat-completions requests arrived.
  bool WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
