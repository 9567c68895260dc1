// Key endpoints of the test homeserver: keys/upload, keys/query, keys/claim, keys/changes.
#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Prefixes a path with the client v3 root, so "/keys/upload" becomes
// "/_matrix/client/v3/keys/upload".
std::string keysV3(std::string_view rest) { return fmt::format("/_matrix/client/v3{}", rest); }

// The handlers return the state's result through here: a failed result becomes an error reply with
// the same ApiError, a good one is sent as its JSON.
Reply answer(const ApiResult<json>& r) {
  if (!r) return Reply::Error(r.error());
  return Reply::Json(*r);
}

}  // namespace

// The handlers capture st by reference, so impl.state has to outlive the routes added here.
void RegisterKeysRoutes(Homeserver::Impl& impl) {
  HomeserverState& st = impl.state;
  impl.AddRoute("POST", keysV3("/keys/upload"), Auth::User, [&st](Call& c) {
    // A body that can't be used is answered with its own error at once, so the state is not
    // touched.
    auto b = c.Body();
    if (!b) return Reply::Error(b.error());
    return answer(st.UploadKeys(c.session, *b));
  });
  impl.AddRoute("POST", keysV3("/keys/query"), Auth::User, [&st](Call& c) {
    auto b = c.Body();
    if (!b) return Reply::Error(b.error());
    return answer(st.QueryKeys(c.session, *b));
  });
  impl.AddRoute("POST", keysV3("/keys/claim"), Auth::User, [&st](Call& c) {
    auto b = c.Body();
    if (!b) return Reply::Error(b.error());
    return answer(st.ClaimKeys(c.session, *b));
  });
  // A GET carries its range in the query, so no body is read; from and to go on to KeyChanges as
  // they came.
  impl.AddRoute("GET", keysV3("/keys/changes"), Auth::User, [&st](Call& c) {
    return answer(st.KeyChanges(c.session, c.Query("from"), c.Query("to")));
  });
  // No server-side key backup here: clients treat 404 as "none configured".
  impl.AddRoute("GET", keysV3("/room_keys/version"), Auth::User, [](Call&) {
    return Reply::Error(404, "M_NOT_FOUND", "No current backup version");
  });
}

}  // namespace testsupport
