#include "shell/mcp/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/signal.h"

namespace shell::mcp {

namespace {

using json = nlohmann::json;

std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

struct Session::Pending {
  core::Signal done;
  std::string result;
  std::optional<core::Error> err;
};

Session::Session(std::unique_ptr<Transport> transport, core::Logger log)
    : transport_(std::move(transport)), log_(std::move(log)) {}

Session::~Session() { (void)Close(); }

core::Status Session::Start(const core::Context& ctx) {
  try {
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
    key = json(id).dump();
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
  forget();
  {
    std::lock_guard lock(mu_);
    if (!p->result.empty() || p->err) {
      if (p->err) return core::Fail(*p->err);
      return p->result;
    }
  }
  // The context ended first: tell the server it may stop working on it.
  core::Error err = ctx.Err().value_or(core::Error("mcp: request abandoned"));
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
      return;
    }
    answerServerRequest(msg["id"].dump(), method);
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
    p = it->second;
    pending_.erase(it);
    if (msg.contains("error")) {
      const json& e = msg["error"];
      int code = 0;
      std::string message;
      if (e.is_object()) {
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

// Runs on the reading thread, which must not wait for the connection: the answer is queued
// for the reply task. When the queue is full the request is refused at once instead; that
// refusal is the only write made from here, and it gives up quickly.
void Session::answerServerRequest(const std::string& id, const std::string& method) {
  json reply = {{"jsonrpc", "2.0"}, {"id", json::parse(id, nullptr, false)}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  if (replyQueue_.TrySend(dumpJSON(reply))) return;
  if (replyQueue_.Closed()) return;
  // A flood would flood the log too: the first refusal is a warning, the rest debug lines.
  constexpr char kRefusing[] = "mcp: too many server requests waiting for an answer, refusing";
  if (refused_.fetch_add(1) == 0) {
    log_.Warn(kRefusing, {{"method", method}, {"queued", kMaxQueuedReplies}});
  } else {
    log_.Debug(kRefusing, {{"method", method}, {"queued", kMaxQueuedReplies}});
  }
  json refusal = {{"jsonrpc", "2.0"},
                  {"id", json::parse(id, nullptr, false)},
                  {"error", {{"code", -32000}, {"message", "Too many pending requests"}}}};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(250));
  (void)transport_->Send(ctx, dumpJSON(refusal));
  cancel();
}

void Session::sendReplies() {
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
    waiting.swap(pending_);
    for (auto& [k, p] : waiting) p->err = *closedReason_;
  }
  for (auto& [k, p] : waiting) p->done.Close();
}

core::Status Session::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closedReason_) closedReason_ = core::Error("mcp: connection closed", core::ErrorKind::Unavailable);
  }
  auto st = transport_->Close();
  onClosed(core::Error("mcp: connection closed", core::ErrorKind::Unavailable));
  replyQueue_.Close();
  replies_.Wait();
  return st;
}

}  // namespace shell::mcp
