/*
 * Connects to an MCP server over a given transport and runs tool calls on the session. Connecting
 * goes in a fixed order: the handler for the server's own requests is set, the session started,
 * the handshake made and the tools listed; a failure in any of the last three closes the session.
 * Each tool call registers itself in a CallsInFlight shared with that handler, which is how a
 * question or sampling request from the server finds a person to ask or an allowance to use. A
 * call that finds the session forgotten repeats the handshake under a generation counter, so calls
 * failing together share one.
 */
#include "shell/mcp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "pkg/mcp/elicitation.h"
#include "shell/mcp/http_transports.h"
#include "shell/mcp/session.h"
#include "shell/mcp/stdio_transport.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

// The handshake and the tool listing get this long when the caller's context has no
// deadline: a server that never answers must not hold the agent's start for ever.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Pages of tools/list followed at most.
constexpr int kMaxToolPages = 100;

// Gives "" for a missing key, a value that is not a string, or an obj that is not an object, so
// callers can read server answers without checking types first.
std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The conditions here must match those in serverRequests: a capability declared but not served
// would invite requests that are then refused.
json capabilities(const ClientOptions& o) {
  json caps = json::object();
  if (o.elicitation != "off") caps["elicitation"] = {{"form", json::object()}};
  if (o.sampling) caps["sampling"] = json::object();
  return caps;
}

// Makes the handshake, both at the first connection and from renewSession. The order matters: the
// version goes to the transport before the notification, so that the notification can already
// carry it, and Initialized() comes last because it may open a stream that needs the session set
// up.
core::Status initialize(Session& s, const core::Context& ctx, const ClientOptions& o) {
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", capabilities(o)},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto res = s.Request(ctx, "initialize", params.dump());
  if (!res) return core::Fail(res.error());
  // Parsing without exceptions turns malformed JSON into a discarded value, which the is_object
  // check below rejects.
  json result = json::parse(*res, nullptr, false);
  if (!result.is_object() || !result.contains("protocolVersion")) {
    return core::Fail("initialize: the answer has no protocolVersion");
  }
  s.transport().SetProtocolVersion(text(result, "protocolVersion"));
  if (auto st = s.Notify(ctx, "notifications/initialized", ""); !st) return st;
  s.transport().Initialized();
  return core::Ok();
}

}  // namespace

// The tool calls in flight: the sampling requests each still allows and the person each
// may ask.
struct CallsInFlight {
  struct Call {
    int samplingLeft;
    Asker asker;
    core::Context ctx;  // ends with the call
  };

  explicit CallsInFlight(int samplingPerCall) : samplingPerCall(samplingPerCall) {}
  uint64_t Open(Asker asker, const core::Context& ctx) {
    std::lock_guard lock(mu);
    // Ids start at 1 and only rise, and the map is ordered by id, so iterating it goes from the
    // oldest call to the newest.
    calls.emplace(++next, Call{samplingPerCall, std::move(asker), ctx});
    return next;
  }
  void Close(uint64_t call) {
    std::lock_guard lock(mu);
    // Sampling requests the call did not use go with it; they are not passed on to other calls.
    calls.erase(call);
  }
  // Takes one sampling request from the oldest call that has some left.
  bool TakeSampling() {
    // The allowance is in effect pooled: with samplingPerCall 3 and two calls open, the server
    // gets 6 requests, the first 3 charged to the older call.
    std::lock_guard lock(mu);
    for (auto& [id, call] : calls) {
      if (call.samplingLeft > 0) {
        --call.samplingLeft;
        return true;
      }
    }
    return false;
  }
  // The oldest call that has a person to ask. The protocol does not say which of our calls
  // a server's question belongs to; the oldest is the one that waits longest for it.
  std::optional<Call> Asking() {
    std::lock_guard lock(mu);
    for (const auto& [id, call] : calls) {
      // Returns a copy, so the question can go on without the lock and after Close has erased the
      // entry.
      if (!call.asker.Empty()) return call;
    }
    return std::nullopt;
  }

  const int samplingPerCall;
  std::mutex mu;
  std::map<uint64_t, Call> calls;
  uint64_t next = 0;
};

namespace {

// A question's answer needs this much of the call's own time left to reach the server.
constexpr auto kAnswerMargin = std::chrono::seconds(2);

// elicitation/create in "ask" mode: the person of the oldest call in flight, when there is
// one and time is left; else (or when nobody answers) the form's defaults. The log names
// who answered and how, never the values.
std::string elicit(const ClientOptions& o, CallsInFlight& calls, const core::Context& ctx,
                   const std::string& params, const core::Logger& log) {
  // "off" does not reach this function, as serverRequests filters it. "defaults", or "ask" without
  // an ask function, falls through to the last line.
  if (o.elicitation == "decline") return pkg::mcp::DeclineElicitation();
  if (o.elicitation == "ask" && o.ask) {
    if (auto call = calls.Asking()) {
      core::Duration limit = o.elicitationTimeout;
      // With a timeout of 5 minutes and 30 seconds left to the call, the person gets 28 seconds.
      // With 1 second left the limit is -1 second, so nobody is asked and the defaults answer at
      // once. A call without a deadline leaves the full timeout.
      if (auto left = call->ctx.Remaining()) limit = std::min(limit, *left - kAnswerMargin);
      if (limit > core::Duration::zero()) {
        // The question ends with the call it belongs to.
        auto [qctx, cancel] = core::WithCancel(ctx);
        // qctx derives from the context of the server's request, not from the call's, so the end
        // of the call has to be linked to it by hand.
        auto withCall = call->ctx.OnCancel(cancel);
        auto answer = o.ask(qctx, call->asker, params, limit);
        withCall.Release();
        cancel();
        if (answer) {
          log.Info("mcp elicitation asked", {{"room", call->asker.room}, {"sender", call->asker.sender}});
          return *answer;
        }
        log.Info("mcp elicitation not answered by the person, using the defaults",
                 {{"room", call->asker.room}, {"err", answer.error()}});
      }
    }
  }
  return pkg::mcp::AnswerWithDefaults(params);
}

// Requests of the server other than ping, as the options allow.
Session::RequestHandler serverRequests(const ClientOptions& o, std::shared_ptr<CallsInFlight> calls,
                                       core::Logger log) {
  // The handler outlives the arguments of this function, so it captures copies; calls is a shared
  // pointer and therefore still the object the Client registers its calls in.
  return [o, calls, log](const core::Context& ctx, const std::string& method,
                         const std::string& params) -> core::Result<std::string> {
    if (method == "elicitation/create" && o.elicitation != "off") {
      std::string answer = elicit(o, *calls, ctx, params, log);
      log.Info("mcp elicitation answered", {{"action", json::parse(answer).value("action", "")}});
      return answer;
    }
    if (method == "sampling/createMessage" && o.sampling) {
      // The allowance is taken before the sampling runs and is not given back if it fails. Outside
      // any tool call the map is empty, so the request is refused.
      if (!calls->TakeSampling()) {
        log.Warn("mcp sampling refused: no request left for the tool calls in flight");
        return core::Fail("sampling refused: no request left for the tool calls in flight",
                          core::ErrorKind::PermissionDenied);
      }
      log.Info("mcp sampling request");
      return o.sampling(ctx, params);
    }
    return core::Fail(fmt::format("no handler for {}", method), core::ErrorKind::NotFound);
  };
}

// Collects the tools page by page, passing each nextCursor back until the server sends none. An
// error on a later page discards the pages already read.
core::Result<std::vector<ToolInfo>> listTools(Session& s, const core::Context& ctx) {
  std::vector<ToolInfo> out;
  std::string cursor;
  // A server that keeps sending cursors is followed for 100 pages; what was collected by then is
  // returned as the list, without an error.
  for (int page = 0; page < kMaxToolPages; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto res = s.Request(ctx, "tools/list", params.dump());
    if (!res) return core::Fail(res.error());
    json result = json::parse(*res, nullptr, false);
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
      return core::Fail("tools/list: the answer has no tools list");
    }
    for (const auto& t : result["tools"]) {
      // A tool without a name could not be called, so it is skipped and the rest of the list kept.
      if (!t.is_object() || text(t, "name").empty()) continue;
      ToolInfo info{text(t, "name"), text(t, "description"), "{}"};
      if (t.contains("inputSchema") && t["inputSchema"].is_object()) {
        info.InputSchema = t["inputSchema"].dump();
      }
      out.push_back(std::move(info));
    }
    cursor = text(result, "nextCursor");
    if (cursor.empty()) break;
  }
  return out;
}

core::HttpHeaders toHeaders(const std::map<std::string, std::string>& headers) {
  core::HttpHeaders out;
  for (const auto& [k, v] : headers) out.emplace_back(k, v);
  return out;
}

}  // namespace

// A friend of Client, so that it can use the private constructor and fill in tools_ and calls_
// once the connection is up. The three New functions differ only in the transport and the error
// prefix they pass to it.
struct ClientFactory {
  // Handshake and listing; any failure closes the transport (ending a child).
  static core::Result<std::shared_ptr<Client>> connect(const core::Context& parent,
                                                       const std::string& name,
                                                       std::unique_ptr<Transport> transport,
                                                       const std::string& createErr,
                                                       const ClientOptions& options,
                                                       core::Logger logger) {
    // Read before the transport is moved into the session.
    const std::string kind = transport->Kind();
    auto session = std::make_unique<Session>(std::move(transport), logger.With("mcp_server", name));
    auto calls = std::make_shared<CallsInFlight>(options.samplingPerCall);
    // Set before Start, so a server that sends a request as soon as it is connected finds a
    // handler.
    session->SetRequestHandler(serverRequests(options, calls, logger.With("mcp_server", name)));
    // A deadline of the caller is kept, even one longer than kStartTimeout. This context covers
    // start, handshake and listing together, not each on its own.
    auto [ctx, cancel] = parent.Deadline() ? core::WithCancel(parent)
                                           : core::WithTimeout(parent, kStartTimeout);
    struct Cancel {
      core::CancelFunc f;
      ~Cancel() { f(); }
    } guard{cancel};
    if (auto st = session->Start(ctx); !st) {
      (void)session->Close();
      return core::Wrap(createErr, st.error());
    }
    if (auto st = initialize(*session, ctx, options); !st) {
      (void)session->Close();
      return core::Wrap("failed to initialize MCP client", st.error());
    }
    auto tools = listTools(*session, ctx);
    if (!tools) {
      (void)session->Close();
      return core::Wrap("failed to list tools", tools.error());
    }
    // make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<Client> c(new Client(name, kind, std::move(session), options, logger));
    c->tools_ = std::move(*tools);
    // The same object the request handler holds; with a second one, the calls opened by CallTool
    // would be invisible to the server's requests.
    c->calls_ = calls;
    logger.Info("discovered MCP tools", {{"name", name}, {"count", c->tools_.size()}});
    return c;
  }
};

Client::Client(std::string name, std::string transport, std::unique_ptr<Session> session,
               ClientOptions options, core::Logger log)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      session_(std::move(session)),
      options_(std::move(options)),
      log_(std::move(log)) {}

// The lock is held through the whole handshake, so calls that fail together wait here for one
// renewal. Two calls sent at generation 0 both get a 404: the first makes the handshake and sets
// 1, the second finds 1 instead of 0 and returns Ok to resend on the new session.
core::Status Client::renewSession(const core::Context& ctx, uint64_t generation) {
  std::lock_guard lock(renewMu_);
  if (generation_ != generation) return core::Ok();
  log_.Info("MCP session expired, initializing again", {{"name", name_}});
  // On failure generation_ stays as it was, so the next call that finds the session expired tries
  // the handshake again.
  if (auto st = initialize(*session_, ctx, options_); !st) {
    return core::Wrap("the session expired and a new one could not be set up", st.error());
  }
  ++generation_;
  return core::Ok();
}

Client::~Client() { (void)Close(); }

core::Result<CallResult> Client::CallTool(const core::Context& parent, const std::string& name,
                                          const std::string& argsJSON, core::Duration timeout) {
  auto [ctx, cancel] = timeout > core::Duration::zero() ? core::WithTimeout(parent, timeout)
                                                        : core::WithCancel(parent);
  // Empty text means no arguments and becomes {}. Malformed JSON, or valid JSON such as [1], is
  // refused before anything is sent.
  json args = argsJSON.empty() ? json::object() : json::parse(argsJSON, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    cancel();
    return core::Fail("tool call failed: arguments are not a JSON object");
  }
  // The replace handler turns invalid UTF-8 in the arguments into replacement characters; the
  // default one would throw.
  const std::string params =
      json{{"name", name}, {"arguments", args}}.dump(-1, ' ', false, json::error_handler_t::replace);
  uint64_t generation;
  {
    // Read before the request is sent. Read after a failure, it could already be the number of a
    // session another call has just set up, and this call would needlessly replace that one. The
    // lock also holds new calls back while a handshake is running.
    std::lock_guard lock(renewMu_);
    generation = generation_;
  }
  // The server may sample or ask the call's person while the call runs.
  struct InFlight {
    // Closes the entry on every return path. It spans the resend too, so a renewed session does
    // not refill the sampling allowance. The asker is taken from the current thread, so CallTool
    // must run on the thread that holds the AskerScope.
    CallsInFlight& calls;
    uint64_t id;
    ~InFlight() { calls.Close(id); }
  } inFlight{*calls_, calls_->Open(AskerScope::Current(), ctx)};
  auto res = session_->Request(ctx, "tools/call", params);
  if (!res && res.error().Is(core::ErrorKind::NotFound)) {
    // The server forgot our session (404): one new handshake, then the call once more.
    if (auto st = renewSession(ctx, generation); !st) {
      cancel();
      return core::Wrap("tool call failed", st.error());
    }
    // Sent at most once more: a second NotFound is returned as a failed call.
    res = session_->Request(ctx, "tools/call", params);
  }
  cancel();
  if (!res) return core::Wrap("tool call failed", res.error());
  json result = json::parse(*res, nullptr, false);
  if (!result.is_object()) return core::Fail("tool call failed: the result is not an object");
  CallResult out;
  // An isError that is missing or not a boolean leaves the result marked as a success.
  if (result.contains("isError") && result["isError"].is_boolean()) {
    out.IsError = result["isError"].get<bool>();
  }
  if (result.contains("content") && result["content"].is_array()) {
    for (const auto& item : result["content"]) {
      if (!item.is_object()) continue;
      // An item without text, such as an image, is kept with its type and an empty Text.
      out.Content.push_back({text(item, "type"), text(item, "text")});
    }
  }
  return out;
}

core::Status Client::Close() {
  // Makes a second call harmless, which the destructor relies on after an explicit Close.
  if (closed_) return core::Ok();
  closed_ = true;
  log_.Info("closing MCP client", {{"name", name_}, {"transport", transport_}});
  return session_->Close();
}

core::Result<std::shared_ptr<Client>> NewStdioClient(const core::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     core::Logger logger,
                                                     const ClientOptions& options) {
  // The arguments and env values may hold secrets (the configuration file's ${NAME}
  // references are already replaced): only their number and the env names are logged.
  std::vector<std::string> envNames;
  for (const auto& [k, v] : env) envNames.push_back(k);
  logger.Info("creating stdio MCP client",
              {{"name", name}, {"command", command}, {"args_count", args.size()}, {"env", envNames}});
  StdioOptions o;
  o.command = command;
  o.args = args;
  // The transport takes the environment as NAME=value entries.
  for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
  return ClientFactory::connect(ctx, name, NewStdioTransport(std::move(o), logger),
                                "failed to create stdio client", options, logger);
}

core::Result<std::shared_ptr<Client>> NewSSEClient(const core::Context& ctx, const std::string& name,
                                                   const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   core::Logger logger,
                                                   const ClientOptions& options) {
  // A URL can carry credentials, so only its redacted form is logged.
  logger.Info("creating SSE MCP client", {{"name", name}, {"url", core::RedactURL(url)}});
  HTTPOptions o{url, toHeaders(headers)};
  o.auth = options.auth;
  return ClientFactory::connect(ctx, name, NewSSETransport(std::move(o), logger),
                                "failed to create SSE client", options, logger);
}

core::Result<std::shared_ptr<Client>> NewHTTPClient(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    core::Logger logger,
                                                    const ClientOptions& options) {
  logger.Info("creating HTTP MCP client", {{"name", name}, {"url", core::RedactURL(url)}});
  HTTPOptions o{url, toHeaders(headers)};
  // Without options.auth the pointer stays null, and DoAuthorized then sends the configured
  // headers alone.
  o.auth = options.auth;
  return ClientFactory::connect(ctx, name, NewStreamableHTTPTransport(std::move(o), logger),
                                "failed to create HTTP client", options, logger);
}

}  // namespace shell::mcp
