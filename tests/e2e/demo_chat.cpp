// demo-chat: a terminal chat for the local demo. Lines typed on standard input are sent into
// a room of the test homeserver as a human user (through the server's control API); every
// message others post there is printed. Ends on end of input (Ctrl-D).
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string pathEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::mutex outMu;

void say(const std::string& text) {
  std::lock_guard lock(outMu);
  std::cout << text << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Chat with the demo agents in a room of the test homeserver"};
  std::string url = "http://127.0.0.1:8008", token, room = "#lobby:localhost", user = "alice";
  app.add_option("--url", url, "base URL of the test homeserver")->capture_default_str();
  app.add_option("--token", token, "control API token (default: $TEST_HOMESERVER_CONTROL_TOKEN)");
  app.add_option("--room", room, "room id or alias")->capture_default_str();
  app.add_option("--user", user, "local part of the human user")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (token.empty()) {
    if (const char* v = std::getenv("TEST_HOMESERVER_CONTROL_TOKEN")) token = v;
  }
  if (token.empty()) {
    std::cerr << "demo-chat: no control token (--token or TEST_HOMESERVER_CONTROL_TOKEN)\n";
    return 2;
  }

  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const std::string base = "/_test/rooms/" + pathEscape(room);
  std::string self = user;
  {
    httplib::Client cli(url);
    auto users = cli.Get("/_test/users", auth);
    if (!users || users->status != 200) {
      std::cerr << fmt::format("demo-chat: cannot reach the control API at {}\n", url);
      return 1;
    }
    for (const auto& u : json::parse(users->body, nullptr, false)["users"]) {
      std::string id = u.value("user_id", "");
      if (id.rfind("@" + user + ":", 0) == 0) self = id;
    }
  }

  // Start after what the room already holds.
  std::string after;
  {
    httplib::Client cli(url);
    auto tl = cli.Get(base + "/timeline", auth);
    if (!tl || tl->status != 200) {
      std::cerr << fmt::format("demo-chat: room {} not found\n", room);
      return 1;
    }
    auto events = json::parse(tl->body, nullptr, false)["events"];
    if (events.is_array() && !events.empty()) after = events.back().value("event_id", "");
  }

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client cli(url);
    cli.set_read_timeout(5, 0);
    while (!stop) {
      httplib::Params q = {
          {"type", "m.room.message"}, {"not_sender", self}, {"timeout_ms", "1000"}};
      if (!after.empty()) q.emplace("after", after);
      auto res = cli.Get(base + "/wait", q, auth);
      if (!res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      if (res->status != 200) continue;
      auto ev = json::parse(res->body, nullptr, false)["event"];
      if (!ev.is_object()) continue;
      after = ev.value("event_id", after);
      std::string body = ev["content"].value("body", "");
      std::string indented;
      for (char c : body) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
      say(fmt::format("\r{}:\n    {}\n> ", ev.value("sender", "?"), indented));
    }
  });

  say(fmt::format("Chatting in {} as {}. Try !help, !ping, !echo hola. Ctrl-D ends.\n> ", room,
                  self));
  httplib::Client cli(url);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) {
      say("> ");
      continue;
    }
    json body = {{"sender", self}, {"content", {{"msgtype", "m.text"}, {"body", line}}}};
    auto res = cli.Post(base + "/send", auth, body.dump(), "application/json");
    if (!res || res->status != 200) say("(not sent: the homeserver did not accept it)\n> ");
  }
  // Input piped in ends at once; give the answers to its last lines a moment to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  reader.join();
  say("\n");
  return 0;
}
