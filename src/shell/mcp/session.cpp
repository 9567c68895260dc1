/*
 * Lets callers block in Request until the matching JSON-RPC response arrives, and serves requests
 * coming from the server. A call files a Pending under its id before sending; onMessage, called by
 * the transport, fills that entry and closes its signal. Server requests run as tasks, and their
 * answers pass through a bounded queue to one sending task. mu_ guards both maps and
 * closedReason_, which keeps its first value and turns new work away. Close shuts these parts down
 * in an order that its waits depend on.
 */
#include "shell/mcp/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/signal.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 is replaced instead of making dump throw, and the indent of -1 keeps the text on
// one line, as the stdio transport's line framing needs.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// result and err are written under mu_ before done is closed. A closed done alone does not mean an
// answer came, since a cancelled context closes it too.
struct Session::Pending {
  core::Signal done;
  std::string result;
  std::optional<core::Error> err;
};

Session::Session(std::unique_ptr<Transport> transport, core::Logger log)
    : transport_(std::move(transport)), log_(std::move(log)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  lifeCtx_ = ctx;
  cancelLife_ = cancel;
}

Session::~Session() { (void)Close(); }

core::Status Session::Start(const core::Context& ctx) {
  try {
    // The sending task starts before the transport, which may deliver a server request, and so
    // cause a reply, as soon as it runs.
    replies_.Go([this] { sendReplies(); });
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("mcp: start the reply task: {}", e.what()));
  }
  return transport_->Start(
      ctx, [this](const std::string& m) { onMessage(m); },
      [this](const core::Error& e) { onClosed(e); });
}

core::Result<std::string> Session::Request(const core::Context& ctx, const std::string& method,
                                           const std::string& params) {
  auto p = std::make_shared<Pending>();
  std::string key;
  json msg = {{"jsonrpc", "2.0"}};
  {
    std::lock_guard lock(mu_);
    if (closedReason_) return core::Fail(*closedReason_);
    const int64_t id = nextID_++;
    // The key is the id as JSON text, the same form onMessage gets by dumping the response's id: 7
    // gives 7 without quotes, so a response carrying the string "7" does not match.
    key = json(id).dump();
    // Filed before Send, because the response may be read before Send returns.
    pending_[key] = p;
    msg["id"] = id;
  }
  msg["method"] = method;
  if (!params.empty()) msg["params"] = json::parse(params, nullptr, false);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  };
  if (auto st = transport_->Send(ctx, dumpJSON(msg)); !st) {
    forget();
    return core::Fail(st.error());
  }
  {
    auto reg = ctx.OnCancel([p] { p->done.Close(); });
    p->done.Wait();
  }
  // Does nothing if the entry was already taken. Since onMessage and onClosed fill a Pending under
  // the same lock that removes it, p cannot change after this.
  forget();
  {
    std::lock_guard lock(mu_);
    // A delivered result is JSON text and so not empty, even for null; empty with no err means
    // nobody answered. An answer that came together with the cancellation still wins.
    if (!p->result.empty() || p->err) {
      if (p->err) return core::Fail(*p->err);
      return p->result;
    }
  }
  // The context ended first: tell the server it may stop working on it.
  core::Error err = ctx.Err().value_or(core::Error("mcp: request abandoned"));
  // ctx may have ended already, so the notice gets a context of its own, and one second bounds the
  // extra wait of the caller.
  auto [nctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(1));
  (void)Notify(nctx, "notifications/cancelled",
               dumpJSON(json{{"requestId", json::parse(key)}, {"reason", err.Message()}}));
  cancel();
  return core::Fail(err);
}

core::Status Session::Notify(const core::Context& ctx, const std::string& method,
                             const std::string& params) {
  {
    std::lock_guard lock(mu_);
    if (closedReason_) return core::Fail(*closedReason_);
  }
  json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.empty()) msg["params"] = json::parse(params, nullptr, false);
  return transport_->Send(ctx, dumpJSON(msg));
}

void Session::onMessage(const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded()) {
    log_.Debug("mcp: ignoring a message that is not JSON", {{"len", text.size()}});
    return;
  }
  if (msg.is_array()) {
    // A batch is handled element by element, in order, as if each had arrived alone.
    for (const auto& m : msg) onMessage(m.dump());
    return;
  }
  if (!msg.is_object()) {
    log_.Debug("mcp: ignoring a message that is not an object", {{"len", text.size()}});
    return;
  }
  const bool hasID = msg.contains("id") && !msg["id"].is_null();
  if (msg.contains("method") && msg["method"].is_string()) {
    const std::string method = msg["method"].get<std::string>();
    if (!hasID) {
      log_.Debug("mcp notification", {{"method", method}});
      if (method == "notifications/cancelled" && msg.contains("params") && msg["params"].is_object() &&
          msg["params"].contains("requestId")) {
        // Dumping the id gives the same text that answerServerRequest used as the key in
        // handling_.
        cancelServerRequest(msg["params"]["requestId"].dump());
      }
      return;
    }
    answerServerRequest(msg["id"].dump(), method, msg.contains("params") ? dumpJSON(msg["params"]) : "");
    return;
  }
  if (!hasID) {
    log_.Debug("mcp: ignoring a message without id or method", {{"len", text.size()}});
    return;
  }
  const std::string key = msg["id"].dump();
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      log_.Debug("mcp: response to an unknown request id", {{"id", key}});
      return;
    }
    // The copy keeps the Pending alive after the erase, until its signal is closed below.
    p = it->second;
    pending_.erase(it);
    if (msg.contains("error")) {
      const json& e = msg["error"];
      int code = 0;
      std::string message;
      if (e.is_object()) {
        // A code that is missing or not an integer stays 0, so an error with only the message
        // "busy" reads "jsonrpc error 0: busy".
        if (e.contains("code") && e["code"].is_number_integer()) code = e["code"].get<int>();
        if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
      }
      p->err = core::Error(fmt::format("jsonrpc error {}: {}", code, message));
    } else if (msg.contains("result")) {
      p->result = dumpJSON(msg["result"]);
    } else {
      p->err = core::Error("mcp: response without result or error");
    }
  }
  p->done.Close();
}

// Runs on the reading thread, which must not wait for the connection: "ping" is answered
// through the reply queue, anything else is handled on a task of its own.
void Session::answerServerRequest(const std::string& id, const std::string& method,
                                  const std::string& params) {
  json reply = {{"jsonrpc", "2.0"}, {"id", json::parse(id, nullptr, false)}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (!handler_) {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  } else {
    // The lock is held from the closedReason_ check until the task has started. Close sets the
    // reason under the same lock, so a task is either refused here or already known to handlers_
    // when Close waits.
    std::lock_guard lock(mu_);
    if (closedReason_) return;
    // A repeated id is refused as well: it would overwrite the cancel function of the request
    // still running under it.
    if (handling_.size() < kMaxHandledRequests && !handling_.contains(id)) {
      // Derived from lifeCtx_, so cancelLife_ in Close ends it as well as a cancellation from the
      // server.
      auto [ctx, cancel] = core::WithCancel(lifeCtx_);
      handling_[id] = cancel;
      try {
        handlers_.Go([this, id, method, params, ctx = ctx] { handleServerRequest(id, method, params, ctx); });
        return;
      } catch (const std::exception& e) {
        handling_.erase(id);
        cancel();
        log_.Warn("mcp: cannot start a task for a server request", {{"method", method}, {"err", e.what()}});
      }
    }
    reply["error"] = {{"code", -32000}, {"message", "Too many pending requests"}};
  }
  queueReply(id, method, dumpJSON(reply));
}

void Session::handleServerRequest(const std::string& id, const std::string& method,
                                  const std::string& params, const core::Context& ctx) {
  json reply = {{"jsonrpc", "2.0"}, {"id", json::parse(id, nullptr, false)}};
  auto res = handler_(ctx, method, params);
  // A request the server cancelled gets no answer.
  const bool cancelled = ctx.IsDone();
  if (res) {
    json result = json::parse(*res, nullptr, false);
    if (result.is_discarded()) {
      reply["error"] = {{"code", -32603}, {"message", "internal error: the answer is not JSON"}};
    } else {
      reply["result"] = std::move(result);
    }
  } else if (res.error().Is(core::ErrorKind::NotFound)) {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  } else {
    const int code = res.error().Is(core::ErrorKind::InvalidArgument) ? -32602 : -32603;
    reply["error"] = {{"code", code}, {"message", res.error().Message()}};
  }
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = handling_.find(id); it != handling_.end()) {
      cancel = it->second;
      handling_.erase(it);
    }
  }
  // Called after mu_ is released, so nothing it sets off runs under the lock, and after cancelled
  // was read, because it ends ctx itself.
  if (cancel) cancel();
  if (cancelled) return;
  queueReply(id, method, dumpJSON(reply));
}

void Session::cancelServerRequest(const std::string& id) {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The entry stays: handleServerRequest removes it when the handler returns, so a cancelled
    // request keeps its place among the 8 until then.
    if (auto it = handling_.find(id); it != handling_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

// When the queue is full the reply is refused at once instead; that refusal is the only
// write made from the calling thread, and it gives up quickly.
void Session::queueReply(const std::string& id, const std::string& method, const std::string& reply) {
  if (replyQueue_.TrySend(reply)) return;
  // A closed queue means the session is ending, so the reply is dropped without a refusal.
  if (replyQueue_.Closed()) return;
  // A flood would flood the log too: the first refusal is a warning, the rest debug lines.
  constexpr char kRefusing[] = "mcp: too many server requests waiting for an answer, refusing";
  // fetch_add returns the value before the addition, so a single caller sees 0 and warns even when
  // several refuse at once.
  if (refused_.fetch_add(1) == 0) {
    log_.Warn(kRefusing, {{"method", method}, {"queued", kMaxQueuedReplies}});
  } else {
    log_.Debug(kRefusing, {{"method", method}, {"queued", kMaxQueuedReplies}});
  }
  json refusal = {{"jsonrpc", "2.0"},
                  {"id", json::parse(id, nullptr, false)},
                  {"error", {{"code", -32000}, {"message", "Too many pending requests"}}}};
  // The caller may be the reading thread, hence the short limit of a quarter second.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(250));
  (void)transport_->Send(ctx, dumpJSON(refusal));
  cancel();
}

void Session::sendReplies() {
  // Recv's context does not end by itself; the loop ends through the queue, which Close closes
  // before waiting for this task.
  while (auto reply = replyQueue_.Recv(core::Context::Background())) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)transport_->Send(ctx, *reply);
    cancel();
  }
}

void Session::onClosed(const core::Error& reason) {
  std::map<std::string, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    if (!closedReason_) closedReason_ = reason;
    // Taking the whole map under the lock means each Pending is failed once, though both the
    // transport and Close call this. Later requests see closedReason_ and are not filed.
    waiting.swap(pending_);
    for (auto& [k, p] : waiting) p->err = *closedReason_;
  }
  for (auto& [k, p] : waiting) p->done.Close();
}

// The reason is set first so that no new work enters. Handler contexts are then cancelled and the
// transport closed, and onClosed wakes requests still waiting. Handlers are awaited before the
// queue closes because they put replies into it, and the sending task goes last, as it ends only
// with the queue.
core::Status Session::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closedReason_) closedReason_ = core::Error("mcp: connection closed", core::ErrorKind::Unavailable);
  }
  cancelLife_();
  auto st = transport_->Close();
  onClosed(core::Error("mcp: connection closed", core::ErrorKind::Unavailable));
  handlers_.Wait();
  replyQueue_.Close();
  replies_.Wait();
  return st;
}

}  // namespace shell::mcp
