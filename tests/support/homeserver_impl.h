// Internals shared by the test homeserver's HTTP files (not for tests to include).
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/signal.h"
#include "core/task_group.h"
#include "tests/support/homeserver.h"
#include "tests/support/homeserver_router.h"
#include "tests/support/homeserver_state.h"
#include "tests/support/serve.h"

namespace testsupport {

// One answer: JSON by default, raw bytes for media and injected faults.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply Json(const nlohmann::json& j, int status = 200);
  static Reply Error(const ApiError& e);
  static Reply Error(int status, const std::string& errcode, const std::string& error);
};

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  PathParams params;
  Session session;  // set on authenticated routes

  const std::string& Param(const std::string& name) const;
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  // The JSON body; an empty body reads as {} (join, leave, ... take optional bodies).
  ApiResult<nlohmann::json> Body() const;
};

enum class Auth { None, User, Control };

struct Route {
  Auth auth = Auth::User;
  std::function<Reply(Call&)> handler;
};

struct Homeserver::Impl {
  explicit Impl(HomeserverOptions opts);

  void AddRoute(const std::string& method, std::string_view pattern, Auth auth,
                std::function<Reply(Call&)> handler);
  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Reply> ApplyFault(const httplib::Request& req, const std::string& path);
  void Record(const httplib::Request& req, const std::string& path, const std::string& user,
              int status);
  std::string Resolve(const std::string& user) const { return state.UserID(user); }
  ApiResult<std::string> ResolveRoom(const std::string& room) const {
    return state.ResolveRoom(room);
  }

  Homeserver* self = nullptr;  // the owner, for control routes that reuse its operations
  const HomeserverOptions options;
  HomeserverState state;
  Router<Route> router;

  std::mutex mu;  // guards the listener fields, faults and the request log
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<IdleConnections> idle;  // the server's connections that wait between requests
  int port = 0;
  bool running = false;
  std::optional<core::Signal> sweeper_stop;
  std::deque<Fault> faults;
  std::deque<RecordedRequest> requests;
  core::TaskGroup tasks;  // the listener and the typing sweeper
};

void RegisterClientRoutes(Homeserver::Impl& impl);
void RegisterMediaRoutes(Homeserver::Impl& impl);
void RegisterControlRoutes(Homeserver::Impl& impl);
void RegisterMessagesRoutes(Homeserver::Impl& impl);
void RegisterKeysRoutes(Homeserver::Impl& impl);
void RegisterTrustRoutes(Homeserver::Impl& impl);

// Fault fields as JSON (control API) and back.
ApiResult<Fault> FaultFromJSON(const nlohmann::json& j);

}  // namespace testsupport
