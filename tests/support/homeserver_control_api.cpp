// The HTTP form of the test homeserver's control API, under /_test/, for end-to-end tests
// and scripts that drive the standalone program. Every route needs the control token.
#include <charconv>

#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Serves the control API over HTTP: handlers translate path, query and JSON body into calls that
// mostly go to the Homeserver object, and write the results back as JSON. The add wrapper in
// RegisterControlRoutes gives every route the /_test prefix, control authentication and a parsed
// object body. Failures arrive in two forms. An API error is sent directly, while a core::Error
// passes through errorReply, which undoes the "errcode: message" form: "M_NOT_FOUND: No room" of
// kind NotFound becomes a 404 with errcode M_NOT_FOUND and the text "No room".
Reply errorReply(const core::Error& e) {
  // Stays 500 for every kind that the switch doesn't name.
  int status = 500;
  switch (e.Kind()) {
    case core::ErrorKind::NotFound: status = 404; break;
    case core::ErrorKind::PermissionDenied: status = 403; break;
    case core::ErrorKind::InvalidArgument: status = 400; break;
    case core::ErrorKind::AlreadyExists: status = 409; break;
    default: break;
  }
  const std::string& msg = e.Message();
  auto colon = msg.find(": ");
  // Both tests are needed. A message such as "bind: in use" has the separator but no errcode, so
  // it is sent whole under M_UNKNOWN.
  if (msg.rfind("M_", 0) == 0 && colon != std::string::npos) {
    return Reply::Error(status, msg.substr(0, colon), msg.substr(colon + 2));
  }
  return Reply::Error(status, "M_UNKNOWN", msg);
}

Reply controlStatusReply(const core::Status& st) {
  if (!st) return errorReply(st.error());
  return Reply::Json(json::object());
}

// The access token is included, so a script can go on to call the client API as this user.
json userJSON(const UserInfo& u) {
  return {{"user_id", u.user_id}, {"access_token", u.access_token}, {"device_id", u.device_id}};
}

// A missing key or a value that isn't an array gives an empty list, but an element that isn't a
// string makes get throw.
std::vector<std::string> stringList(const json& b, const char* key) {
  std::vector<std::string> out;
  if (auto it = b.find(key); it != b.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(v.get<std::string>());
  }
  return out;
}

// GET and DELETE routes pass through here as well, so they depend on Body() giving an object for a
// request without content.
ApiResult<json> controlObjectBody(const Call& c) {
  auto b = c.Body();
  if (!b) return b;
  if (!b->is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  return b;
}

// Lenient, unlike the timeout of /sync: from_chars leaves out untouched on failure, so "abc" or an
// overflowing number gives dflt, while "12x" gives 12.
int64_t queryInt(const Call& c, const std::string& name, int64_t dflt) {
  std::string v = c.Query(name);
  int64_t out = dflt;
  if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

}  // namespace

void RegisterControlRoutes(Homeserver::Impl& impl) {
  // Handlers copy this pointer, not the local reference, and use it on every request, so the Impl
  // must outlive its routes.
  Homeserver::Impl* in = &impl;
  // Wraps a handler so that it runs only with a valid object body. The body is a local of the
  // wrapper, so a handler must not keep a reference to it after returning.
  auto add = [in](const std::string& method, const std::string& path,
                  std::function<Reply(Call&, const json&)> fn) {
    in->AddRoute(method, "/_test" + path, Auth::Control, [fn](Call& c) {
      auto b = controlObjectBody(c);
      if (!b) return Reply::Error(b.error());
      return fn(c, *b);
    });
  };

  add("GET", "/users", [in](Call&, const json&) {
    json list = json::array();
    for (const auto& u : in->self->Users()) list.push_back(userJSON(u));
    return Reply::Json({{"users", list}});
  });
  add("POST", "/users", [in](Call&, const json& b) {
    CreateUserOptions o;
    o.displayname = b.value("displayname", "");
    o.avatar_url = b.value("avatar_url", "");
    o.access_token = b.value("access_token", "");
    o.device_id = b.value("device_id", "");
    o.password = b.value("password", "");
    // Across these handlers, at() marks required members and value() optional ones. A missing
    // required member throws json::out_of_range out of the handler, before the Homeserver call is
    // made.
    auto u = in->self->CreateUser(b.at("localpart").get<std::string>(), o);
    if (!u) return errorReply(u.error());
    return Reply::Json(userJSON(*u));
  });
  add("POST", "/users/{userId}/devices", [in](Call& c, const json& b) {
    auto u = in->self->AddDevice(c.Param("userId"), b.value("device_id", ""));
    if (!u) return errorReply(u.error());
    return Reply::Json(userJSON(*u));
  });
  add("POST", "/revoke", [in](Call&, const json& b) {
    return controlStatusReply(in->self->RevokeToken(b.at("access_token").get<std::string>()));
  });

  add("POST", "/rooms", [in](Call&, const json& b) {
    RoomOptions o;
    o.name = b.value("name", "");
    o.topic = b.value("topic", "");
    o.alias = b.value("alias", "");
    o.invite = stringList(b, "invite");
    o.join = stringList(b, "join");
    o.direct = b.value("direct", false);
    o.is_public = b.value("public", false);
    o.encrypted = b.value("encrypted", false);
    auto room = in->self->CreateRoom(b.at("creator").get<std::string>(), o);
    if (!room) return errorReply(room.error());
    return Reply::Json({{"room_id", *room}});
  });
  add("POST", "/rooms/{room}/invite", [in](Call& c, const json& b) {
    return controlStatusReply(in->self->Invite(c.Param("room"), b.at("inviter").get<std::string>(),
                                        b.at("user_id").get<std::string>()));
  });
  add("POST", "/rooms/{room}/join", [in](Call& c, const json& b) {
    return controlStatusReply(in->self->Join(c.Param("room"), b.at("user_id").get<std::string>()));
  });
  add("POST", "/rooms/{room}/leave", [in](Call& c, const json& b) {
    return controlStatusReply(in->self->Leave(c.Param("room"), b.at("user_id").get<std::string>()));
  });
  add("POST", "/rooms/{room}/send", [in](Call& c, const json& b) {
    auto id = in->self->Send(c.Param("room"), b.at("sender").get<std::string>(),
                             b.at("content"), b.value("type", "m.room.message"));
    if (!id) return errorReply(id.error());
    return Reply::Json({{"event_id", *id}});
  });
  add("POST", "/rooms/{room}/state", [in](Call& c, const json& b) {
    // An absent state_key means the empty key, while sender, type and content are required.
    auto id = in->self->SendState(c.Param("room"), b.at("sender").get<std::string>(),
                                  b.at("type").get<std::string>(), b.value("state_key", ""),
                                  b.at("content"));
    if (!id) return errorReply(id.error());
    return Reply::Json({{"event_id", *id}});
  });
  add("GET", "/rooms/{room}/timeline", [in](Call& c, const json&) {
    // Resolved first because Timeline returns an empty list for an unknown room, which would look
    // like a room without events.
    auto room = in->ResolveRoom(c.Param("room"));
    if (!room) return Reply::Error(room.error());
    std::string after = c.Query("after");
    bool emit = after.empty();
    json events = json::array();
    for (const auto& e : in->self->Timeline(*room)) {
      // The push comes before the comparison, so the event named by after is itself left out. With
      // e1, e2, e3 and after=e2, only e3 is returned; an id that isn't in the room gives an empty
      // list.
      if (emit) events.push_back(e.ToJSON());
      if (e.event_id == after) emit = true;
    }
    return Reply::Json({{"events", events}});
  });
  add("GET", "/rooms/{room}/wait", [in](Call& c, const json&) {
    auto room = in->ResolveRoom(c.Param("room"));
    if (!room) return Reply::Error(room.error());
    // Events carry full user ids, so the name is resolved before it is compared. An absent
    // parameter stays empty, which the predicate treats as no filter.
    std::string sender = c.HasQuery("sender") ? in->Resolve(c.Query("sender")) : "";
    std::string not_sender = c.HasQuery("not_sender") ? in->Resolve(c.Query("not_sender")) : "";
    std::string type = c.Query("type");
    std::string contains = c.Query("contains");
    auto timeout = std::chrono::milliseconds(queryInt(c, "timeout_ms", 10000));
    // Calls the state directly because the public WaitForEvent has no stop_on_interrupt argument.
    // The predicate runs under the server's lock, so it may read the event and the locals captured
    // here but must not call back into the server.
    auto e = in->state.WaitForEvent(
        *room,
        [&](const Event& e) {
          // All given filters must hold, and an empty one passes. contains is a case-sensitive
          // substring test on the body, so "hi" also matches "this".
          return (sender.empty() || e.sender == sender) &&
                 (not_sender.empty() || e.sender != not_sender) &&
                 (type.empty() || e.type == type) &&
                 (contains.empty() || e.Body().find(contains) != std::string::npos);
        },
        timeout, c.Query("after"), /*stop_on_interrupt=*/true);
    if (!e) return Reply::Error(408, "M_UNKNOWN", "No matching event arrived in time");
    return Reply::Json({{"event", e->ToJSON()}});
  });
  add("GET", "/rooms/{room}/members", [in](Call& c, const json&) {
    auto room = in->ResolveRoom(c.Param("room"));
    if (!room) return Reply::Error(room.error());
    json members = json::object();
    // Replays the timeline in order, so the last membership event of each user wins: a join
    // followed by a leave gives "leave". Users who left or were banned stay in the result.
    for (const auto& e : in->self->Timeline(*room)) {
      if (e.type == "m.room.member" && e.state_key) {
        members[*e.state_key] = e.content.value("membership", "");
      }
    }
    return Reply::Json({{"members", members}});
  });
  add("GET", "/rooms/{room}/typing", [in](Call& c, const json&) {
    json log = json::array();
    for (const auto& t : in->self->TypingLog(c.Param("room"))) {
      json n = {{"user_id", t.user_id}, {"typing", t.typing}};
      // The member appears only if the typing request carried a timeout, so a test can tell an
      // omitted one from 0.
      if (t.timeout_ms) n["timeout"] = *t.timeout_ms;
      log.push_back(n);
    }
    // user_ids holds those typing now, log every request so far. They come from separate calls, so
    // a change in between can show in one and not the other.
    return Reply::Json({{"user_ids", in->self->Typing(c.Param("room"))}, {"log", log}});
  });

  add("PUT", "/presence/{userId}", [in](Call& c, const json& b) {
    // An absent status_msg is passed as an empty string here, whereas the client endpoint keeps
    // the two cases apart.
    return controlStatusReply(in->self->SetPresence(c.Param("userId"), b.at("presence").get<std::string>(),
                                             b.value("status_msg", "")));
  });
  add("GET", "/presence/{userId}", [in](Call& c, const json&) {
    auto p = in->self->Presence(c.Param("userId"));
    if (!p) return Reply::Error(404, "M_NOT_FOUND", "No presence set");
    return Reply::Json({{"presence", p->presence},
                        {"status_msg", p->status_msg},
                        {"last_active_ts", p->last_active_ts}});
  });
  add("GET", "/profile/{userId}", [in](Call& c, const json&) {
    auto p = in->self->ProfileOf(c.Param("userId"));
    if (!p) return Reply::Error(404, "M_NOT_FOUND", "Unknown user");
    return Reply::Json({{"displayname", p->displayname}, {"avatar_url", p->avatar_url}});
  });
  add("GET", "/media", [in](Call&, const json&) {
    json list = json::array();
    for (const auto& m : in->self->Media()) {
      list.push_back({{"content_uri", m.content_uri},
                      {"content_type", m.content_type},
                      {"filename", m.filename},
                      {"uploader", m.uploader},
                      {"size", m.data.size()}});
    }
    return Reply::Json({{"media", list}});
  });
  add("POST", "/to_device", [in](Call&, const json& b) {
    return controlStatusReply(in->self->SendToDevice(
        b.at("sender").get<std::string>(), b.at("user_id").get<std::string>(),
        b.at("device_id").get<std::string>(), b.at("type").get<std::string>(), b.at("content")));
  });
  add("PUT", "/account_data", [in](Call&, const json& b) {
    return controlStatusReply(in->self->SetAccountData(b.at("user_id").get<std::string>(),
                                                b.at("type").get<std::string>(), b.at("content"),
                                                b.value("room_id", "")));
  });

  add("POST", "/faults", [in](Call&, const json& b) {
    auto f = FaultFromJSON(b);
    // FaultFromJSON fails with an API error, which already carries status and errcode, so it needs
    // no errorReply. Nothing is injected in that case.
    if (!f) return Reply::Error(f.error());
    in->self->InjectFault(std::move(*f));
    return Reply::Json(json::object());
  });
  add("DELETE", "/faults", [in](Call&, const json&) {
    in->self->ClearFaults();
    return Reply::Json(json::object());
  });
  add("GET", "/requests", [in](Call& c, const json&) {
    json list = json::array();
    // The path parameter is a glob over request paths, and the result keeps the log's order,
    // oldest first.
    for (const auto& r : in->self->Requests(c.Query("path"))) {
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"user_id", r.user_id},
                      {"status", r.status},
                      {"body", r.body}});
    }
    return Reply::Json({{"requests", list}});
  });
  add("DELETE", "/requests", [in](Call&, const json&) {
    in->self->ClearRequests();
    return Reply::Json(json::object());
  });
}

}  // namespace testsupport
