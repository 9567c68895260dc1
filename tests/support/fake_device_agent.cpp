/*
 * Imitates a device agent over loopback HTTP for tests. Each capability call is recorded and then
 * answered with the next scripted reply for that capability or, if there is none, by run(), which
 * works on files held in memory. Tests can set files and scripts while the server runs, since mu
 * guards all three containers.
 */
#include "tests/support/fake_device_agent.h"

#include <httplib.h>

#include <deque>
#include <mutex>

#include "tests/support/serve.h"

namespace testsupport {

using json = nlohmann::json;

// files maps whole paths to contents and has no directory entries; scripted keeps a separate queue
// for each capability.
struct FakeDeviceAgent::Impl {
  mutable std::mutex mu;
  std::map<std::string, std::string> files;
  std::map<std::string, std::deque<std::pair<int, std::string>>> scripted;
  std::vector<json> requests;
  LoopbackServer http;

  // Reports failure through err, and capability() takes an empty err as success. It locks mu
  // itself, so the caller must not be holding it.
  json run(const std::string& cap, const json& args, std::string& err) {
    std::lock_guard lock(mu);
    if (cap == "fs.read") {
      auto it = files.find(args.value("path", ""));
      if (it == files.end()) {
        err = "no such file: " + args.value("path", "");
        return nullptr;
      }
      std::string content = it->second;
      // Only the returned content is cut; size stays that of the whole file. For "hello" with
      // max_bytes 2 the reply has "he" and 5. Zero or a negative limit means no cut.
      if (args.contains("max_bytes") && args["max_bytes"].get<int64_t>() > 0) {
        content = content.substr(0, args["max_bytes"].get<size_t>());
      }
      return {{"content", content}, {"size", it->second.size()}, {"mtime", "2026-01-01T00:00:00Z"}};
    }
    if (cap == "fs.write") {
      files[args.value("path", "")] = args.value("content", "");
      return {{"written", true}};
    }
    if (cap == "fs.list") {
      std::string dir = args.value("dir", "");
      // The added slash keeps "/a" from matching "/ab/x".
      if (!dir.empty() && dir.back() != '/') dir += '/';
      json entries = json::array();
      for (const auto& [p, c] : files) {
        // Lists direct children: for "/a", "/a/b.txt" appears as "b.txt" and "/a/c/d.txt" is left
        // out. An unknown directory gives an empty list, not an error.
        if (p.rfind(dir, 0) == 0 && p.find('/', dir.size()) == std::string::npos) {
          entries.push_back({{"name", p.substr(dir.size())}, {"kind", "file"}, {"size", c.size()}});
        }
      }
      return {{"entries", entries}};
    }
    if (cap == "fs.stat") {
      auto it = files.find(args.value("path", ""));
      if (it == files.end()) {
        err = "no such file";
        return nullptr;
      }
      return {{"kind", "file"}, {"size", it->second.size()}, {"mode", 420}};
    }
    if (cap == "shell.exec") {
      const auto& argv = args["argv"];
      if (argv.empty() || argv[0] != "echo") {
        err = "program not allowed on this device";
        return nullptr;
      }
      std::string out;
      // No process is started: the words after "echo" are joined with spaces, so echo, a, b gives
      // "a b" and a newline.
      for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i].get<std::string>();
      return {{"stdout", out + "\n"}, {"stderr", ""}, {"exit_code", 0}, {"duration_ms", 1}};
    }
    // Reached for a capability not handled above; err makes it a 403 reply.
    err = "approval denied by operator";
    return nullptr;
  }

  void capability(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"ok":false,"error":"bad request"})", "application/json");
      return;
    }
    const std::string cap = body.value("capability", "");
    {
      // The lock must end with this block, because run() takes the same mutex. Scripted calls are
      // recorded too, and their body is sent as given, without a request_id being added.
      std::lock_guard lock(mu);
      requests.push_back(body);
      auto& q = scripted[cap];
      if (!q.empty()) {
        auto [status, raw] = q.front();
        q.pop_front();
        res.status = status;
        res.set_content(raw, "application/json");
        return;
      }
    }
    std::string err;
    json result = run(cap, body.contains("args") ? body["args"] : json::object(), err);
    json out = {{"request_id", body.value("request_id", "")}, {"ok", err.empty()}};
    if (err.empty()) {
      out["result"] = result;
    } else {
      out["error"] = err;
    }
    out["duration_ms"] = 1;
    res.status = err.empty() ? 200 : 403;
    res.set_content(out.dump(), "application/json");
  }
};

FakeDeviceAgent::FakeDeviceAgent() : impl_(std::make_unique<Impl>()) {}
FakeDeviceAgent::~FakeDeviceAgent() { Stop(); }

core::Result<int> FakeDeviceAgent::Start(int port) {
  Impl* impl = impl_.get();
  int bound = impl->http.Start(
      [impl](httplib::Server& srv) {
        // Each connection serves one request and is then closed, so a client has to reconnect for
        // the next call.
        srv.set_keep_alive_max_count(1);
        srv.Post("/capability",
                 [impl](const httplib::Request& q, httplib::Response& r) { impl->capability(q, r); });
        srv.Get("/health", [](const httplib::Request&, httplib::Response& r) {
          r.set_content(R"({"device_id":"fake-device","version":"test-1"})", "application/json");
        });
      },
      "127.0.0.1", port);
  if (bound <= 0) return core::Fail("fake device agent: cannot listen");
  return bound;
}

void FakeDeviceAgent::Stop() { impl_->http.Stop(); }

std::string FakeDeviceAgent::BaseURL() const { return impl_->http.URL(); }

void FakeDeviceAgent::SetFile(const std::string& path, const std::string& content) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = content;
}

// Replies for one capability are used in the order added, once each; after that run() answers
// again.
void FakeDeviceAgent::Script(const std::string& capability, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted[capability].push_back({status, std::move(body)});
}

std::vector<json> FakeDeviceAgent::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace testsupport
