/*
 * Serves scripted Messages API replies over loopback HTTP so that a client can be tested without
 * the real service. Each request is turned into a FakeMessagesRequest, recorded, matched with a
 * reply and written out as raw bytes, an event stream or one JSON document. A reply holds just
 * what the test cares about; message ids, the model and the stop reason are filled in while the
 * body is built. The test's thread and the server's handlers share the recorded requests, the
 * queue and the responder under one mutex, so replies can be added while the server runs.
 */
#include "tests/support/fake_anthropic.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "tests/common/wait.h"
#include "tests/support/serve.h"

namespace testsupport {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
std::string anthropicLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Searches from the end, so later assistant messages are skipped. The result points into req and
// is valid only as long as req is alive and unchanged.
const json* lastUser(const json& req) {
  if (!req.is_object() || !req.contains("messages") || !req["messages"].is_array()) return nullptr;
  const auto& msgs = req["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") return &*it;
  }
  return nullptr;
}

ojson errorDoc(const std::string& type, const std::string& message) {
  return ojson{{"type", "error"}, {"error", ojson{{"type", type}, {"message", message}}}};
}

// Compact output has no raw line breaks, so the document fits on one data line, and the blank line
// ends the event. Invalid UTF-8 is replaced, where the default handler would throw.
std::string sse(const std::string& event, const ojson& data) {
  return "event: " + event + "\ndata: " + data.dump(-1, ' ', false, ojson::error_handler_t::replace) +
         "\n\n";
}

}  // namespace

// Works for any spelling of the name because handle() stores the keys in lower case. An absent
// header and an empty one both give "".
std::string FakeMessagesRequest::Header(const std::string& name) const {
  auto it = headers.find(anthropicLower(name));
  return it == headers.end() ? "" : it->second;
}

// Only a JSON true counts; a missing field, a number or the string "true" means no stream.
bool FakeMessagesRequest::Streaming() const {
  return json.is_object() && json.contains("stream") && json["stream"].is_boolean() &&
         json["stream"].get<bool>();
}

std::string FakeMessagesRequest::LastUserText() const {
  const nlohmann::json* m = lastUser(json);
  if (m == nullptr || !m->contains("content")) return "";
  const auto& c = (*m)["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array()) {
    // Blocks of other types, such as tool results, are skipped. Text blocks "a" and "b" give
    // "a\nb".
    for (const auto& b : c) {
      if (b.is_object() && b.value("type", "") == "text" && b.contains("text") &&
          b["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += b["text"].get<std::string>();
      }
    }
  }
  return out;
}

// Looks at the very last message and does not search backwards as LastUserText() does, so a tool
// result from an earlier turn is not reported again once other messages follow it.
std::optional<std::string> FakeMessagesRequest::LastToolResult() const {
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array() ||
      json["messages"].empty()) {
    return std::nullopt;
  }
  const auto& m = json["messages"].back();
  if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content") ||
      !m["content"].is_array()) {
    return std::nullopt;
  }
  // Stays empty until a tool_result block is seen. A block without content gives "", which callers
  // can tell from nullopt, and a later block overwrites an earlier one.
  std::optional<std::string> out;
  for (const auto& b : m["content"]) {
    if (!b.is_object() || b.value("type", "") != "tool_result") continue;
    std::string text;
    if (b.contains("content")) {
      const auto& c = b["content"];
      if (c.is_string()) {
        text = c.get<std::string>();
      } else if (c.is_array()) {
        // Text parts are joined without a separator, unlike the blocks in LastUserText().
        for (const auto& part : c) {
          if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            text += part["text"].get<std::string>();
          }
        }
      }
    }
    out = text;
  }
  return out;
}

// Keeps the order of the request and any duplicates; entries without a string name are left out.
std::vector<std::string> FakeMessagesRequest::ToolNames() const {
  std::vector<std::string> out;
  if (!json.is_object() || !json.contains("tools") || !json["tools"].is_array()) return out;
  for (const auto& t : json["tools"]) {
    if (t.is_object() && t.contains("name") && t["name"].is_string()) {
      out.push_back(t["name"].get<std::string>());
    }
  }
  return out;
}

FakeMessagesReply FakeMessagesReply::Text(std::string text) {
  FakeMessagesReply r;
  r.text = std::move(text);
  return r;
}

FakeMessagesReply FakeMessagesReply::PlainText(std::string text) {
  FakeMessagesReply r = Text(std::move(text));
  r.plain = true;
  return r;
}

FakeMessagesReply FakeMessagesReply::ToolUse(std::vector<FakeToolUse> uses, std::string text) {
  FakeMessagesReply r;
  r.toolUses = std::move(uses);
  r.text = std::move(text);
  return r;
}

// Picks the error type from the status: 503 gives "api_error", while 404 falls through to
// "invalid_request_error". Going through Raw() means that a streaming request also gets a plain
// JSON document.
FakeMessagesReply FakeMessagesReply::Error(int status, const std::string& message) {
  std::string type = status == 429   ? "rate_limit_error"
                     : status == 401 ? "authentication_error"
                     : status >= 500 ? "api_error"
                                     : "invalid_request_error";
  return Raw(status, errorDoc(type, message).dump(), "application/json");
}

// A set rawBody, even an empty one, makes handle() send it unchanged and ignore text, toolUses,
// stopReason and the token counts.
FakeMessagesReply FakeMessagesReply::Raw(int status, std::string body, std::string contentType) {
  FakeMessagesReply r;
  r.status = status;
  r.rawBody = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// The tool result is tested first, so a client's tool loop gets a final text after running its
// tool. An empty result still counts as one.
FakeMessagesReply EchoMessagesReply(const FakeMessagesRequest& req) {
  if (auto result = req.LastToolResult()) {
    return FakeMessagesReply::Text("Resultado de la herramienta: " + *result);
  }
  return FakeMessagesReply::Text("eco: " + req.LastUserText());
}

// mu guards requests, queue and responder; nextId is atomic and is used outside the lock. http is
// declared last and therefore destroyed first, before the state that its handlers use.
struct FakeAnthropic::Impl {
  mutable std::mutex mu;
  std::vector<FakeMessagesRequest> requests;
  std::deque<FakeMessagesReply> queue;
  Responder responder;
  std::atomic<uint64_t> nextId{1};
  LoopbackServer http;

  // Matches the end of the path, so "/v1/messages" and "/messages" pass and "/v1/messages/other"
  // does not. The length check comes first because the subtraction would wrap around for a shorter
  // path.
  static bool isMessages(const std::string& path) {
    const std::string suffix = "/messages";
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Queued replies are used once each, in order, ahead of the responder. The responder is copied
  // and called after the lock is released, so it may itself call Enqueue() or Requests(), which
  // take the same mutex.
  FakeMessagesReply pick(const FakeMessagesRequest& rec) {
    Responder r;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        auto reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      r = responder;
    }
    return r ? r(rec) : EchoMessagesReply(rec);
  }

  // The message's content blocks with their made-up ids.
  ojson blocks(const FakeMessagesReply& reply, uint64_t n) {
    // Text comes before the tool uses. The id joins the reply's number and the tool's position, so
    // the first tool of reply 5 is "toolu_5_0" and ids do not repeat between replies. A reply with
    // neither gives an empty array.
    ojson content = ojson::array();
    if (!reply.text.empty()) content.push_back(ojson{{"type", "text"}, {"text", reply.text}});
    for (size_t i = 0; i < reply.toolUses.size(); ++i) {
      const auto& u = reply.toolUses[i];
      content.push_back(ojson{{"type", "tool_use"},
                              {"id", u.id.empty() ? fmt::format("toolu_{}_{}", n, i) : u.id},
                              {"name", u.name},
                              {"input", ojson(u.input)}});
    }
    return content;
  }

  std::string stopReason(const FakeMessagesReply& reply) {
    if (!reply.stopReason.empty()) return reply.stopReason;
    return reply.toolUses.empty() ? "end_turn" : "tool_use";
  }

  std::string model(const FakeMessagesRequest& rec) {
    if (rec.json.is_object() && rec.json.contains("model") && rec.json["model"].is_string()) {
      return rec.json["model"].get<std::string>();
    }
    return "claude-fake";
  }

  std::string messageBody(const FakeMessagesRequest& rec, const FakeMessagesReply& reply) {
    // Streamed and plain replies draw from the same counter, so message ids differ across both
    // forms.
    const uint64_t n = nextId.fetch_add(1);
    ojson body = ojson{{"id", fmt::format("msg_fake{}", n)},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model(rec)},
                       {"content", blocks(reply, n)},
                       {"stop_reason", stopReason(reply)},
                       {"stop_sequence", nullptr},
                       {"usage", ojson{{"input_tokens", reply.inputTokens},
                                       {"output_tokens", reply.outputTokens}}}};
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

  // The whole stream is built as one string before anything is sent. The opening message has empty
  // content and a null stop reason, because clients are meant to assemble these from the later
  // events.
  std::string streamBody(const FakeMessagesRequest& rec, const FakeMessagesReply& reply) {
    const uint64_t n = nextId.fetch_add(1);
    std::string out;
    out += sse("message_start",
               ojson{{"type", "message_start"},
                     {"message", ojson{{"id", fmt::format("msg_fake{}", n)},
                                       {"type", "message"},
                                       {"role", "assistant"},
                                       {"model", model(rec)},
                                       {"content", ojson::array()},
                                       {"stop_reason", nullptr},
                                       {"stop_sequence", nullptr},
                                       {"usage", ojson{{"input_tokens", reply.inputTokens},
                                                       {"output_tokens", 1}}}}}});
    const ojson content = blocks(reply, n);
    for (size_t i = 0; i < content.size(); ++i) {
      const ojson& b = content[i];
      if (b["type"] == "text") {
        out += sse("content_block_start", ojson{{"type", "content_block_start"},
                                                {"index", i},
                                                {"content_block", ojson{{"type", "text"}, {"text", ""}}}});
        // Two deltas, as a real stream splits text.
        const std::string t = b["text"].get<std::string>();
        // Moves the cut back while it would land on a UTF-8 continuation byte. In "aéb", 4 bytes
        // long, the middle is 2, inside the é, so the cut moves to 1 and the parts are "a" and
        // "éb". Otherwise each half would hold a broken character, which sse() would replace.
        size_t half = t.size() / 2;
        while (half > 0 && (static_cast<unsigned char>(t[half]) & 0xC0) == 0x80) --half;
        for (const std::string& part : {t.substr(0, half), t.substr(half)}) {
          // A one-byte text has its middle at 0, so the first part is empty and a single delta is
          // sent.
          if (part.empty()) continue;
          out += sse("content_block_delta",
                     ojson{{"type", "content_block_delta"},
                           {"index", i},
                           {"delta", ojson{{"type", "text_delta"}, {"text", part}}}});
        }
      } else {
        out += sse("content_block_start",
                   ojson{{"type", "content_block_start"},
                         {"index", i},
                         {"content_block", ojson{{"type", "tool_use"},
                                                 {"id", b["id"]},
                                                 {"name", b["name"]},
                                                 {"input", ojson::object()}}}});
        // The block opened with an empty input object; the real arguments follow as JSON text
        // inside a string, here in one piece, which the client must join and parse.
        out += sse("content_block_delta",
                   ojson{{"type", "content_block_delta"},
                         {"index", i},
                         {"delta", ojson{{"type", "input_json_delta"},
                                         {"partial_json", b["input"].dump()}}}});
      }
      out += sse("content_block_stop", ojson{{"type", "content_block_stop"}, {"index", i}});
    }
    // The stop reason and the final output token count come here, after all blocks are closed,
    // replacing the placeholders of message_start.
    out += sse("message_delta",
               ojson{{"type", "message_delta"},
                     {"delta", ojson{{"stop_reason", stopReason(reply)}, {"stop_sequence", nullptr}}},
                     {"usage", ojson{{"output_tokens", reply.outputTokens}}}});
    out += sse("message_stop", ojson{{"type", "message_stop"}});
    return out;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeMessagesRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.params) {
      if (!rec.query.empty()) rec.query += "&";
      rec.query += k + "=" + v;
    }
    // Assignment means that the last value wins when a header is repeated.
    for (const auto& [k, v] : req.headers) rec.headers[anthropicLower(k)] = v;
    rec.body = req.body;
    // Parsing without exceptions gives a discarded value for bad input. It becomes null, which the
    // request's accessors treat as having no fields.
    rec.json = json::parse(req.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;

    if (req.method != "POST" || !isMessages(req.path)) {
      res.status = 404;
      res.set_content(errorDoc("not_found_error", "Not found: " + req.path).dump(),
                      "application/json");
      return;
    }
    {
      // Recorded before the reply is chosen and before any delay, so WaitForRequests() can see a
      // request whose answer is still held back. Requests answered with 404 above are not
      // recorded, while bodies refused below are.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    if (!rec.json.is_object()) {
      res.status = 400;
      res.set_content(errorDoc("invalid_request_error", "invalid JSON body").dump(),
                      "application/json");
      return;
    }
    // Reached only for a JSON object, so a refused body does not use up a queued reply.
    FakeMessagesReply reply = pick(rec);
    // mu is not held during the wait, so other requests and Enqueue() can proceed.
    if (reply.delay.count() > 0) http.Stopping().WaitFor(reply.delay);
    res.status = reply.status;
    // Raw bodies take precedence over streaming, which lets a test answer a stream request with an
    // error document or garbage.
    if (reply.rawBody) {
      res.set_content(*reply.rawBody, reply.contentType.c_str());
    } else if (rec.Streaming() && !reply.plain) {
      res.set_content(streamBody(rec, reply), "text/event-stream");
    } else {
      res.set_content(messageBody(rec, reply), "application/json");
    }
  }
};

FakeAnthropic::FakeAnthropic() : impl_(std::make_unique<Impl>()) {}
FakeAnthropic::~FakeAnthropic() { Stop(); }

core::Result<int> FakeAnthropic::Start(int port) {
  // The handlers keep this raw pointer. It stays valid because Impl lives on the heap, and the
  // destructor stops the server before Impl is released.
  Impl* impl = impl_.get();
  int bound = impl->http.Start(
      [impl](httplib::Server& srv) {
        RouteAll(
            srv,
            [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); },
            errorDoc("api_error", "internal error of the fake server").dump());
      },
      "127.0.0.1", port);
  if (bound <= 0) return core::Fail("fake anthropic: cannot listen", core::ErrorKind::Unavailable);
  return bound;
}

void FakeAnthropic::Stop() { impl_->http.Stop(); }

int FakeAnthropic::Port() const { return impl_->http.Port(); }
std::string FakeAnthropic::BaseURL() const { return RootURL() + "/v1"; }
std::string FakeAnthropic::RootURL() const { return impl_->http.URL(); }

void FakeAnthropic::Enqueue(FakeMessagesReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

// Takes effect once the queue is empty. Passing an empty function brings back the echo reply.
void FakeAnthropic::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

// Returns a copy, so the caller can go through it while handlers add more requests.
std::vector<FakeMessagesRequest> FakeAnthropic::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Queued replies, the responder and the id counter are left as they are.
void FakeAnthropic::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeAnthropic::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  // n is the total since the last ClearRequests(), not the number of new requests from now on.
  return testutil::WaitUntil([&] { return Requests().size() >= n; }, timeout);
}

}  // namespace testsupport
