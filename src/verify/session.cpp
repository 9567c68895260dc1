/*
 * Carries the program's requests to the homeserver and keeps the access token they use. Call is
 * the base: it adds the token, sends the JSON and returns the answer whatever its status. Api
 * wraps Call for callers that want non-2xx answers as errors. Login or UseToken must succeed
 * before UserID is meaningful, and Logout ends only a login made here.
 */
#include "verify/session.h"

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/redact.h"
#include "shell/matrix/api_error.h"

namespace verify {

using json = nlohmann::json;

Session::Session(std::string homeserver) : homeserver_(std::move(homeserver)) {
  while (!homeserver_.empty() && homeserver_.back() == '/') homeserver_.pop_back();
}

Session::~Session() = default;

// An HTTP error status is not a failure here. The Result fails only when the request itself fails
// or a 2xx answer is no JSON object.
core::Result<Answer> Session::Call(const core::Context& ctx, const std::string& method,
                                   const std::string& path, const json* body) {
  core::HttpRequest req;
  req.method = method;
  req.url = homeserver_ + path;
  // Before login the token is empty and no header is sent.
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  req.timeout = std::chrono::seconds(30);
  auto resp = http_.Do(ctx, req);
  // The query is cut from the path in the error text; without a '?' find gives npos and the whole
  // path stays.
  if (!resp) return core::Wrap(fmt::format("{} {}", method, path.substr(0, path.find('?'))), resp.error());
  Answer a;
  a.status = resp->status;
  auto parsed = core::ReadJSON(resp->body);
  a.body = parsed ? std::move(*parsed) : json();
  // Callers use value() on the body, which throws on anything but an object, so a non-JSON error
  // page becomes {}.
  if (!a.body.is_object()) {
    if (a.status >= 200 && a.status < 300) {
      return core::Fail(fmt::format("{} {}: response is not a JSON object", method, path));
    }
    a.body = json::object();
  }
  // The original text is kept for error messages, and only on failures, so successful bodies stay
  // as the server sent them.
  if (a.status < 200 || a.status > 299) a.body["_raw"] = resp->body;
  return a;
}

// The returned function holds a pointer to this session, so it must not outlive it. It reads the
// token at each call, not when it is made.
shell::crypto::JsonCall Session::Api() {
  return [this](const core::Context& ctx, const std::string& method, const std::string& path,
                const json* body) -> core::Result<json> {
    auto a = Call(ctx, method, path, body);
    if (!a) return core::Fail(a.error());
    if (a->status < 200 || a->status > 299) {
      return core::Fail(shell::matrix::StatusError(method, path.substr(0, path.find('?')),
                                                   a->status, a->body.value("_raw", ""), token_));
    }
    return a->body;
  };
}

core::Status Session::Login(const core::Context& ctx, const std::string& user,
                            const std::string& password) {
  json body = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", user}}},
               {"password", password},
               {"initial_device_display_name", "verify"}};
  auto a = Call(ctx, "POST", "/_matrix/client/v3/login", &body);
  if (!a) return core::Wrap("login", a.error());
  if (a->status != 200) {
    // A homeserver may repeat what it was sent in its error text: never the password.
    return core::Wrap("login", shell::matrix::StatusError(
                                   "POST", "/_matrix/client/v3/login", a->status,
                                   core::RedactSecret(a->body.value("_raw", ""), password)));
  }
  token_ = a->body.value("access_token", "");
  userId_ = a->body.value("user_id", "");
  deviceId_ = a->body.value("device_id", "");
  // Missing fields were read as "", so this one check covers them.
  if (token_.empty() || userId_.empty()) return core::Fail("login: the answer holds no access token");
  // Marks the token as created here. UseToken leaves the flag false, so Logout does not revoke a
  // token the user supplied.
  loggedIn_ = true;
  return core::Ok();
}

core::Status Session::UseToken(const core::Context& ctx, const std::string& token) {
  // Set before whoami, because Call takes the token from this field.
  token_ = token;
  auto who = Api()(ctx, "GET", "/_matrix/client/v3/account/whoami", nullptr);
  if (!who) return core::Wrap("whoami", who.error());
  userId_ = who->value("user_id", "");
  deviceId_ = who->value("device_id", "");
  if (userId_.empty()) return core::Fail("whoami: the answer names no user");
  return core::Ok();
}

core::Status Session::Logout(const core::Context& ctx) {
  if (!loggedIn_) return core::Ok();
  // Cleared before the request, so a second Logout does nothing even if this one fails. The token
  // is cleared after it, since the request needs it.
  loggedIn_ = false;
  json empty = json::object();
  auto r = Api()(ctx, "POST", "/_matrix/client/v3/logout", &empty);
  token_.clear();
  if (!r) return core::Wrap("logout", r.error());
  return core::Ok();
}

}  // namespace verify
