// Cross-signing endpoints of the test homeserver: keys/device_signing/upload behind
// user-interactive authentication (m.login.password) and keys/signatures/upload.
#include <fmt/format.h>

#include <random>
#include <set>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Registers two POST routes that hand cross-signing keys and signatures to the server state for
// the logged-in user. A key upload takes two rounds: without auth it gets a 401 carrying a new
// session id, and the client then repeats it with that id and the user's password. Only when both
// hold do the keys reach HomeserverState. The open sessions are shared by the key uploads and have
// a mutex of their own.
std::string trustV3(std::string_view rest) { return fmt::format("/_matrix/client/v3{}", rest); }

// Sessions of user-interactive authentication handed out and not yet completed.
struct UiaSessions {
  std::mutex mu;
  std::set<std::string> open;
  std::mt19937_64 rng{std::random_device{}()};

  std::string Start() {
    // The lock covers the generator too, as each draw changes its state. Ids are padded to 16 hex
    // digits: a draw of 255 gives uia00000000000000ff.
    std::lock_guard lock(mu);
    std::string id = fmt::format("uia{:016x}", rng());
    open.insert(id);
    return id;
  }
  bool Finish(const std::string& id) {
    std::lock_guard lock(mu);
    // erase returns 1 only while the id is open, so of two requests racing with one session just
    // one succeeds.
    return open.erase(id) == 1;
  }
};

// A non-empty session is echoed without a check, so the client can retry under it; an id that is
// not open is turned down later by Finish.
Reply challenge(UiaSessions& sessions, const std::string& session, const std::string& errcode,
                const std::string& error) {
  json body = {{"flows", json::array({{{"stages", json::array({"m.login.password"})}}})},
               {"params", json::object()},
               {"session", session.empty() ? sessions.Start() : session}};
  if (!errcode.empty()) {
    body["errcode"] = errcode;
    body["error"] = error;
  }
  return Reply::Json(body, 401);
}

// The user an m.login.password auth names (identifier form or the older "user" member).
std::string authUser(const json& auth) {
  if (auto id = auth.find("identifier"); id != auth.end() && id->is_object()) {
    if (id->value("type", "") == "m.id.user") return id->value("user", "");
    // No fallback to "user" here: the empty name makes the caller answer M_FORBIDDEN.
    return "";
  }
  return auth.value("user", "");
}

}  // namespace

bool HomeserverState::CheckPassword(const std::string& user_id, const std::string& password) const {
  std::lock_guard lock(mu_);
  const User* u = findUser(user_id);
  return u != nullptr && !u->password.empty() && u->password == password;
}

void RegisterTrustRoutes(Homeserver::Impl& impl) {
  HomeserverState& st = impl.state;
  // The handler's copy of this pointer keeps the sessions alive after the function returns; st is
  // captured by reference and must outlive the route.
  auto sessions = std::make_shared<UiaSessions>();

  impl.AddRoute("POST", trustV3("/keys/device_signing/upload"), Auth::User,
                [&st, sessions](Call& c) {
                  auto b = c.Body();
                  if (!b) return Reply::Error(b.error());
                  if (!b->is_object()) return Reply::Error(400, "M_BAD_JSON", "body must be an object");
                  auto auth = b->find("auth");
                  if (auth == b->end() || !auth->is_object()) return challenge(*sessions, "", "", "");
                  std::string session = auth->value("session", "");
                  if (auth->value("type", "") != "m.login.password") {
                    return challenge(*sessions, session, "M_UNRECOGNIZED", "Unknown auth type");
                  }
                  std::string user = authUser(*auth);
                  std::string password = auth->value("password", "");
                  // The name must resolve to the access token's own user, so bob's correct
                  // password does not pass with alice's token.
                  if (user.empty() || st.UserID(user) != c.session.user_id ||
                      !st.CheckPassword(c.session.user_id, password)) {
                    return challenge(*sessions, session, "M_FORBIDDEN", "Invalid password");
                  }
                  // Comes after the password check, so a wrong password leaves the session open.
                  // Finish uses the session up even if storing the keys then fails, and a repeat
                  // needs a new one.
                  if (session.empty() || !sessions->Finish(session)) {
                    return challenge(*sessions, "", "M_UNKNOWN", "Unknown or used session");
                  }
                  auto part = [&](const char* name) {
                    auto it = b->find(name);
                    return it == b->end() ? json() : *it;
                  };
                  json master = part("master_key");
                  json self_signing = part("self_signing_key");
                  json user_signing = part("user_signing_key");
                  if (auto r = st.SetCrossSigningKeys(c.session.user_id, master, self_signing,
                                                      user_signing);
                      !r) {
                    return Reply::Error(r.error());
                  }
                  return Reply::Json(json::object());
                });

  impl.AddRoute("POST", trustV3("/keys/signatures/upload"), Auth::User, [&st](Call& c) {
    auto b = c.Body();
    if (!b) return Reply::Error(b.error());
    // No password round here: the access token is enough, and the parsed body goes on without a
    // shape check.
    auto r = st.AddSignatures(c.session, *b);
    if (!r) return Reply::Error(r.error());
    return Reply::Json(*r);
  });
}

}  // namespace testsupport
