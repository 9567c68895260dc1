/*
 * Runs an in-process Matrix homeserver for tests over real HTTP on a loopback address. Start hands
 * every connection to Impl::Handle, which applies injected faults, matches the route, checks the
 * token, runs the handler and logs the result. The handlers and the Homeserver control methods
 * work on one HomeserverState, so a test can arrange or inspect from code what a client sees over
 * the wire. Control methods turn the state's HTTP-style errors into core errors through ToError.
 * The fault list, the request log and the run state are shared between threads under Impl::mu,
 * which must not be held while waiting for requests to end.
 */
#include "tests/support/homeserver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"
#include "tests/support/serve.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Long-polls hold their connection's thread, so a fixed pool would let a few waiting
// clients starve the rest: every connection gets a thread of its own instead.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  // A keep-alive connection holds its thread until it closes, not just for one request.
  void enqueue(std::function<void()> fn) override { group_.Go(std::move(fn)); }
  // Blocks until the connection threads have ended, so waiting handlers must be interrupted and
  // idle connections closed for it to return soon. Homeserver::Stop does both.
  void shutdown() override { group_.Wait(); }

 private:
  core::TaskGroup group_;
};

// Record cuts logged bodies to this many bytes (65536), so large requests don't fill the log.
constexpr size_t kRecordedBodyLimit = 64 * 1024;

// Picks the errcode for an injected fault that sets a status but no errcode of its own, so a bare
// 429 still reads as M_LIMIT_EXCEEDED.
std::string defaultErrcode(int status) {
  switch (status) {
    case 400: return "M_BAD_JSON";
    case 401: return "M_UNKNOWN_TOKEN";
    case 403: return "M_FORBIDDEN";
    case 404: return "M_NOT_FOUND";
    case 413: return "M_TOO_LARGE";
    case 429: return "M_LIMIT_EXCEEDED";
    default: return "M_UNKNOWN";
  }
}

// ORs the differences of all byte pairs together, so the loop runs to the end wherever the first
// mismatch sits. Strings of different length return at once.
bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes the token after the scheme, whose case doesn't matter: "bearer abc" gives "abc". A missing
// header, another scheme or "Bearer " with nothing behind it gives "", which Handle treats as no
// token.
std::string bearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && strncasecmp(h.c_str(), "Bearer ", 7) == 0) return h.substr(7);
  return "";
}

// Bridges the state's results to the public API: the value is moved out of the by-value argument,
// and an error keeps its errcode and text in the message while its status picks the kind.
template <class T>
core::Result<T> toResult(ApiResult<T> r) {
  if (r) return std::move(*r);
  return std::unexpected(ToError(r.error().status, r.error().errcode, r.error().error));
}

core::Status toStatus(const ApiStatus& r) {
  if (r) return {};
  return std::unexpected(ToError(r.error().status, r.error().errcode, r.error().error));
}

}  // namespace

// Folds an HTTP status into the coarser core kinds. For example 404 with "M_NOT_FOUND" and "No
// such room" becomes NotFound with the message "M_NOT_FOUND: No such room". Statuses without a
// case, such as 413 or 500, stay Unknown, so callers can tell those apart only by the message.
core::Error ToError(int status, const std::string& errcode, const std::string& message) {
  core::ErrorKind kind = core::ErrorKind::Unknown;
  switch (status) {
    case 400: kind = core::ErrorKind::InvalidArgument; break;
    case 401:
    case 403: kind = core::ErrorKind::PermissionDenied; break;
    case 404: kind = core::ErrorKind::NotFound; break;
    case 409: kind = core::ErrorKind::AlreadyExists; break;
    case 429:
    case 503: kind = core::ErrorKind::Unavailable; break;
    default: break;
  }
  return core::Error(fmt::format("{}: {}", errcode, message), kind);
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// --- Reply / Call ------------------------------------------------------------------------

Reply Reply::Json(const json& j, int status) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

// Repeats retry_after_ms from the body as a Retry-After header. The header counts whole seconds,
// so the value is rounded up and a client never comes back too early: 1500 ms gives 2, 1000 ms
// gives 1.
Reply Reply::Error(const ApiError& e) {
  Reply r = Json(e.Body(), e.status);
  if (e.extra.is_object() && e.extra.contains("retry_after_ms") &&
      e.extra["retry_after_ms"].is_number_integer()) {
    int64_t ms = e.extra["retry_after_ms"].get<int64_t>();
    r.headers.emplace_back("Retry-After", std::to_string((ms + 999) / 1000));
  }
  return r;
}

Reply Reply::Error(int status, const std::string& errcode, const std::string& error) {
  return Error(ApiError{status, errcode, error, {}});
}

// Returns a reference, so a missing name needs a string that outlives the call; the static one
// serves for that. A found value lives only as long as this Call.
const std::string& Call::Param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

// Gives "" both for an absent parameter and for an empty one; use HasQuery where the difference
// matters.
std::string Call::Query(const std::string& name) const { return req.get_param_value(name); }
bool Call::HasQuery(const std::string& name) const { return req.has_param(name); }

// Treats a blank body as an empty object, so endpoints with optional fields accept a request
// without one. Parsing runs with exceptions off and reports bad input as a 400. Valid JSON that
// isn't an object, such as a list, is passed on, so a handler that needs an object must check for
// it.
ApiResult<json> Call::Body() const {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return ApiFail(400, "M_NOT_JSON", "Content not JSON.");
  return j;
}

// --- Impl --------------------------------------------------------------------------------

Homeserver::Impl::Impl(HomeserverOptions opts)
    : options(std::move(opts)), state(options.server_name) {
  // Routes are registered once, here, and live as long as Impl, so they survive a Stop and a new
  // Start. Homeserver sets self only after this constructor returns, so registration itself can't
  // use it.
  RegisterClientRoutes(*this);
  RegisterMediaRoutes(*this);
  RegisterMessagesRoutes(*this);
  RegisterKeysRoutes(*this);
  RegisterTrustRoutes(*this);
  // Without a control token these routes aren't registered at all, so Handle never compares a
  // caller's token with an empty one.
  if (!options.control_token.empty()) RegisterControlRoutes(*this);
}

// Stores the required auth next to the handler; Handle checks it before the handler runs.
void Homeserver::Impl::AddRoute(const std::string& method, std::string_view pattern, Auth auth,
                                std::function<Reply(Call&)> handler) {
  router.Add(method, pattern, Route{auth, std::move(handler)});
}

// Looks for the first fault, in order of injection, whose method and path glob fit. A value means
// "answer with this"; nullopt means the request goes on as usual, either because nothing matched
// or because the fault only adds a delay. An empty method in the fault matches every method.
std::optional<Reply> Homeserver::Impl::ApplyFault(const httplib::Request& req,
                                                  const std::string& path) {
  Fault f;
  {
    // The lock covers only the lookup and the countdown. The fault is copied out, so the delay
    // below doesn't block other requests and the list may change meanwhile.
    std::lock_guard lock(mu);
    auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& x) {
      return (x.method.empty() || x.method == req.method) && GlobMatch(x.path, path);
    });
    if (it == faults.end()) return std::nullopt;
    f = *it;
    // A count of 2 drops to 1 on the first match and is erased on the second. A negative count is
    // never lowered, so that fault stays until ClearFaults.
    if (it->count > 0 && --it->count == 0) faults.erase(it);
  }
  // Stop interrupts this sleep, and the request then ends with a 503 instead of holding up the
  // shutdown.
  if (f.delay.count() > 0 && !state.InterruptibleSleep(f.delay)) {
    return Reply::Error(503, "M_UNKNOWN", "Server is shutting down");
  }
  // Status 0 marks a delay-only fault: after the wait the real handler answers.
  if (f.status == 0) return std::nullopt;
  Reply r;
  r.status = f.status;
  r.content_type = f.content_type;
  if (f.body) {
    r.body = *f.body;
  } else {
    // Without a scripted body the fault gets a standard error body, with defaults for the fields
    // left empty.
    ApiError e{f.status, f.errcode.empty() ? defaultErrcode(f.status) : f.errcode,
               f.error.empty() ? "Injected failure" : f.error, json::object()};
    if (f.retry_after_ms) e.extra["retry_after_ms"] = *f.retry_after_ms;
    r = Reply::Error(e);
  }
  // Reply::Error has already set the header for the generated body, so only a scripted body needs
  // it added here. Doing it for both would send it twice.
  if (f.retry_after_ms && f.body) {
    r.headers.emplace_back("Retry-After", std::to_string((*f.retry_after_ms + 999) / 1000));
  }
  return r;
}

// Adds an answered request to the log and drops the oldest entries beyond request_log_limit. The
// query is kept as sent, without the question mark. The entry is built before the lock is taken,
// so copying a body doesn't hold up other threads.
void Homeserver::Impl::Record(const httplib::Request& req, const std::string& path,
                              const std::string& user, int status) {
  RecordedRequest r;
  r.method = req.method;
  r.path = path;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.user_id = user;
  r.status = status;
  r.accept_encoding = req.get_header_value("Accept-Encoding");
  // Paths under /_matrix/media/ are logged with an empty body, which keeps uploads out of the log.
  if (path.rfind("/_matrix/media/", 0) != 0) r.body = req.body.substr(0, kRecordedBodyLimit);
  std::lock_guard lock(mu);
  requests.push_back(std::move(r));
  while (requests.size() > options.request_log_limit) requests.pop_front();
}

// Serves one request from start to end. It runs on many connection threads at once and takes no
// lock itself; ApplyFault and Record lock mu for their own short steps.
void Homeserver::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  auto segments = SplitPath(req.target.empty() ? req.path : req.target);
  std::string path;
  // Rebuilds the path from its segments, so fault globs and the request log see the same form:
  // "_matrix" and "client" give "/_matrix/client", and no segments give "/".
  for (const auto& s : segments) path += "/" + s;
  if (path.empty()) path = "/";
  // Requests under /_test skip both faults and the log, so a broad glob can't block the test's own
  // control calls and they don't show up among the client's requests.
  bool control = !segments.empty() && segments[0] == "_test";
  std::string user;

  // A lambda lets each check return its own reply while all of them still pass through the sending
  // and recording code below.
  auto route = [&]() -> Reply {
    if (!control) {
      // Faults come before routing and authentication, so they also hit unknown paths and requests
      // without a valid token. Such a request is logged without a user.
      if (auto f = ApplyFault(req, path)) return *f;
    }
    const Route* r = nullptr;
    PathParams params;
    switch (router.Match(req.method, segments, &r, &params)) {
      case Router<Route>::Outcome::NotFound:
        return Reply::Error(404, "M_UNRECOGNIZED", "Unrecognized request");
      case Router<Route>::Outcome::WrongMethod:
        return Reply::Error(405, "M_UNRECOGNIZED", "Unrecognized request");
      case Router<Route>::Outcome::Found: break;
    }
    Call call{req, std::move(params), {}};
    if (r->auth == Auth::User) {
      std::string token = bearerToken(req);
      // The Authorization header wins; the access_token query parameter counts only when the
      // header gives no token.
      if (token.empty()) token = req.get_param_value("access_token");
      if (token.empty()) return Reply::Error(401, "M_MISSING_TOKEN", "Missing access token");
      auto s = state.Authenticate(token);
      if (!s) {
        ApiError e{401, "M_UNKNOWN_TOKEN", "Invalid access token passed.", {{"soft_logout", false}}};
        return Reply::Error(e);
      }
      call.session = *s;
      // Stored outside the lambda so that the log names the user even when the handler then fails.
      user = s->user_id;
    } else if (r->auth == Auth::Control) {
      std::string token = bearerToken(req);
      if (token.empty()) return Reply::Error(401, "M_MISSING_TOKEN", "Missing control token");
      if (!constantTimeEquals(token, options.control_token)) {
        return Reply::Error(401, "M_UNKNOWN_TOKEN", "Invalid control token");
      }
    }
    // Handlers may read JSON fields without checking them first: a missing key or a wrong type
    // throws and becomes a 400. This catch must stay ahead of the general one, since
    // json::exception derives from std::exception.
    try {
      return r->handler(call);
    } catch (const json::exception& e) {
      return Reply::Error(400, "M_BAD_JSON", e.what());
    } catch (const std::exception& e) {
      return Reply::Error(500, "M_UNKNOWN", e.what());
    }
  };

  Reply reply = route();
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
  // Recorded after the handler has finished, so a long poll appears in the log only once it ends.
  // httplib sends the response after Handle returns, so a client that has its answer can already
  // find the request here.
  if (!control) Record(req, path, user, reply.status);
}

// Reads a fault from JSON, where only the path is required: {"path": "/x"} means one 500 answer
// for any method on /x. A missing path or a field of the wrong type throws inside the block and
// comes back as a 400.
ApiResult<Fault> FaultFromJSON(const json& j) {
  if (!j.is_object()) return ApiFail(400, "M_BAD_JSON", "fault must be an object");
  Fault f;
  try {
    f.method = j.value("method", "");
    f.path = j.at("path").get<std::string>();
    f.count = j.value("count", 1);
    f.status = j.value("status", 500);
    f.errcode = j.value("errcode", "");
    f.error = j.value("error", "");
    if (j.contains("retry_after_ms")) f.retry_after_ms = j["retry_after_ms"].get<int64_t>();
    if (j.contains("body")) f.body = j["body"].get<std::string>();
    f.content_type = j.value("content_type", "application/json");
    // The int64_t default also sets the type that is read, so a long delay isn't narrowed to int.
    f.delay = std::chrono::milliseconds(j.value("delay_ms", int64_t{0}));
  } catch (const json::exception& e) {
    return ApiFail(400, "M_BAD_JSON", fmt::format("bad fault: {}", e.what()));
  }
  if (f.path.empty()) return ApiFail(400, "M_BAD_JSON", "fault needs a path");
  return f;
}

// --- Homeserver --------------------------------------------------------------------------

Homeserver::Homeserver(HomeserverOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->self = this;
}

// Server threads and the sweeper use a raw pointer to Impl, so they must end before impl_ is
// destroyed.
Homeserver::~Homeserver() { Stop(); }

// Binds, serves in the background and returns the bound port. mu is held throughout, so two calls
// can't both start a server. Nothing in impl_ changes until the bind has succeeded, so a failed
// call leaves the object stopped and ready for another try.
core::Result<int> Homeserver::Start(int port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return core::Fail("homeserver already running", core::ErrorKind::AlreadyExists);
  const std::string& bind = impl_->options.bind_address;
  if (!IsLoopbackAddress(bind)) {
    return core::Fail(fmt::format("bind address {} is not a loopback address", bind),
                      core::ErrorKind::InvalidArgument);
  }
  if (port < 0 || port > 65535) {
    return core::Fail(fmt::format("invalid port {}", port), core::ErrorKind::InvalidArgument);
  }
  // With port 0 a restart asks for the port of the previous run, so clients that hold the old base
  // URL can reconnect.
  if (port == 0) port = impl_->port;

  auto srv = std::make_unique<httplib::Server>();
  // httplib takes ownership of the queue and deletes it.
  srv->new_task_queue = [] { return new ConnectionTasks(); };
  // Leaves 1 MiB above the upload limit, so a body slightly too large still reaches the handler
  // instead of being cut off by httplib.
  srv->set_payload_max_length(impl_->options.max_upload_bytes + (1u << 20));
  // Clients keep one connection for a whole sync loop, as with a real server.
  srv->set_keep_alive_max_count(1000);
  // Answers go out in two writes (headers, body); without this each one waits for the
  // peer's delayed ACK, adding ~40 ms to every request.
  srv->set_tcp_nodelay(true);
  // Must be attached before the server starts, so that it sees the connections from the first one
  // on.
  auto idle = std::make_unique<IdleConnections>();
  idle->Track(*srv);
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  // Every method goes to Handle with a catch-all pattern; the matching is done by Impl's own
  // router, which can tell a wrong method (405) from an unknown path (404).
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Delete(".*", handler);
  srv->Patch(".*", handler);
  srv->Options(".*", handler);
  // Last resort for what Handle doesn't catch, such as a thrown value not derived from
  // std::exception. A request that ends here isn't logged, because Record was never reached.
  srv->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"errcode":"M_UNKNOWN","error":"Internal server error"})",
                    "application/json");
  });

  int bound = BindServer(*srv, bind, port);
  if (bound <= 0) {
    std::string host = bind == "localhost" ? "127.0.0.1" : bind;
    return core::Fail(fmt::format("listen on {} port {}: address unavailable", host, port),
                      core::ErrorKind::Unavailable);
  }
  // Undoes the interrupt of an earlier Stop. It has to come before serving, or waits in the new
  // run would end at once.
  impl_->state.SetInterrupted(false);
  impl_->server = std::move(srv);
  impl_->idle = std::move(idle);
  impl_->port = bound;
  impl_->running = true;
  ServeInBackground(*impl_->server, impl_->tasks);
  // Each run gets a new Signal, since Stop closes the old one for good. The sweeper holds a copy,
  // and closing the stored one ends its loop.
  core::Signal sweeper_stop;
  impl_->sweeper_stop = sweeper_stop;
  // Expires typing notices every 250 ms, so they run out even when no request arrives.
  impl_->tasks.Go([impl, sweeper_stop] {
    while (!sweeper_stop.WaitFor(std::chrono::milliseconds(250))) impl->state.ExpireTyping();
  });
  return bound;
}

// Ends the run and returns when its threads are done. A call while stopped does nothing. The
// server is moved out under the lock and shut down without it: requests still in progress need mu
// for Record, and waiting for them with the lock held would deadlock.
void Homeserver::Stop() {
  std::unique_ptr<httplib::Server> srv;
  std::unique_ptr<IdleConnections> idle;
  std::optional<core::Signal> sweeper_stop;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    srv = std::move(impl_->server);
    idle = std::move(impl_->idle);
    sweeper_stop = impl_->sweeper_stop;
  }
  // Wakes handlers that wait in the state, such as long polls and delayed faults. It comes first
  // because the connection threads can't finish while they sleep.
  impl_->state.SetInterrupted(true);
  if (sweeper_stop) sweeper_stop->Close();
  srv->stop();
  // Port() locks mu again, which works only because the block above has released it.
  idle->Close(Port());
  // srv and idle are locals, destroyed on return, so the threads that use them must have ended by
  // then.
  impl_->tasks.Wait();
}

bool Homeserver::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

// Keeps the last bound port after Stop, which Start uses to come back on the same one.
int Homeserver::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Homeserver::BaseURL() const {
  std::string host = impl_->options.bind_address;
  if (host == "localhost") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}", host, Port());
}

const std::string& Homeserver::ServerName() const { return impl_->options.server_name; }

std::string Homeserver::UserID(const std::string& localpart_or_id) const {
  return impl_->state.UserID(localpart_or_id);
}

HomeserverState& Homeserver::State() { return impl_->state; }

// --- control operations ------------------------------------------------------------------

core::Result<UserInfo> Homeserver::CreateUser(const std::string& localpart,
                                              const std::string& displayname) {
  CreateUserOptions opts;
  opts.displayname = displayname;
  return CreateUser(localpart, opts);
}

core::Result<UserInfo> Homeserver::CreateUser(const std::string& localpart,
                                              const CreateUserOptions& opts) {
  return toResult(impl_->state.CreateUser(localpart, opts));
}

core::Result<UserInfo> Homeserver::AddDevice(const std::string& user,
                                             const std::string& device_id) {
  return toResult(impl_->state.AddDevice(user, device_id, ""));
}

core::Status Homeserver::RevokeToken(const std::string& access_token) {
  return toStatus(impl_->state.Logout(access_token));
}

std::vector<UserInfo> Homeserver::Users() const { return impl_->state.Users(); }

// Builds the same kind of JSON request a client would send and passes it to the state, then joins
// the users from opts.join.
core::Result<std::string> Homeserver::CreateRoom(const std::string& creator,
                                                 const RoomOptions& opts) {
  json req = {{"preset", opts.is_public ? "public_chat" : "private_chat"},
              {"is_direct", opts.direct}};
  if (!opts.name.empty()) req["name"] = opts.name;
  if (!opts.topic.empty()) req["topic"] = opts.topic;
  if (!opts.alias.empty()) req["room_alias_name"] = opts.alias;
  json invite = json::array();
  std::vector<std::string> joiners;
  for (const auto& u : opts.invite) invite.push_back(UserID(u));
  for (const auto& u : opts.join) {
    joiners.push_back(UserID(u));
    // Users to be joined are invited as well, but not twice: inviting alice and joining alice and
    // bob gives the invites alice and bob.
    if (std::find(invite.begin(), invite.end(), UserID(u)) == invite.end()) {
      invite.push_back(UserID(u));
    }
  }
  req["invite"] = invite;
  if (opts.encrypted) {
    // json::array keeps the outer list an array holding one event; the inner brace pairs become
    // objects.
    req["initial_state"] = json::array(
        {{{"type", "m.room.encryption"},
          {"state_key", ""},
          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
  }
  auto room = toResult(impl_->state.CreateRoom(Session{UserID(creator), ""}, req));
  if (!room) return room;
  for (const auto& u : joiners) {
    if (u == UserID(creator)) continue;
    // A failed join ends the call with its error, while the room and the earlier joins remain.
    if (auto st = toStatus(impl_->state.Join(*room, u, true)); !st) {
      return std::unexpected(st.error());
    }
  }
  return room;
}

core::Status Homeserver::Invite(const std::string& room, const std::string& inviter,
                                const std::string& invitee) {
  auto id = toResult(impl_->state.ResolveRoom(room));
  if (!id) return std::unexpected(id.error());
  return toStatus(impl_->state.Invite(*id, UserID(inviter), UserID(invitee), ""));
}

core::Status Homeserver::Join(const std::string& room, const std::string& user) {
  auto id = toResult(impl_->state.ResolveRoom(room));
  if (!id) return std::unexpected(id.error());
  return toStatus(impl_->state.Join(*id, UserID(user), true));
}

core::Status Homeserver::Leave(const std::string& room, const std::string& user) {
  auto id = toResult(impl_->state.ResolveRoom(room));
  if (!id) return std::unexpected(id.error());
  return toStatus(impl_->state.Leave(*id, UserID(user)));
}

core::Result<std::string> Homeserver::Send(const std::string& room, const std::string& as_user,
                                           const json& content, const std::string& type) {
  auto id = toResult(impl_->state.ResolveRoom(room));
  // The lookup has the same type as the return value, so its error is passed on unchanged.
  if (!id) return id;
  return toResult(impl_->state.SendMessage(Session{UserID(as_user), ""}, *id, type, content, ""));
}

core::Result<std::string> Homeserver::SendText(const std::string& room,
                                               const std::string& as_user,
                                               const std::string& body) {
  return Send(room, as_user, json{{"msgtype", "m.text"}, {"body", body}});
}

core::Result<std::string> Homeserver::SendState(const std::string& room,
                                                const std::string& as_user,
                                                const std::string& type,
                                                const std::string& state_key,
                                                const json& content) {
  auto id = toResult(impl_->state.ResolveRoom(room));
  if (!id) return id;
  return toResult(
      impl_->state.SendState(Session{UserID(as_user), ""}, *id, type, state_key, content));
}

core::Status Homeserver::SetAccountData(const std::string& user, const std::string& type,
                                        const json& content, const std::string& room) {
  // Stays empty when no room is given, and the data is then stored for the user rather than for a
  // room.
  std::string room_id;
  if (!room.empty()) {
    auto id = toResult(impl_->state.ResolveRoom(room));
    if (!id) return std::unexpected(id.error());
    room_id = *id;
  }
  return toStatus(impl_->state.SetAccountData(UserID(user), room_id, type, content));
}

core::Status Homeserver::SendToDevice(const std::string& sender, const std::string& user,
                                      const std::string& device_id, const std::string& type,
                                      const json& content) {
  // Nested as user, then device, then content: {"@bob:test": {"DEV1": {...}}}.
  json messages = {{UserID(user), {{device_id, content}}}};
  return toStatus(impl_->state.SendToDevice(Session{UserID(sender), ""}, type, "", messages));
}

core::Status Homeserver::SetPresence(const std::string& user, const std::string& presence,
                                     const std::string& status_msg) {
  return toStatus(impl_->state.SetPresence(UserID(user), presence, status_msg));
}

// An unknown room gives an empty list, the same as a room without events.
std::vector<Event> Homeserver::Timeline(const std::string& room) const {
  auto id = impl_->state.ResolveRoom(room);
  if (!id) return {};
  auto t = impl_->state.Timeline(*id);
  return t ? std::move(*t) : std::vector<Event>{};
}

// An unknown room returns nullopt at once, without waiting for the timeout, so the room must exist
// before the call.
std::optional<Event> Homeserver::WaitForEvent(const std::string& room,
                                              const std::function<bool(const Event&)>& pred,
                                              std::chrono::milliseconds timeout,
                                              const std::string& after_event_id) const {
  auto id = impl_->state.ResolveRoom(room);
  if (!id) return std::nullopt;
  return impl_->state.WaitForEvent(*id, pred, timeout, after_event_id);
}

std::optional<std::string> Homeserver::Membership(const std::string& room,
                                                  const std::string& user) const {
  auto id = impl_->state.ResolveRoom(room);
  if (!id) return std::nullopt;
  return impl_->state.Membership(*id, UserID(user));
}

std::vector<std::string> Homeserver::JoinedMembers(const std::string& room) const {
  std::vector<std::string> out;
  auto id = impl_->state.ResolveRoom(room);
  if (!id) return out;
  auto t = impl_->state.Timeline(*id);
  if (!t) return out;
  // Replay the member events: the last one per user decides.
  std::map<std::string, std::string> members;
  // Only state events count; a member event without a state key names no user to file it under. If
  // alice and bob join and bob then leaves, alice alone remains.
  for (const auto& e : *t) {
    if (e.type == "m.room.member" && e.state_key) {
      members[*e.state_key] = e.content.value("membership", "");
    }
  }
  // The map is sorted by user ID, so the result is too, whatever the order of joining.
  for (const auto& [user, m] : members) {
    if (m == "join") out.push_back(user);
  }
  return out;
}

std::optional<PresenceInfo> Homeserver::Presence(const std::string& user) const {
  return impl_->state.Presence(UserID(user));
}

std::vector<std::string> Homeserver::Typing(const std::string& room) const {
  auto id = impl_->state.ResolveRoom(room);
  return id ? impl_->state.TypingUsers(*id) : std::vector<std::string>{};
}

std::vector<TypingNotice> Homeserver::TypingLog(const std::string& room) const {
  auto id = impl_->state.ResolveRoom(room);
  return id ? impl_->state.TypingLog(*id) : std::vector<TypingNotice>{};
}

std::vector<MediaInfo> Homeserver::Media() const { return impl_->state.AllMedia(); }

std::optional<MediaInfo> Homeserver::MediaByURI(const std::string& mxc_uri) const {
  constexpr std::string_view kScheme = "mxc://";
  if (mxc_uri.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string rest = mxc_uri.substr(kScheme.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return impl_->state.GetMedia(rest.substr(0, slash), rest.substr(slash + 1));
}

std::optional<Profile> Homeserver::ProfileOf(const std::string& user) const {
  return impl_->state.ProfileOf(UserID(user));
}

void Homeserver::InjectFault(Fault fault) {
  // ApplyFault counts down only positive values, so a stored 0 would never run out.
  if (fault.count == 0) return;  // zero requests to fail
  std::lock_guard lock(impl_->mu);
  // Faults queue up: a second one for the same path takes effect once the first is used up, which
  // lets a test script a series of failures.
  impl_->faults.push_back(std::move(fault));
}

// A request that has already picked its fault works on a copy and still finishes with it.
void Homeserver::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Counts entries, not failures still to come: one fault with a count of 3 is 1 until its third
// match removes it.
size_t Homeserver::FaultsLeft() const {
  std::lock_guard lock(impl_->mu);
  return impl_->faults.size();
}

// Returns copies, oldest first, so the result stays valid while the server goes on logging. An
// empty glob selects all entries still held.
std::vector<RecordedRequest> Homeserver::Requests(const std::string& path_glob) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (path_glob.empty() || GlobMatch(path_glob, r.path)) out.push_back(r);
  }
  return out;
}

void Homeserver::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace testsupport
