#include "shell/mcp/http_transports.h"

#include <atomic>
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
    SSEParser parser([this](const std::string& event, const std::string& data) {
      if (event == "endpoint") {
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
      } else if (event == "message") {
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

class StreamableHTTPTransport : public Transport {
 public:
  StreamableHTTPTransport(HTTPOptions o, core::Logger log)
      : opts_(std::move(o)), log_(std::move(log)) {}
  ~StreamableHTTPTransport() override { (void)Close(); }

  core::Status Start(const core::Context&, MessageFunc onMessage, ClosedFunc onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    return core::Ok();
  }

  core::Status Send(const core::Context& ctx, const std::string& message) override {
    core::HttpRequest req;
    req.method = "POST";
    req.url = opts_.url;
    req.headers = opts_.headers;
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail("mcp http: connection closed", core::ErrorKind::Unavailable);
      if (!sessionID_.empty()) req.headers.push_back({"Mcp-Session-Id", sessionID_});
      if (!protocolVersion_.empty()) {
        req.headers.push_back({"MCP-Protocol-Version", protocolVersion_});
      }
    }
    req.body = message;
    req.maxBodyBytes = opts_.maxMessageBytes;

    // The request's id: the stream may stay open after our answer, so reading stops there.
    json sent = json::parse(message, nullptr, false);
    const std::string wantID =
        sent.is_object() && sent.contains("id") ? sent["id"].dump() : std::string();
    const bool isRequest = !wantID.empty() && sent.contains("method");
    enum class Mode { Unknown, JSON, SSE } mode = Mode::Unknown;
    std::string jsonBody;
    bool answered = false;
    bool overLimit = false;
    auto deliver = [&](const std::string& data) {
      json msg = json::parse(data, nullptr, false);
      onMessage_(data);
      if (!wantID.empty() && msg.is_object() && msg.contains("id") && msg["id"].dump() == wantID &&
          (msg.contains("result") || msg.contains("error"))) {
        answered = true;
      }
    };
    SSEParser parser([&](const std::string&, const std::string& data) {
      if (!data.empty()) deliver(data);
      return !answered;
    });
    req.onLine = [&](std::string_view line) {
      if (mode == Mode::Unknown) {
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return true;
        mode = (line[first] == '{' || line[first] == '[') ? Mode::JSON : Mode::SSE;
      }
      if (mode == Mode::JSON) {
        if (jsonBody.size() + line.size() > opts_.maxMessageBytes) {
          overLimit = true;
          return false;
        }
        jsonBody.append(line);
        jsonBody += '\n';
        return true;
      }
      return parser.Line(line);
    };
    auto res = DoAuthorized(client_, ctx, req, opts_.auth.get());
    if (!res) return core::Wrap("mcp http: post", res.error());
    if (auto sid = res->Header("mcp-session-id"); sid && !sid->empty()) {
      std::lock_guard lock(mu_);
      if (sessionID_.empty()) sessionID_ = *sid;
    }
    if (res->status == 404) {
      std::lock_guard lock(mu_);
      if (!sessionID_.empty()) {
        return core::Fail("mcp http: session expired (status 404)", core::ErrorKind::Unavailable);
      }
    }
    if (res->status < 200 || res->status > 299) {
      // A JSON-RPC error document in the body still answers the request.
      json doc = json::parse(res->body, nullptr, false);
      if (doc.is_object() && doc.contains("error") && doc.contains("id") && !doc["id"].is_null()) {
        onMessage_(res->body);
        return core::Ok();
      }
      return core::Fail(fmt::format("mcp http: post: status {}", res->status));
    }
    if (overLimit) {
      return core::Fail(fmt::format("mcp http: answer over the limit of {} bytes", opts_.maxMessageBytes));
    }
    if (mode == Mode::JSON) {
      json doc = json::parse(jsonBody, nullptr, false);
      if (doc.is_array()) {
        for (const auto& m : doc) deliver(m.dump());
      } else {
        deliver(jsonBody);
      }
    } else if (mode == Mode::SSE && !answered) {
      parser.Finish();
    }
    // We open no stream of our own, so the answer to a request comes in its response or
    // never: failing now spares the caller waiting out its whole time limit.
    if (isRequest && !answered) return core::Fail("mcp http: the response carried no answer");
    return core::Ok();
  }

  core::Status Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Ok();
      closed_ = true;
      sid = sessionID_;
    }
    if (!sid.empty()) {
      // Ends the session on the server; a server that does not allow it answers 405.
      core::HttpRequest req;
      req.method = "DELETE";
      req.url = opts_.url;
      req.headers = opts_.headers;
      req.headers.push_back({"Mcp-Session-Id", sid});
      req.timeout = std::chrono::seconds(2);
      (void)client_.Do(core::Context::Background(), req);
    }
    return core::Ok();
  }

  std::string Kind() const override { return "http"; }

  void SetProtocolVersion(const std::string& v) override {
    std::lock_guard lock(mu_);
    protocolVersion_ = v;
  }

 private:
  HTTPOptions opts_;
  core::Logger log_;
  core::HttpClient client_;
  MessageFunc onMessage_;
  ClosedFunc onClosed_;
  std::mutex mu_;
  std::string sessionID_;
  std::string protocolVersion_;
  bool closed_ = false;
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
