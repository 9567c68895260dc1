// Client-server API endpoints of the test homeserver.
#include <charconv>

#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Registers the client-server API: each endpoint gets a handler through AddRoute, along with the
// kind of authentication it needs. A handler checks the shape of the path, query and JSON body,
// calls HomeserverState, and turns the outcome into a Reply. The small helpers above the
// registration function keep this uniform, so an error from the body parser, a member reader or
// the state goes out with its own status and errcode. The handlers keep references into the Impl,
// which must therefore outlive the routes.
constexpr const char* kV3 = "/_matrix/client/v3";

// The path is passed as an argument and not as the format string, so placeholders such as {roomId}
// in it reach the router unchanged.
std::string clientV3(std::string_view rest) { return fmt::format("{}{}", kV3, rest); }

// The default is an explicit empty object, because a default-constructed json would be sent as
// null.
Reply ok(const json& j = json::object()) { return Reply::Json(j); }

// For operations with nothing to report: success becomes an empty JSON object, and a failure keeps
// the status and errcode that the state chose.
Reply clientStatusReply(const ApiStatus& st) {
  if (!st) return Reply::Error(st.error());
  return ok();
}

Reply clientJsonReply(const ApiResult<json>& r) {
  if (!r) return Reply::Error(r.error());
  return Reply::Json(*r);
}

// Reads an optional string member; a member of another type is an M_BAD_JSON error.
ApiResult<std::string> optString(const json& body, const char* key) {
  // Absent, null and "" all come back as an empty string. A caller that must tell "not sent" from
  // "sent empty" has to test for the member first, as the presence handler does with status_msg.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return ApiFail(400, "M_BAD_JSON", fmt::format("{} must be a string", key));
  return it->get<std::string>();
}

// Requires the member to be present and not null, then leaves the type check to optString. For
// user_id, null gives M_MISSING_PARAM and 5 gives M_BAD_JSON, while "" is accepted and passed on.
ApiResult<std::string> reqString(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return ApiFail(400, "M_MISSING_PARAM", fmt::format("Missing {}", key));
  }
  return optString(body, key);
}

// Valid JSON that is an array, string or number is refused here. Handlers rely on that, since
// value() on something that isn't an object throws.
ApiResult<json> clientObjectBody(const Call& c) {
  auto b = c.Body();
  if (!b) return b;
  if (!b->is_object()) return ApiFail(400, "M_BAD_JSON", "Content must be a JSON object");
  return b;
}

Reply forbiddenForOthers(const std::string& what) {
  return Reply::Error(403, "M_FORBIDDEN", fmt::format("Cannot {} for other users", what));
}

// Timeline limit from a sync filter (inline JSON or an uploaded filter's id).
ApiResult<int> timelineLimit(HomeserverState& state, const Session& s, const std::string& filter) {
  if (filter.empty()) return 10;
  json f;
  // The first character decides between the two forms: an opening brace means inline JSON, and
  // anything else is looked up as the id of a filter stored for this user.
  if (filter[0] == '{') {
    // With exceptions switched off, a syntax error yields a discarded value, so the next line can
    // answer it with a 400.
    f = json::parse(filter, nullptr, false);
    if (f.is_discarded() || !f.is_object()) return ApiFail(400, "M_INVALID_PARAM", "Invalid filter");
  } else {
    auto stored = state.GetFilter(s.user_id, filter);
    if (!stored) return 10;  // unknown ids are ignored like an empty filter
    f = *stored;
  }
  // Walks down by pointer without copying, so f must stay alive until the end.
  // {"room":{"timeline":{"limit":5}}} gives 5; if a key is missing on the way, or a level isn't an
  // object, the default of 10 applies.
  const json* cur = &f;
  for (const char* key : {"room", "timeline", "limit"}) {
    if (!cur->is_object()) return 10;
    auto it = cur->find(key);
    if (it == cur->end()) return 10;
    cur = &*it;
  }
  // Only the limit itself is strict: "5" or 5.0 at this place is an error, whereas a malformed
  // outer level falls back to 10 above.
  if (!cur->is_number_integer()) return ApiFail(400, "M_INVALID_PARAM", "Invalid filter limit");
  return cur->get<int>();
}

}  // namespace

void RegisterClientRoutes(Homeserver::Impl& impl) {
  // Handlers that capture these references by reference bind to the members of impl, not to the
  // local names, so they stay valid after this function returns.
  HomeserverState& st = impl.state;
  const std::string& server_name = impl.options.server_name;

  // --- discovery and accounts
  impl.AddRoute("GET", "/_matrix/client/versions", Auth::None, [](Call&) {
    return ok({{"versions", {"r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7",
                             "v1.8", "v1.9", "v1.10", "v1.11"}},
               {"unstable_features", json::object()}});
  });
  impl.AddRoute("GET", "/.well-known/matrix/client", Auth::None, [](Call& c) {
    std::string host = c.req.get_header_value("Host");
    return ok({{"m.homeserver", {{"base_url", fmt::format("http://{}", host)}}}});
  });
  impl.AddRoute("GET", clientV3("/login"), Auth::None, [](Call&) {
    // The innermost braces are a key and its value, the next pair makes the object and the outer
    // pair the array, so flows is a list with one entry.
    return ok({{"flows", {{{"type", "m.login.password"}}}}});
  });
  impl.AddRoute("POST", clientV3("/login"), Auth::None, [&st, &server_name](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto type = reqString(*b, "type");
    if (!type) return Reply::Error(type.error());
    if (*type != "m.login.password") {
      return Reply::Error(400, "M_UNKNOWN", fmt::format("Unknown login type {}", *type));
    }
    std::string user;
    if (auto id = b->find("identifier"); id != b->end() && id->is_object()) {
      user = id->value("user", "");
    }
    // The top-level user counts only when identifier yields no name. With identifier.user "a" and
    // user "b", the login is for "a".
    if (user.empty()) user = b->value("user", "");
    auto password = optString(*b, "password");
    auto device = optString(*b, "device_id");
    auto name = optString(*b, "initial_device_display_name");
    // An absent password, device id or display name isn't an error here; it reaches Login as an
    // empty string. Only a member of the wrong type stops the request.
    if (!password) return Reply::Error(password.error());
    if (!device) return Reply::Error(device.error());
    if (!name) return Reply::Error(name.error());
    auto info = st.Login(user, *password, *device, *name);
    if (!info) return Reply::Error(info.error());
    return ok({{"user_id", info->user_id},
               {"access_token", info->access_token},
               {"device_id", info->device_id},
               {"home_server", server_name}});
  });
  impl.AddRoute("POST", clientV3("/logout"), Auth::User, [&st](Call& c) {
    std::string token = c.req.get_header_value("Authorization");
    // Cuts off the 7 characters of "Bearer ", so "Bearer abc" logs out "abc". With no header, or
    // one too short to hold a token, the token comes from the query string instead.
    token = token.size() > 7 ? token.substr(7) : c.Query("access_token");
    return clientStatusReply(st.Logout(token));
  });
  impl.AddRoute("GET", clientV3("/account/whoami"), Auth::User, [](Call& c) {
    return ok({{"user_id", c.session.user_id},
               {"device_id", c.session.device_id},
               {"is_guest", false}});
  });
  impl.AddRoute("GET", clientV3("/capabilities"), Auth::User, [](Call&) {
    return ok({{"capabilities",
                {{"m.change_password", {{"enabled", false}}},
                 {"m.room_versions",
                  {{"default", "10"}, {"available", {{"9", "stable"}, {"10", "stable"}, {"11", "stable"}}}}},
                 {"m.set_displayname", {{"enabled", true}}},
                 {"m.set_avatar_url", {{"enabled", true}}}}}});
  });
  impl.AddRoute("GET", clientV3("/pushrules"), Auth::User, [](Call&) {
    // Needs json::array(), because empty braces would not produce an empty array. All five rule
    // kinds are listed, each without rules.
    json empty = json::array();
    return ok({{"global",
                {{"override", empty}, {"content", empty}, {"room", empty}, {"sender", empty},
                 {"underride", empty}}}});
  });

  // --- rooms
  impl.AddRoute("POST", clientV3("/createRoom"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto room = st.CreateRoom(c.session, *b);
    if (!room) return Reply::Error(room.error());
    return ok({{"room_id", *room}});
  });
  // Shared by both join routes, so each accepts whatever ResolveRoom does. Resolving comes first
  // because Join and the reply use the room id, even when the client named an alias.
  auto join = [&st](Call& c, const std::string& id_or_alias) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto room = st.ResolveRoom(id_or_alias);
    if (!room) return Reply::Error(room.error());
    auto r = st.Join(*room, c.session.user_id);
    if (!r) return Reply::Error(r.error());
    return ok({{"room_id", *room}});
  };
  impl.AddRoute("POST", clientV3("/rooms/{roomId}/join"), Auth::User,
                [join](Call& c) { return join(c, c.Param("roomId")); });
  impl.AddRoute("POST", clientV3("/join/{roomIdOrAlias}"), Auth::User,
                [join](Call& c) { return join(c, c.Param("roomIdOrAlias")); });
  impl.AddRoute("POST", clientV3("/rooms/{roomId}/invite"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto target = reqString(*b, "user_id");
    auto reason = optString(*b, "reason");
    // Both members are read before either is judged, so a request with a missing user_id and a bad
    // reason reports the missing user_id.
    if (!target) return Reply::Error(target.error());
    if (!reason) return Reply::Error(reason.error());
    return clientStatusReply(st.Invite(c.Param("roomId"), c.session.user_id, *target, *reason));
  });
  impl.AddRoute("POST", clientV3("/rooms/{roomId}/leave"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto reason = optString(*b, "reason");
    if (!reason) return Reply::Error(reason.error());
    return clientStatusReply(st.Leave(c.Param("roomId"), c.session.user_id, *reason));
  });
  // Kick, ban and unban differ only in the membership they write for the target. Kick and unban
  // both write "leave", so the handler also needs the action's name to tell them apart.
  for (auto [action, membership] : {std::pair{"kick", "leave"}, std::pair{"ban", "ban"},
                                    std::pair{"unban", "leave"}}) {
    // Copied into plain strings that the handler can own, since lambdas can't capture structured
    // bindings before C++20.
    std::string m = membership;
    std::string a = action;
    // The doubled braces are fmt escapes: for "kick" the path becomes /rooms/{roomId}/kick, with
    // the placeholder left for the router.
    impl.AddRoute("POST", clientV3(fmt::format("/rooms/{{roomId}}/{}", action)), Auth::User,
                  [&st, m, a](Call& c) {
                    auto b = clientObjectBody(c);
                    if (!b) return Reply::Error(b.error());
                    auto target = reqString(*b, "user_id");
                    auto reason = optString(*b, "reason");
                    if (!target) return Reply::Error(target.error());
                    if (!reason) return Reply::Error(reason.error());
                    // Without this check an unban would act as a kick on a joined user, as both
                    // write "leave". A user with no membership in the room counts as not banned.
                    if (a == "unban" &&
                        st.Membership(c.Param("roomId"), *target).value_or("") != "ban") {
                      return Reply::Error(403, "M_FORBIDDEN", "User is not banned");
                    }
                    return clientStatusReply(st.SetOthersMembership(c.Param("roomId"),
                                                              c.session.user_id, *target, m,
                                                              *reason));
                  });
  }
  impl.AddRoute("GET", clientV3("/joined_rooms"), Auth::User,
                [&st](Call& c) { return clientJsonReply(st.JoinedRooms(c.session.user_id)); });
  impl.AddRoute("GET", clientV3("/rooms/{roomId}/joined_members"), Auth::User, [&st](Call& c) {
    return clientJsonReply(st.JoinedMembers(c.session.user_id, c.Param("roomId")));
  });
  impl.AddRoute("GET", clientV3("/rooms/{roomId}/members"), Auth::User, [&st](Call& c) {
    return clientJsonReply(st.Members(c.session.user_id, c.Param("roomId"), c.Query("membership"),
                                c.Query("not_membership")));
  });
  impl.AddRoute("GET", clientV3("/rooms/{roomId}/state"), Auth::User, [&st](Call& c) {
    return clientJsonReply(st.RoomState(c.session.user_id, c.Param("roomId")));
  });
  impl.AddRoute("GET", clientV3("/rooms/{roomId}/state/{type}/{stateKey*}"), Auth::User,
                [&st](Call& c) {
                  // The last argument is true only for format=event exactly; an absent or
                  // different value gives false.
                  return clientJsonReply(st.StateEvent(c.session.user_id, c.Param("roomId"),
                                                 c.Param("type"), c.Param("stateKey"),
                                                 c.Query("format") == "event"));
                });
  impl.AddRoute("PUT", clientV3("/rooms/{roomId}/state/{type}/{stateKey*}"), Auth::User,
                [&st](Call& c) {
                  auto b = clientObjectBody(c);
                  if (!b) return Reply::Error(b.error());
                  auto id = st.SendState(c.session, c.Param("roomId"), c.Param("type"),
                                         c.Param("stateKey"), *b);
                  if (!id) return Reply::Error(id.error());
                  return ok({{"event_id", *id}});
                });
  impl.AddRoute("PUT", clientV3("/rooms/{roomId}/send/{type}/{txnId}"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto id = st.SendMessage(c.session, c.Param("roomId"), c.Param("type"), *b, c.Param("txnId"));
    if (!id) return Reply::Error(id.error());
    return ok({{"event_id", *id}});
  });
  impl.AddRoute("GET", clientV3("/rooms/{roomId}/event/{eventId}"), Auth::User, [&st](Call& c) {
    return clientJsonReply(st.GetEvent(c.session.user_id, c.Param("roomId"), c.Param("eventId")));
  });
  impl.AddRoute("GET", clientV3("/directory/room/{alias}"), Auth::None, [&st, &server_name](Call& c) {
    const std::string& alias = c.Param("alias");
    // ResolveRoom also takes room ids, as the join route uses it, so without this test a directory
    // lookup of an id would succeed as if it were an alias.
    if (alias.empty() || alias[0] != '#') {
      return Reply::Error(400, "M_INVALID_PARAM", "Room alias must start with #");
    }
    auto room = st.ResolveRoom(alias);
    if (!room) return Reply::Error(room.error());
    return ok({{"room_id", *room}, {"servers", {server_name}}});
  });

  // --- ephemeral
  impl.AddRoute("PUT", clientV3("/rooms/{roomId}/typing/{userId}"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto t = b->find("typing");
    if (t == b->end()) return Reply::Error(400, "M_MISSING_PARAM", "Missing typing");
    if (!t->is_boolean()) return Reply::Error(400, "M_BAD_JSON", "typing must be a boolean");
    // Stays unset when timeout is absent or null, which lets SetTyping tell "no timeout given"
    // from an explicit 0.
    std::optional<int64_t> timeout;
    if (auto to = b->find("timeout"); to != b->end() && !to->is_null()) {
      if (!to->is_number_integer()) return Reply::Error(400, "M_BAD_JSON", "timeout must be an integer");
      timeout = to->get<int64_t>();
    }
    // Unlike the presence and profile handlers, this one doesn't compare the two users itself; it
    // passes both the caller and the user from the path to SetTyping.
    return clientStatusReply(st.SetTyping(c.session.user_id, c.Param("roomId"), c.Param("userId"),
                                    t->get<bool>(), timeout));
  });
  impl.AddRoute("PUT", clientV3("/presence/{userId}/status"), Auth::User, [&st](Call& c) {
    // Compared before the body is read, so a request for another user gets the 403 even if its
    // body is malformed. The path must hold the full user id, as the session does; a bare local
    // part doesn't match.
    if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("set presence");
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto presence = reqString(*b, "presence");
    if (!presence) return Reply::Error(presence.error());
    // Unset means the request had no status_msg, while null or "" arrives as an empty string.
    // optString alone would merge these cases, hence the contains test.
    std::optional<std::string> msg;
    if (b->contains("status_msg")) {
      auto m = optString(*b, "status_msg");
      if (!m) return Reply::Error(m.error());
      msg = *m;
    }
    return clientStatusReply(st.SetPresence(c.session.user_id, *presence, msg));
  });
  impl.AddRoute("GET", clientV3("/presence/{userId}/status"), Auth::User,
                [&st](Call& c) { return clientJsonReply(st.GetPresence(c.Param("userId"))); });

  // --- profile
  impl.AddRoute("GET", clientV3("/profile/{userId}"), Auth::None,
                [&st](Call& c) { return clientJsonReply(st.GetProfile(c.Param("userId"))); });
  // Registers a GET and a PUT for each profile field. The handlers capture field by value because
  // the loop variable is gone by the time they run.
  for (std::string field : {"displayname", "avatar_url"}) {
    impl.AddRoute("GET", clientV3("/profile/{userId}/" + field), Auth::None, [&st, field](Call& c) {
      auto p = st.GetProfile(c.Param("userId"));
      if (!p) return Reply::Error(p.error());
      // This 404 is for a profile that exists but lacks the field; a failed profile lookup has
      // already returned its own error above.
      if (!p->contains(field)) return Reply::Error(404, "M_NOT_FOUND", "Profile field not set");
      return ok({{field, (*p)[field]}});
    });
    impl.AddRoute("PUT", clientV3("/profile/{userId}/" + field), Auth::User, [&st, field](Call& c) {
      if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("change profile");
      auto b = clientObjectBody(c);
      if (!b) return Reply::Error(b.error());
      auto v = optString(*b, field.c_str());
      if (!v) return Reply::Error(v.error());
      // rfind with position 0 tests only for a prefix. An empty value skips the test, so an avatar
      // can be set to the empty string; a missing or null member has the same effect.
      if (field == "avatar_url" && !v->empty() && v->rfind("mxc://", 0) != 0) {
        return Reply::Error(400, "M_INVALID_PARAM", "avatar_url must be an mxc:// URI");
      }
      return clientStatusReply(st.SetProfileField(c.session.user_id, field, *v));
    });
  }

  // --- account data and filters
  auto putAccountData = [&st](Call& c, const std::string& room) {
    if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("add account data");
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    return clientStatusReply(st.SetAccountData(c.session.user_id, room, c.Param("type"), *b));
  };
  auto getAccountData = [&st](Call& c, const std::string& room) {
    if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("get account data");
    return clientJsonReply(st.GetAccountData(c.session.user_id, room, c.Param("type")));
  };
  impl.AddRoute("PUT", clientV3("/user/{userId}/account_data/{type}"), Auth::User,
                [putAccountData](Call& c) { return putAccountData(c, ""); });
  impl.AddRoute("GET", clientV3("/user/{userId}/account_data/{type}"), Auth::User,
                [getAccountData](Call& c) { return getAccountData(c, ""); });
  impl.AddRoute("PUT", clientV3("/user/{userId}/rooms/{roomId}/account_data/{type}"), Auth::User,
                [putAccountData](Call& c) { return putAccountData(c, c.Param("roomId")); });
  impl.AddRoute("GET", clientV3("/user/{userId}/rooms/{roomId}/account_data/{type}"), Auth::User,
                [getAccountData](Call& c) { return getAccountData(c, c.Param("roomId")); });
  impl.AddRoute("POST", clientV3("/user/{userId}/filter"), Auth::User, [&st](Call& c) {
    if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("create filters");
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    // The id is stored under this user, and /sync accepts it as its filter parameter, where
    // timelineLimit looks it up for the same user.
    auto id = st.CreateFilter(c.session.user_id, *b);
    if (!id) return Reply::Error(id.error());
    return ok({{"filter_id", *id}});
  });
  impl.AddRoute("GET", clientV3("/user/{userId}/filter/{filterId}"), Auth::User, [&st](Call& c) {
    if (c.Param("userId") != c.session.user_id) return forbiddenForOthers("read filters");
    return clientJsonReply(st.GetFilter(c.session.user_id, c.Param("filterId")));
  });

  // --- to-device
  impl.AddRoute("PUT", clientV3("/sendToDevice/{type}/{txnId}"), Auth::User, [&st](Call& c) {
    auto b = clientObjectBody(c);
    if (!b) return Reply::Error(b.error());
    auto m = b->find("messages");
    if (m == b->end()) return Reply::Error(400, "M_MISSING_PARAM", "Missing messages");
    // Only the presence of messages is checked here; its value goes to SendToDevice as received.
    return clientStatusReply(st.SendToDevice(c.session, c.Param("type"), c.Param("txnId"), *m));
  });

  // --- sync
  impl.AddRoute("GET", clientV3("/sync"), Auth::User, [&st](Call& c) {
    SyncRequest req;
    req.since = c.Query("since");
    // Without the parameter, req.timeout keeps the default from SyncRequest. A parameter that is
    // present but empty fails to parse and is refused.
    if (c.HasQuery("timeout")) {
      const std::string t = c.Query("timeout");
      int64_t ms = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
      // The whole string must be the number: "30s" stops at the "s" and fails the end test, and a
      // value too large for 64 bits sets ec.
      if (ec != std::errc() || p != t.data() + t.size() || ms < 0) {
        return Reply::Error(400, "M_INVALID_PARAM", "timeout must be a non-negative integer");
      }
      // Caps the wait at ten minutes, so timeout=900000 becomes 600000 ms.
      req.timeout = std::chrono::milliseconds(std::min<int64_t>(ms, 10 * 60 * 1000));
    }
    req.full_state = c.Query("full_state") == "true";
    req.set_presence = c.Query("set_presence");
    // The filter is settled before Sync is called, so a bad one is answered at once and not after
    // a long poll.
    auto limit = timelineLimit(st, c.session, c.Query("filter"));
    if (!limit) return Reply::Error(limit.error());
    req.timeline_limit = *limit;
    return clientJsonReply(st.Sync(c.session, req));
  });
}

}  // namespace testsupport
