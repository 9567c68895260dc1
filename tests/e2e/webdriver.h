// A small W3C WebDriver client for browser tests: starts Debian's chromedriver on a loopback
// port and drives headless Chromium through it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/free_port.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"

namespace e2e {

class WebDriver {
 public:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // Whether Chromium and its driver are installed.
  static bool Available() {
    return std::filesystem::exists("/usr/bin/chromedriver") &&
           std::filesystem::exists("/usr/bin/chromium");
  }

  // Starts the driver and a headless browser session whose profile lives in profileDir.
  static std::unique_ptr<WebDriver> Start(const std::string& profileDir) {
    auto wd = std::unique_ptr<WebDriver>(new WebDriver());
    wd->port_ = testsupport::FreePort();
    core::SubprocessOptions o;
    o.argv = {"/usr/bin/chromedriver", "--port=" + std::to_string(wd->port_)};
    o.stdout_mode = core::OutputMode::Discard;
    o.stderr_mode = core::OutputMode::Discard;
    o.group = core::ProcessGroup::NewGroup;
    o.kill_group_on_exit = true;
    auto p = core::Subprocess::Start(std::move(o));
    if (!p) return nullptr;
    wd->driver_ = std::move(*p);
    if (!testutil::WaitUntil(
            [&] {
              auto r = wd->http().Get("/status");
              return r && r->status == 200;
            },
            std::chrono::seconds(20))) {
      return nullptr;
    }
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions",
             {{"binary", "/usr/bin/chromium"},
              {"args",
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1280,900",
                "--user-data-dir=" + profileDir}}}}}}}}};
    auto r = wd->http().Post("/session", caps.dump(), "application/json");
    if (!r || r->status != 200) return nullptr;
    wd->session_ = nlohmann::json::parse(r->body)["value"]["sessionId"];
    return wd;
  }

  ~WebDriver() {
    if (!session_.empty()) http().Delete("/session/" + session_);
    if (driver_) {
      driver_->Kill(SIGTERM);
      (void)driver_->Wait(core::Context::Background());
    }
  }

  bool Navigate(const std::string& url) { return call("POST", "/url", {{"url", url}}).is_null(); }
  // The element matching the CSS selector, or empty.
  std::string Find(const std::string& css) {
    auto v = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || !v.contains(kElementKey)) return "";
    return v[kElementKey];
  }
  bool Click(const std::string& element) {
    return call("POST", "/element/" + element + "/click", nlohmann::json::object()).is_null();
  }
  // Finds and clicks, trying again while the page re-renders the element away under us.
  bool ClickWhenThere(const std::string& css,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testutil::WaitUntil(
        [&] {
          std::string e = Find(css);
          return !e.empty() && Click(e);
        },
        timeout);
  }
  bool Type(const std::string& element, const std::string& text) {
    return call("POST", "/element/" + element + "/value", {{"text", text}}).is_null();
  }
  // Runs a script in the page and returns its value.
  nlohmann::json Script(const std::string& body) {
    return call("POST", "/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}});
  }
  // The page as a PNG image (decoded from the driver's Base64).
  std::string Screenshot() {
    auto v = call("GET", "/screenshot", nullptr);
    return v.is_string() ? base64Decode(v.get<std::string>()) : "";
  }

 private:
  WebDriver() = default;

  static std::string base64Decode(const std::string& in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : in) {
      auto pos = chars.find(static_cast<char>(c));
      if (pos == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  httplib::Client http() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

  // One session command; its "value", or a JSON object with "error" when it failed.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body) {
    std::string url = "/session/" + session_ + path;
    httplib::Result r = method == "GET" ? http().Get(url)
                                        : http().Post(url, body.dump(), "application/json");
    if (!r) return {{"error", "no answer"}};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return {{"error", r->body}};
    if (r->status != 200) return {{"error", j["value"]}};
    return j["value"];
  }

  int port_ = 0;
  std::string session_;
  std::unique_ptr<core::Subprocess> driver_;
};

}  // namespace e2e
