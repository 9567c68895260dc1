// The operator's login: a loopback listener for the authorization server's redirect.
#include <httplib.h>

#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "core/http_server.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "shell/mcp/oauth.h"

namespace shell::mcp {

namespace {

int portOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return 0;
  auto hostEnd = url.find_first_of("/?#", scheme + 3);
  std::string host = url.substr(scheme + 3, hostEnd == std::string::npos ? std::string::npos : hostEnd - scheme - 3);
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(host.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

core::Status RunLogin(const core::Context& ctx, OAuthClient& client, int redirectPort,
                      std::ostream& out) {
  if (redirectPort <= 0) {
    const std::string registered = client.RegisteredRedirectURI();
    // Without a port from the caller, the registered redirect's port is tried first, so that the
    // new redirect can be the same address.
    if (registered.rfind("http://127.0.0.1:", 0) == 0) redirectPort = portOf(registered);
  }
  std::mutex mu;
  std::optional<std::map<std::string, std::string>> params;
  core::Signal arrived;
  httplib::Server srv;
  srv.set_keep_alive_max_count(1);
  srv.Get("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // Only the first redirect counts, so reloading the page changes nothing; emplace likewise
      // keeps the first value of a repeated parameter.
      if (!params) {
        std::map<std::string, std::string> p;
        for (const auto& [k, v] : req.params) p.emplace(k, v);
        params = std::move(p);
      }
    }
    res.set_content(
        "<!doctype html><title>launcher</title><p>The authorization reached the launcher. "
        "You may close this window.</p>",
        "text/html; charset=utf-8");
    arrived.Close();
  });
  int port = core::BindHTTPServer(srv, "127.0.0.1", redirectPort);
  // If the preferred port cannot be bound, port 0 is tried, and the redirect below is built from
  // the port returned.
  if (port <= 0 && redirectPort > 0) port = core::BindHTTPServer(srv, "127.0.0.1", 0);
  if (port <= 0) return core::Fail("cannot listen on 127.0.0.1 for the redirect");
  core::TaskGroup tasks;
  tasks.Go([&] { srv.listen_after_bind(); });
  // Declared after everything the callback captures, so it is destroyed first: each return below
  // stops the listener and waits for its task before those locals go away.
  struct Stop {
    httplib::Server& srv;
    core::TaskGroup& tasks;
    ~Stop() {
      srv.stop();
      tasks.Wait();
    }
  } stop{srv, tasks};

  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", port);
  auto pending = client.BeginLogin(ctx, redirect);
  if (!pending) return core::Fail(pending.error());
  out << "Open this address in a browser and approve the access:\n\n  " << pending->url
      << "\n\nWaiting for the redirect to " << redirect << " ...\n";
  out.flush();
  {
    // The redirect and the end of ctx close the same signal; params tells them apart afterwards,
    // so a redirect that came just before a cancellation is still used.
    auto reg = ctx.OnCancel([&] { arrived.Close(); });
    arrived.Wait();
  }
  std::map<std::string, std::string> got;
  {
    std::lock_guard lock(mu);
    if (!params) {
      if (auto err = ctx.Err()) return core::Wrap("waiting for the redirect", *err);
      return core::Fail("no redirect arrived");
    }
    got = *params;
  }
  return client.FinishLogin(ctx, *pending, got);
}

}  // namespace shell::mcp
