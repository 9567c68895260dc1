#include "shell/mcp/http_transports.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "shell/mcp/sse_parser.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

std::string origin(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

class SSETransport : public Transport {
 public:
  SSETransport(HTTPOptions o, core::Logger log) : opts_(std::move(o)), log_(std::move(log)) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    streamCtx_ = ctx;
    cancelStream_ = cancel;
  }
  ~SSETransport() override { (void)Close(); }

  core::Status Start(const core::Context& ctx, MessageFunc onMessage, ClosedFunc onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    tasks_.Go([this] { readStream(); });
    // Wait for the endpoint event (or the stream's end, or ctx's).
    auto reg = ctx.OnCancel([this] { endpointReady_.Close(); });
    endpointReady_.Wait();
    std::lock_guard lock(mu_);
    if (!endpoint_.empty()) return core::Ok();
    if (endpointErr_) return core::Fail(*endpointErr_);
    if (auto err = ctx.Err()) return core::Wrap("mcp sse: waiting for the endpoint event", *err);
    return core::Fail(streamErr_ ? streamErr_->Message()
                                 : "mcp sse: stream ended before the endpoint event",
                      core::ErrorKind::Unavailable);
  }

  core::Status Send(const core::Context& ctx, const std::string& message) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail("mcp sse: connection closed", core::ErrorKind::Unavailable);
      endpoint = endpoint_;
    }
    core::HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = opts_.headers;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = message;
    req.maxBodyBytes = 1 << 20;
    req.truncateBody = true;
    auto res = DoAuthorized(client_, ctx, req, opts_.auth.get());
    if (!res) return core::Wrap("mcp sse: post", res.error());
    if (res->status < 200 || res->status > 299) {
      return core::Fail(fmt::format("mcp sse: post: status {}", res->status));
    }
    return core::Ok();
  }

  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return core::Ok();
      closing_ = true;
      closed_ = true;
    }
    cancelStream_();
    tasks_.Wait();
    return core::Ok();
  }

  std::string Kind() const override { return "sse"; }

 private:
  void readStream() {
    SSEParser parser([this](const SSEEvent& ev) {
      const std::string& data = ev.data;
      if (ev.type == "endpoint") {
        std::lock_guard lock(mu_);
        if (!endpoint_.empty()) return true;
        // The configured headers (credentials) go with every POST: only the origin the
        // operator configured may receive them, never one the server names.
        std::string endpoint = ResolveEndpoint(opts_.url, data);
        if (auto refused = CheckEndpointOrigin(opts_.url, endpoint); !refused) {
          endpointErr_ = refused.error();
          endpointReady_.Close();
          return false;
        }
        endpoint_ = std::move(endpoint);
        endpointReady_.Close();
      } else if (ev.type == "message") {
        onMessage_(data);
      }
      return true;
    });
    core::HttpRequest req;
    req.method = "GET";
    req.url = opts_.url;
    req.headers = opts_.headers;
    req.headers.push_back({"Accept", "text/event-stream"});
    req.maxBodyBytes = opts_.maxMessageBytes;
    req.onLine = [&parser](std::string_view line) { return parser.Line(line); };
    auto res = DoAuthorized(client_, streamCtx_, req, opts_.auth.get());
    core::Error reason("mcp sse: event stream ended", core::ErrorKind::Unavailable);
    if (!res) {
      reason = core::Error::Wrap("mcp sse: event stream", res.error());
    } else if (res->status < 200 || res->status > 299) {
      reason = core::Error(fmt::format("mcp sse: event stream: status {}", res->status),
                           core::ErrorKind::Unavailable);
    } else {
      parser.Finish();
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      streamErr_ = reason;
    }
    endpointReady_.Close();
    onClosed_(reason);
  }

  HTTPOptions opts_;
  core::Logger log_;
  core::HttpClient client_;
  MessageFunc onMessage_;
  ClosedFunc onClosed_;
  core::Context streamCtx_ = core::Context::Background();
  core::CancelFunc cancelStream_;
  core::Signal endpointReady_;
  std::mutex mu_;
  std::string endpoint_;
  std::optional<core::Error> endpointErr_;  // an endpoint that was refused
  std::optional<core::Error> streamErr_;
  bool closed_ = false;
  bool closing_ = false;
  core::TaskGroup tasks_;
};

// How long to wait before resuming or reopening a stream when the server named no delay.
constexpr auto kDefaultRetry = std::chrono::seconds(1);
// Resumptions of one response stream in a row that bring no new event before the call fails.
constexpr int kMaxResumeAttempts = 5;
// Failed openings of the standalone stream in a row before it is given up.
constexpr int kMaxStreamFailures = 5;

class StreamableHTTPTransport : public Transport {
 public:
  StreamableHTTPTransport(HTTPOptions o, core::Logger log)
      : opts_(std::move(o)), log_(std::move(log)) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    lifeCtx_ = ctx;
    cancelLife_ = cancel;
  }
  ~StreamableHTTPTransport() override { (void)Close(); }

  core::Status Start(const core::Context&, MessageFunc onMessage, ClosedFunc onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    return core::Ok();
  }

  core::Status Send(const core::Context& parent, const std::string& message) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail("mcp http: connection closed", core::ErrorKind::Unavailable);
    }
    // Reading a response (and resuming it) may take the whole call: closing the transport
    // ends it too.
    auto [ctx, cancel] = core::WithCancel(parent);
    struct Cancel {
      core::CancelFunc f;
      ~Cancel() { f(); }
    } cancelOnReturn{cancel};
    auto closing = lifeCtx_.OnCancel(cancel);
    // The request's id: its answer ends the wait, on whichever stream it comes.
    json sent = json::parse(message, nullptr, false);
    const std::string wantID =
        sent.is_object() && sent.contains("id") && sent.contains("method") ? sent["id"].dump() : "";
    Stream s;
    if (!wantID.empty()) s.answered = await(wantID);
    struct Forget {
      StreamableHTTPTransport* t;
      const std::string& id;
      ~Forget() {
        if (!id.empty()) t->forget(id);
      }
    } forget{this, wantID};

    core::HttpRequest req = request("POST");
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    req.body = message;
    const bool hadSession = !headerValue(req, "Mcp-Session-Id").empty();
    auto res = exchange(ctx, std::move(req), s);
    if (!res) return core::Wrap("mcp http: post", res.error());
    if (res->status == 404 && hadSession) {
      // The server has forgotten our session: a new one starts with a new initialize.
      std::lock_guard lock(mu_);
      sessionID_.clear();
      return core::Fail("mcp http: session expired (status 404)", core::ErrorKind::NotFound);
    }
    if (auto sid = res->Header("mcp-session-id"); sid && !sid->empty()) {
      std::lock_guard lock(mu_);
      if (sessionID_.empty()) sessionID_ = *sid;
    }
    if (res->status < 200 || res->status > 299) {
      // A JSON-RPC error document in the body still answers the request.
      json doc = json::parse(res->body, nullptr, false);
      if (doc.is_object() && doc.contains("error") && doc.contains("id") && !doc["id"].is_null()) {
        deliver(res->body);
        return core::Ok();
      }
      return core::Fail(fmt::format("mcp http: post: status {}", res->status));
    }
    if (s.overLimit) {
      return core::Fail(fmt::format("mcp http: answer over the limit of {} bytes", opts_.maxMessageBytes));
    }
    if (wantID.empty() || s.answered.Closed()) return core::Ok();
    // The response stream ended before the answer. A stream whose events carry ids can be
    // resumed; any other never brings it, and failing now spares the caller its whole limit.
    if (!s.sse || s.lastEventID.empty()) return core::Fail("mcp http: the response carried no answer");
    return resume(ctx, s);
  }

  core::Status Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Ok();
      closed_ = true;
      sid = sessionID_;
    }
    cancelLife_();
    tasks_.Wait();
    if (!sid.empty()) {
      // Ends the session on the server; a server that does not allow it answers 405.
      core::HttpRequest req = request("DELETE");
      req.timeout = std::chrono::seconds(2);
      (void)DoAuthorized(client_, core::Context::Background(), req, opts_.auth.get());
    }
    return core::Ok();
  }

  std::string Kind() const override { return "http"; }

  void SetProtocolVersion(const std::string& v) override {
    std::lock_guard lock(mu_);
    protocolVersion_ = v;
  }

  // The session is set up: open the stream on which the server may send requests and
  // notifications of its own, unless one is open already.
  void Initialized() override {
    std::lock_guard lock(mu_);
    if (closed_ || streamOpen_) return;
    streamOpen_ = true;
    tasks_.Go([this] { standaloneStream(); });
  }

 private:
  // One SSE (or JSON) response being read, and what is needed to resume it.
  struct Stream {
    core::Signal answered;  // closed when the awaited answer arrived on any stream
    std::string lastEventID;
    std::optional<std::chrono::milliseconds> retry;
    bool sse = false;
    bool overLimit = false;
    int messages = 0;  // messages delivered from it
  };

  // A request to the endpoint with the session's headers.
  core::HttpRequest request(const std::string& method) {
    core::HttpRequest req;
    req.method = method;
    req.url = opts_.url;
    req.headers = opts_.headers;
    req.maxBodyBytes = opts_.maxMessageBytes;
    std::lock_guard lock(mu_);
    if (!sessionID_.empty()) req.headers.push_back({"Mcp-Session-Id", sessionID_});
    if (!protocolVersion_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocolVersion_});
    return req;
  }

  static std::string headerValue(const core::HttpRequest& req, const std::string& name) {
    for (const auto& [k, v] : req.headers) {
      if (k == name) return v;
    }
    return "";
  }

  core::Signal await(const std::string& id) {
    std::lock_guard lock(mu_);
    return waiting_[id];
  }
  void forget(const std::string& id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }

  // Hands one message to the session; an answer also ends the wait of its request.
  void deliver(const std::string& data) {
    json msg = json::parse(data, nullptr, false);
    onMessage_(data);
    auto answers = [&](const json& m) {
      if (!m.is_object() || !m.contains("id") || (!m.contains("result") && !m.contains("error"))) return;
      std::lock_guard lock(mu_);
      if (auto it = waiting_.find(m["id"].dump()); it != waiting_.end()) it->second.Close();
    };
    if (msg.is_array()) {
      for (const auto& m : msg) answers(m);
    } else {
      answers(msg);
    }
  }

  // Sends req and reads its body as it arrives: an SSE stream event by event (until the
  // awaited answer), or one JSON document. The response's status and headers are returned.
  core::Result<core::HttpResponse> exchange(const core::Context& ctx, core::HttpRequest req, Stream& s) {
    enum class Mode { Unknown, JSON, SSE } mode = Mode::Unknown;
    std::string jsonBody;
    s.sse = false;
    SSEParser parser([&](const SSEEvent& ev) {
      if (!ev.data.empty()) {
        ++s.messages;
        deliver(ev.data);
      }
      return !s.answered.Closed();
    });
    req.onLine = [&](std::string_view line) {
      if (mode == Mode::Unknown) {
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return true;
        mode = (line[first] == '{' || line[first] == '[') ? Mode::JSON : Mode::SSE;
        s.sse = mode == Mode::SSE;
      }
      if (mode == Mode::JSON) {
        if (jsonBody.size() + line.size() > opts_.maxMessageBytes) {
          s.overLimit = true;
          return false;
        }
        jsonBody.append(line);
        jsonBody += '\n';
        return true;
      }
      const bool more = parser.Line(line);
      s.lastEventID = parser.LastEventID().empty() ? s.lastEventID : parser.LastEventID();
      if (parser.Retry()) s.retry = parser.Retry();
      return more;
    };
    auto res = DoAuthorized(client_, ctx, req, opts_.auth.get());
    if (!res || res->status < 200 || res->status > 299 || s.overLimit) return res;
    if (mode == Mode::JSON) {
      ++s.messages;
      json doc = json::parse(jsonBody, nullptr, false);
      if (doc.is_array()) {
        for (const auto& m : doc) deliver(m.dump());
      } else {
        deliver(jsonBody);
      }
    } else if (mode == Mode::SSE && !s.answered.Closed()) {
      parser.Finish();
      s.lastEventID = parser.LastEventID().empty() ? s.lastEventID : parser.LastEventID();
    }
    return res;
  }

  // Waits d, or less when the answer arrives or ctx ends.
  static void pause(const core::Context& ctx, const core::Signal& answered, core::Duration d) {
    core::Signal wake;
    auto reg = ctx.OnCancel([wake] { wake.Close(); });
    const uint64_t cb = answered.AddCallback([wake] { wake.Close(); });
    wake.WaitFor(d);
    if (cb != 0) answered.RemoveCallback(cb);
  }

  // Resumes a response stream that ended before its answer: after the delay the server asked
  // for, a GET with Last-Event-ID continues it. Gives up after kMaxResumeAttempts in a row
  // that bring nothing new, or when the server refuses.
  core::Status resume(const core::Context& ctx, Stream& s) {
    for (int idle = 0; idle < kMaxResumeAttempts;) {
      pause(ctx, s.answered, s.retry.value_or(kDefaultRetry));
      if (s.answered.Closed()) return core::Ok();
      if (auto err = ctx.Err()) return core::Wrap("mcp http: resuming the response stream", *err);
      core::HttpRequest req = request("GET");
      req.headers.push_back({"Accept", "text/event-stream"});
      req.headers.push_back({"Last-Event-ID", s.lastEventID});
      const std::string before = s.lastEventID;
      const int seen = s.messages;
      log_.Debug("mcp http: resuming a response stream", {{"after", s.lastEventID}});
      auto res = exchange(ctx, std::move(req), s);
      if (s.answered.Closed()) return core::Ok();
      if (res && (res->status < 200 || res->status > 299)) {
        return core::Fail(fmt::format(
            "mcp http: the response stream closed before its answer and resuming it failed: status {}",
            res->status));
      }
      if (s.overLimit) {
        return core::Fail(fmt::format("mcp http: answer over the limit of {} bytes", opts_.maxMessageBytes));
      }
      if (!res && ctx.Err()) return core::Wrap("mcp http: resuming the response stream", res.error());
      if (res && (s.lastEventID != before || s.messages != seen)) {
        idle = 0;
      } else {
        ++idle;
      }
    }
    return core::Fail(fmt::format(
        "mcp http: the response stream closed before its answer; {} attempts to resume it brought nothing",
        kMaxResumeAttempts));
  }

  // The GET stream for what the server sends outside any request's response. A server that
  // offers none answers 405 (any other refusal ends it too); a stream that ends is reopened
  // after the server's retry delay, with the last event id, until it fails kMaxStreamFailures
  // times in a row or the transport closes.
  void standaloneStream() {
    Stream s;
    int failures = 0;
    while (!lifeCtx_.IsDone()) {
      core::HttpRequest req = request("GET");
      req.headers.push_back({"Accept", "text/event-stream"});
      if (!s.lastEventID.empty()) req.headers.push_back({"Last-Event-ID", s.lastEventID});
      const std::string before = s.lastEventID;
      const int seen = s.messages;
      auto res = exchange(lifeCtx_, std::move(req), s);
      if (lifeCtx_.IsDone()) break;
      if (res && res->status == 405) {
        log_.Debug("mcp http: the server offers no stream of its own (status 405)");
        break;
      }
      if (res && (res->status < 200 || res->status > 299 || !s.sse)) {
        log_.Debug("mcp http: no stream of the server's own", {{"status", res->status}});
        break;
      }
      if (res && (s.lastEventID != before || s.messages != seen)) {
        failures = 0;
      } else if (++failures >= kMaxStreamFailures) {
        log_.Warn("mcp http: the server's stream failed too often, not reopened",
                  {{"err", res ? core::Error("ended without an event") : res.error()}});
        break;
      }
      pause(lifeCtx_, core::Signal(), s.retry.value_or(kDefaultRetry) * (failures + 1));
    }
    std::lock_guard lock(mu_);
    streamOpen_ = false;
  }

  HTTPOptions opts_;
  core::Logger log_;
  core::HttpClient client_;
  MessageFunc onMessage_;
  ClosedFunc onClosed_;
  core::Context lifeCtx_ = core::Context::Background();
  core::CancelFunc cancelLife_;
  std::mutex mu_;
  std::string sessionID_;
  std::string protocolVersion_;
  std::map<std::string, core::Signal> waiting_;  // request id -> its answer arrived
  bool closed_ = false;
  bool streamOpen_ = false;
  core::TaskGroup tasks_;
};

}  // namespace

std::string ResolveEndpoint(const std::string& base, const std::string& endpoint) {
  if (endpoint.find("://") != std::string::npos) return endpoint;
  if (!endpoint.empty() && endpoint.front() == '/') return origin(base) + endpoint;
  std::string dir = base.substr(0, base.find('?'));
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > origin(base).size()) dir = dir.substr(0, slash + 1);
  else dir = origin(base) + "/";
  return dir + endpoint;
}

core::Status CheckEndpointOrigin(const std::string& streamURL, const std::string& endpoint) {
  auto want = core::URLOrigin(streamURL);
  auto got = core::URLOrigin(endpoint);
  if (want && got && *want == *got) return core::Ok();
  return core::Fail(fmt::format("mcp sse: refused the endpoint {}: it is not on the event stream's origin {}",
                                core::Quote(core::RedactURL(endpoint)),
                                want ? *want : core::RedactURL(streamURL)),
                    core::ErrorKind::PermissionDenied);
}

std::unique_ptr<Transport> NewSSETransport(HTTPOptions options, core::Logger log) {
  return std::make_unique<SSETransport>(std::move(options), std::move(log));
}

std::unique_ptr<Transport> NewStreamableHTTPTransport(HTTPOptions options, core::Logger log) {
  return std::make_unique<StreamableHTTPTransport>(std::move(options), std::move(log));
}

}  // namespace shell::mcp
