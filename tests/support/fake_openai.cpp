/*
 * Runs a loopback HTTP server that plays a chat-completions model. A request goes to Impl::handle,
 * which serves the two control paths first, records the others and lets pick() choose a reply: the
 * queue, then the rules, then the responder, then LocalModelReply. A reply with a rawBody goes out
 * unchanged, while any other is wrapped by completionBody(). The public methods and the HTTP
 * handlers share the request log, queue, rules and responder under one mutex, which is released
 * before a responder runs or a delay passes. Replies and rules can be scripted before or after
 * Start().
 */
#include "tests/support/fake_openai.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/yaml.h"
#include "tests/common/wait.h"
#include "tests/support/homeserver.h"  // IsLoopbackAddress
#include "tests/support/serve.h"

namespace testsupport {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string openaiLowerAscii(std::string s) {
  // The cast matters: tolower() on a negative char, such as a byte of UTF-8 text, is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Counts the changes from space to non-space, so runs of spaces add nothing: "hola,  que tal"
// gives 3 and "{}" gives 1. Stands in for a token count in completionBody().
int wordCount(const std::string& s) {
  int n = 0;
  bool inWord = false;
  for (char c : s) {
    bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return n;
}

// Only plain text content counts. A null content, or a list of content parts, reads as "" here, so
// such a message matches no non-empty rule text and adds no prompt words.
std::string textOf(const json& message) {
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Keys go out in the order written, since ojson keeps insertion order; param and code are sent as
// null rather than left out.
ojson errorDocument(const std::string& message, const std::string& type) {
  return ojson{{"error", ojson{{"message", message}, {"type", type}, {"param", nullptr},
                               {"code", nullptr}}}};
}

// YAML (and JSON, its subset) into JSON: quoted scalars stay texts, plain ones become
// booleans and numbers when they read as such.
json fromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : n) out.push_back(fromYaml(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      // Keys are taken as text whatever they look like, and a repeated key keeps its last value.
      for (const auto& kv : n) out[kv.first.Scalar()] = fromYaml(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!". This test has to come before the conversions
      // below, or a quoted "5" or "true" would lose its text type.
      if (n.Tag() == "!") return s;
      if (s == "true") return true;
      if (s == "false") return false;
      if (s == "null" || s == "~") return nullptr;
      // JSON's own grammar decides what is a number: -2 and 1e3 convert, while 007 stays a text
      // because JSON allows no leading zeros. Parsing without exceptions lets ordinary words fall
      // through to the last return.
      json num = json::parse(s, nullptr, false);
      if (!num.is_discarded() && num.is_number()) return num;
      return s;
    }
    default:
      return nullptr;
  }
}

// Turns one scripted entry into a reply. Absent keys keep the defaults of FakeChatReply, and a
// value of the wrong type throws inside the json library, which the catch turns into a failure
// prefixed with path. The order of the steps matters, because "error" replaces the whole reply
// built so far.
core::Result<FakeChatReply> replyFromJSON(const json& j, const std::string& path) {
  if (!j.is_object()) return core::Fail(path + ": expected a mapping");
  try {
    FakeChatReply r;
    if (j.contains("status")) r.status = j.at("status").get<int>();
    if (j.contains("content")) r.content = j.at("content").get<std::string>();
    if (j.contains("finish_reason")) r.finishReason = j.at("finish_reason").get<std::string>();
    if (j.contains("tool_calls")) {
      for (const auto& c : j.at("tool_calls")) {
        FakeToolCall call;
        call.id = c.value("id", "");
        call.name = c.at("name").get<std::string>();
        if (c.contains("arguments")) {
          const auto& a = c.at("arguments");
          // Arguments may be written as ready JSON text or as a structure: a mapping {a: 1} is
          // dumped to {"a":1}, while a string is passed on untouched, even if it is not valid
          // JSON.
          call.arguments = a.is_string() ? a.get<std::string>() : a.dump();
        } else {
          call.arguments = "{}";
        }
        r.toolCalls.push_back(std::move(call));
      }
    }
    if (j.contains("usage")) {
      const auto& u = j.at("usage");
      r.usage = FakeUsage{u.value("prompt_tokens", 0), u.value("completion_tokens", 0),
                          u.value("total_tokens", 0)};
    }
    if (j.contains("error")) {
      // r.status is already 200 by default, so the key itself has to be checked: an error without
      // a status becomes 500, one with status 429 stays 429. The assignment below drops any
      // content, calls and usage read above.
      int status = j.contains("status") ? r.status : 500;
      r = FakeChatReply::Error(status, j.at("error").get<std::string>());
    }
    if (j.contains("body")) {
      // Given together with "error", this text replaces the error document but keeps its status.
      r.rawBody = j.at("body").get<std::string>();
      r.contentType = "text/plain";
    }
    // Read after "error" and "body" so that an explicit type overrides the one they set, and so
    // that the delay survives the reset above.
    if (j.contains("content_type")) r.contentType = j.at("content_type").get<std::string>();
    if (j.contains("no_choices")) r.noChoices = j.at("no_choices").get<bool>();
    if (j.contains("delay_ms")) r.delay = std::chrono::milliseconds(j.at("delay_ms").get<int>());
    return r;
  } catch (const json::exception& e) {
    return core::Fail(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace

// ---- records and replies ----

std::string FakeChatRequest::Header(const std::string& name) const {
  // Works because handle() stores the header names in lower case; only the name asked for needs
  // folding.
  auto it = headers.find(openaiLowerAscii(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string FakeChatRequest::LastUserText() const {
  // The checks also protect the lookups: json is const here, and operator[] on a const object must
  // not be given a missing key.
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return "";
  const auto& msgs = json["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // Stops at the newest user message even if its content is not text, in which case the result
    // is "" and no older message is tried.
    if (it->is_object() && it->value("role", "") == "user") return textOf(*it);
  }
  return "";
}

FakeChatReply FakeChatReply::Text(std::string content) {
  FakeChatReply r;
  r.content = std::move(content);
  return r;
}

FakeChatReply FakeChatReply::Calls(std::vector<FakeToolCall> calls, std::string content) {
  FakeChatReply r;
  r.toolCalls = std::move(calls);
  r.content = std::move(content);
  return r;
}

// The status picks the error type: 500 and above give "server_error", anything lower, such as 429,
// "invalid_request_error". The content type stays the default application/json.
FakeChatReply FakeChatReply::Error(int status, const std::string& message) {
  FakeChatReply r;
  r.status = status;
  r.rawBody = errorDocument(message, status >= 500 ? "server_error" : "invalid_request_error")
                  .dump();
  return r;
}

FakeChatReply FakeChatReply::Raw(int status, std::string body, std::string contentType) {
  FakeChatReply r;
  r.status = status;
  r.rawBody = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

FakeChatReply FakeChatReply::NoChoices() {
  FakeChatReply r;
  r.noChoices = true;
  return r;
}

// Depends on nothing but the request, so equal requests get equal replies. The tool result is
// looked at before the user's question: after a tool call the last user message still asks the
// time, and testing that first would call the tool again on every turn.
FakeChatReply LocalModelReply(const nlohmann::json& request) {
  json messages = json::array();
  if (request.is_object() && request.contains("messages") && request["messages"].is_array()) {
    messages = request["messages"];
  }
  // A tool result is reported back in words.
  if (!messages.empty() && messages.back().is_object() &&
      messages.back().value("role", "") == "tool") {
    const std::string result = textOf(messages.back());
    const std::string prefix = "Current time: ";
    if (result.rfind(prefix, 0) == 0) {
      std::string when = result.substr(prefix.size());
      // Keeps the first line only. Without a newline find() gives npos and substr() keeps the
      // whole text.
      when = when.substr(0, when.find('\n'));
      return FakeChatReply::Text(fmt::format("Según mi reloj, ahora es {}.", when));
    }
    return FakeChatReply::Text("Esto es lo que obtuve de la herramienta: " + result);
  }

  std::string user;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") {
      user = textOf(*it);
      break;
    }
  }
  const std::string lower = openaiLowerAscii(user);
  // Both spellings are listed because lowering the case does not remove accents.
  const bool asksTime = lower.find("qué hora") != std::string::npos ||
                        lower.find("que hora") != std::string::npos ||
                        lower.find("what time") != std::string::npos;
  bool clockOffered = false;
  if (request.is_object() && request.contains("tools") && request["tools"].is_array()) {
    for (const auto& t : request["tools"]) {
      if (t.is_object() && t.contains("function") && t["function"].is_object() &&
          t["function"].value("name", "") == "current_time") {
        clockOffered = true;
      }
    }
  }
  // The empty id makes completionBody() invent one. Without the tool on offer the question is
  // answered like any other text.
  if (asksTime && clockOffered) return FakeChatReply::Calls({{"", "current_time", "{}"}});
  if (user.empty()) {
    return FakeChatReply::Text("¡Hola! Soy el modelo local de prueba. ¿En qué puedo ayudarte?");
  }
  return FakeChatReply::Text(
      fmt::format("¡Hola! Soy el modelo local de prueba. Me escribiste: «{}»", user));
}

// ---- server ----

struct FakeOpenAI::Impl {
  // Guards requests, queue, rules and responder. It is not recursive, so code holding it must not
  // call snapshot(), pick() or loadScript().
  mutable std::mutex mu;
  std::vector<FakeChatRequest> requests;
  // Each entry answers one request and is then gone, unlike the rules, which stay.
  std::deque<FakeChatReply> queue;
  struct Rule {
    std::string match;   // in the last user message
    std::string system;  // in the system prompt; empty: any
    FakeChatReply reply;
  };
  std::vector<Rule> rules;
  Responder responder;
  // Atomic because completionBody() runs without the mutex.
  std::atomic<uint64_t> nextId{1};

  LoopbackServer http;

  // The content of the first system message; "" when there is none.
  static std::string systemText(const json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
    for (const auto& m : body["messages"]) {
      if (m.is_object() && m.value("role", "") == "system" && m.contains("content") &&
          m["content"].is_string()) {
        return m["content"].get<std::string>();
      }
    }
    return "";
  }

  // Compares the end of the path only, so "/v1/chat/completions" and "/chat/completions" both
  // count, whatever base a client is set up with.
  static bool isChatPath(const std::string& path) {
    const std::string suffix = "/chat/completions";
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Takes the reply for one request. The queue comes first and is consumed; then the rules are
  // tried in the order they were added and the first match wins, its reply copied so that it can
  // serve again.
  FakeChatReply pick(const FakeChatRequest& rec) {
    Responder r;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        FakeChatReply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      const std::string user = rec.LastUserText();
      const std::string system = systemText(rec.json);
      for (const auto& rule : rules) {
        // find() with an empty text succeeds at position 0, so an empty system text accepts any
        // prompt, even a missing one, and an empty match accepts any user message.
        if (user.find(rule.match) != std::string::npos &&
            system.find(rule.system) != std::string::npos) {
          return rule.reply;
        }
      }
      // Copied under the lock but called after it is released, so a responder can use Requests()
      // or Enqueue() without a deadlock, and SetResponder() can replace it while a call is still
      // running.
      r = responder;
    }
    return r ? r(rec) : LocalModelReply(rec.json);
  }

  // Builds the chat.completion document for a reply without a rawBody, filling in what the script
  // left open: model, call ids, usage and finish reason. Takes no lock, as it works on the
  // caller's copies and the atomic counter.
  std::string completionBody(const FakeChatRequest& rec, const FakeChatReply& reply) {
    const uint64_t n = nextId.fetch_add(1);
    std::string model = "local-model";
    if (rec.json.is_object() && rec.json.contains("model") && rec.json["model"].is_string() &&
        !rec.json["model"].get<std::string>().empty()) {
      model = rec.json["model"].get<std::string>();
    }
    ojson message = ojson::object();
    message["role"] = "assistant";
    // A reply of tool calls alone has a null content. An empty reply without calls keeps ""
    // instead.
    if (reply.content.empty() && !reply.toolCalls.empty()) {
      message["content"] = nullptr;
    } else {
      message["content"] = reply.content;
    }
    int completionWords = wordCount(reply.content);
    if (!reply.toolCalls.empty()) {
      ojson calls = ojson::array();
      for (size_t i = 0; i < reply.toolCalls.size(); ++i) {
        const auto& c = reply.toolCalls[i];
        // Invented ids join the completion number and the index of the call, so the second call of
        // completion 3 is "call_3_1" and ids do not repeat within one server. Ids given by the
        // script are not checked for duplicates.
        calls.push_back(ojson{{"id", c.id.empty() ? fmt::format("call_{}_{}", n, i) : c.id},
                              {"type", "function"},
                              {"function", ojson{{"name", c.name}, {"arguments", c.arguments}}}});
        // The name counts as one word, so a call with arguments "{}" adds 2.
        completionWords += 1 + wordCount(c.arguments);
      }
      message["tool_calls"] = std::move(calls);
    }
    message["refusal"] = nullptr;

    FakeUsage usage;
    if (reply.usage) {
      // Scripted numbers are sent as they are; total is not recomputed from the other two.
      usage = *reply.usage;
    } else {
      // Counts the text of every message, whatever its role. A prompt "Hola mundo" answered by
      // "uno dos tres" gives 2, 3 and 5.
      int promptWords = 0;
      if (rec.json.is_object() && rec.json.contains("messages") && rec.json["messages"].is_array()) {
        for (const auto& m : rec.json["messages"]) {
          if (m.is_object()) promptWords += wordCount(textOf(m));
        }
      }
      usage = FakeUsage{promptWords, completionWords, promptWords + completionWords};
    }
    std::string finish = reply.finishReason;
    if (finish.empty()) finish = reply.toolCalls.empty() ? "stop" : "tool_calls";

    ojson choices = ojson::array();
    // Without choices the message is dropped, but the usage still counts its words.
    if (!reply.noChoices) {
      choices.push_back(ojson{{"index", 0},
                              {"message", std::move(message)},
                              {"logprobs", nullptr},
                              {"finish_reason", finish}});
    }
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ojson body = ojson{{"id", fmt::format("chatcmpl-fake{}", n)},
                       {"object", "chat.completion"},
                       {"created", created},
                       {"model", model},
                       {"choices", std::move(choices)},
                       {"usage", ojson{{"prompt_tokens", usage.prompt},
                                       {"completion_tokens", usage.completion},
                                       {"total_tokens", usage.total}}},
                       {"system_fingerprint", "fp_fake"}};
    // Plain dump() throws on invalid UTF-8. With replace, a request or script holding broken bytes
    // still gets an answer, with U+FFFD in their place.
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeChatRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) rec.headers[openaiLowerAscii(k)] = v;
    rec.body = req.body;
    // Parsing without exceptions yields a discarded value for bad input, which is turned into null
    // below so that the record can be copied and tested like any other JSON. The raw text stays in
    // rec.body.
    rec.json = json::parse(req.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;

    // The control paths return before the request is recorded, so they do not show up in
    // Requests().
    if (rec.path == "/_fake/requests" && rec.method == "GET") {
      ojson all = ojson::array();
      for (const auto& r : snapshot()) {
        all.push_back(ojson{{"method", r.method},
                            {"path", r.path},
                            {"headers", r.headers},
                            {"body", r.json.is_null() ? ojson(r.body) : ojson(r.json)}});
      }
      res.set_content(all.dump(-1, ' ', false, ojson::error_handler_t::replace),
                      "application/json");
      return;
    }
    if (rec.path == "/_fake/replies" && rec.method == "POST") {
      auto st = loadScript(rec.body);
      res.status = st ? 200 : 400;
      res.set_content(st ? "{}" : errorDocument(st.error().Message(), "invalid_script").dump(),
                      "application/json");
      return;
    }

    {
      // Recorded before any answer is chosen, so a waiting test sees the request while its reply
      // is still delayed, and refused requests are in the log too.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    if (rec.method == "GET" && rec.path.size() >= 7 &&
        rec.path.compare(rec.path.size() - 7, 7, "/models") == 0) {
      res.set_content(
          ojson{{"object", "list"},
                {"data", ojson::array({ojson{{"id", "local-model"},
                                             {"object", "model"},
                                             {"created", 0},
                                             {"owned_by", "fake-model-server"}}})}}
              .dump(),
          "application/json");
      return;
    }
    if (rec.method != "POST" || !isChatPath(rec.path)) {
      res.status = 404;
      res.set_content(
          errorDocument(fmt::format("Unknown request URL: {} {}", rec.method, rec.path),
                        "invalid_request_error")
              .dump(),
          "application/json");
      return;
    }
    // Refused before pick(), so a malformed request does not use up a queued reply.
    if (!rec.json.is_object()) {
      res.status = 400;
      res.set_content(errorDocument("We could not parse the JSON body of your request.",
                                    "invalid_request_error")
                          .dump(),
                      "application/json");
      return;
    }

    FakeChatReply reply = pick(rec);
    // The wait runs without the mutex, so other requests and the test's own calls go on meanwhile.
    if (reply.delay.count() > 0) http.Stopping().WaitFor(reply.delay);
    res.status = reply.status;
    if (reply.rawBody) {
      res.set_content(*reply.rawBody, reply.contentType.c_str());
    } else {
      res.set_content(completionBody(rec, reply), reply.contentType.c_str());
    }
  }

  // Returns a copy, so callers can read or move from the records while new requests arrive. It
  // takes the mutex itself and must not be called with it held.
  std::vector<FakeChatRequest> snapshot() const {
    std::lock_guard lock(mu);
    return requests;
  }

  // Everything is parsed and checked into local lists before the lock is taken, so a script with
  // one bad entry adds nothing at all. Errors name the entry, as in "script: replies[1]: expected
  // a mapping".
  core::Status loadScript(const std::string& text) {
    json doc;
    const auto first = text.find_first_not_of(" \t\r\n");
    // A leading brace selects the strict JSON parser; any other start, a top-level list included,
    // is read as YAML.
    if (first != std::string::npos && text[first] == '{') {
      doc = json::parse(text, nullptr, false);
      if (doc.is_discarded()) return core::Fail("script: not valid JSON");
    } else {
      auto node = core::yaml::Parse(text);
      if (!node) return core::Wrap("script", node.error());
      doc = fromYaml(*node);
    }
    // A null document is accepted and adds nothing.
    if (doc.is_null()) return core::Ok();
    if (!doc.is_object()) return core::Fail("script: expected a mapping with replies and rules");
    std::vector<FakeChatReply> replies;
    std::vector<Rule> newRules;
    if (doc.contains("replies")) {
      if (!doc["replies"].is_array()) return core::Fail("script: replies: expected a list");
      for (size_t i = 0; i < doc["replies"].size(); ++i) {
        auto r = replyFromJSON(doc["replies"][i], fmt::format("script: replies[{}]", i));
        if (!r) return core::Fail(r.error());
        replies.push_back(std::move(*r));
      }
    }
    if (doc.contains("rules")) {
      if (!doc["rules"].is_array()) return core::Fail("script: rules: expected a list");
      for (size_t i = 0; i < doc["rules"].size(); ++i) {
        const auto& rule = doc["rules"][i];
        const std::string path = fmt::format("script: rules[{}]", i);
        if (!rule.is_object() || !rule.contains("match") || !rule["match"].is_string()) {
          return core::Fail(path + ": needs a text match");
        }
        if (rule.contains("system") && !rule["system"].is_string()) {
          return core::Fail(path + ": system must be a text");
        }
        // A rule without a reply is passed on as null, so it fails with "expected a mapping" under
        // its own path.
        auto r = replyFromJSON(rule.contains("reply") ? rule["reply"] : json(nullptr),
                               path + ".reply");
        if (!r) return core::Fail(r.error());
        newRules.push_back(Rule{rule["match"].get<std::string>(),
                                rule.value("system", std::string()), std::move(*r)});
      }
    }
    // Appended after what is already there: earlier replies are still given first and earlier
    // rules still win.
    std::lock_guard lock(mu);
    for (auto& r : replies) queue.push_back(std::move(r));
    for (auto& r : newRules) rules.push_back(std::move(r));
    return core::Ok();
  }
};

FakeOpenAI::FakeOpenAI() : impl_(std::make_unique<Impl>()) {}

FakeOpenAI::~FakeOpenAI() { Stop(); }

core::Result<int> FakeOpenAI::Start(int port, const std::string& bind) {
  // A second call while serving changes nothing: it returns the current port and ignores both
  // arguments.
  if (impl_->http.Serving()) return impl_->http.Port();
  if (!IsLoopbackAddress(bind)) {
    return core::Fail(fmt::format("fake model server: {} is not a loopback address", bind),
                      core::ErrorKind::InvalidArgument);
  }
  // The handlers hold this raw pointer, so Impl has to outlive the server's work; the destructor
  // calls Stop() before impl_ is released.
  Impl* impl = impl_.get();
  int bound = impl->http.Start(
      [impl](httplib::Server& srv) {
        RouteAll(
            srv,
            [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); },
            errorDocument("internal error of the fake server", "server_error").dump());
      },
      bind, port);
  if (bound <= 0) {
    return core::Fail(fmt::format("fake model server: cannot listen on {} port {}", bind, port),
                      core::ErrorKind::Unavailable);
  }
  return bound;
}

void FakeOpenAI::Stop() { impl_->http.Stop(); }

int FakeOpenAI::Port() const { return impl_->http.Port(); }

std::string FakeOpenAI::BaseURL() const { return impl_->http.URL() + "/v1"; }

void FakeOpenAI::Enqueue(FakeChatReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeOpenAI::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  // Queued replies and matching rules still come before the new responder.
  impl_->responder = std::move(responder);
}

core::Status FakeOpenAI::LoadScript(const std::string& text) { return impl_->loadScript(text); }

std::vector<FakeChatRequest> FakeOpenAI::Requests() const { return impl_->snapshot(); }

std::vector<FakeChatRequest> FakeOpenAI::ChatRequests() const {
  std::vector<FakeChatRequest> out;
  // The snapshot is a private copy, so its records can be moved out. Chat requests that were
  // answered with 400 are included.
  for (auto& r : impl_->snapshot()) {
    if (r.method == "POST" && Impl::isChatPath(r.path)) out.push_back(std::move(r));
  }
  return out;
}

// Clears the log only: queued replies, rules, the responder and the id counter stay.
void FakeOpenAI::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeOpenAI::WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const {
  // Each check takes a fresh copy of the log. Requests from before the call count as well, so
  // clear the log first to wait for new ones.
  return testutil::WaitUntil([&] { return ChatRequests().size() >= n; }, timeout);
}

}  // namespace testsupport
