// demo-chat: a terminal chat for the local demo. Lines typed on standard input are sent into
// a room of the test homeserver as a human user (through the server's control API); every
// message others post there is printed. "@name" of a known user becomes a mention of that
// user, as a Matrix client would send it. Ends on end of input (Ctrl-D, or the end of a pipe)
// once the room has calmed down: nobody typing and no new message for a moment. Piped lines
// are sent one at a time, each once the answers to the previous one have calmed down.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/http.h"

namespace {

using nlohmann::json;

using Clock = std::chrono::steady_clock;

std::mutex outMu;
bool interactive = false;  // prompts only make sense on a terminal

void say(const std::string& text) {
  std::lock_guard lock(outMu);
  std::cout << text << std::flush;
}

std::string prompt() { return interactive ? "> " : ""; }

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '=' || c == '/' || c == ':';
}

// The message content for one typed line: "@alice" or "@alice:localhost" of a known user adds
// that user to m.mentions and links the name in the formatted body.
json messageContent(const std::string& line, const std::map<std::string, std::string>& known) {
  json content = {{"msgtype", "m.text"}, {"body", line}};
  std::vector<std::string> mentioned;
  std::string html;
  bool linked = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '@' && (i == 0 || !nameChar(line[i - 1]))) {
      size_t end = i + 1;
      while (end < line.size() && nameChar(line[end])) ++end;
      std::string name = line.substr(i + 1, end - i - 1);
      while (!name.empty() && (name.back() == '.' || name.back() == ':')) name.pop_back();
      auto it = known.find(name);
      if (it != known.end()) {
        if (std::find(mentioned.begin(), mentioned.end(), it->second) == mentioned.end())
          mentioned.push_back(it->second);
        html += fmt::format("<a href=\"https://matrix.to/#/{}\">{}</a>", it->second, name);
        linked = true;
        i += 1 + name.size();
        continue;
      }
    }
    switch (line[i]) {
      case '<': html += "&lt;"; break;
      case '>': html += "&gt;"; break;
      case '&': html += "&amp;"; break;
      case '"': html += "&quot;"; break;
      default: html += line[i];
    }
    ++i;
  }
  if (linked) {
    content["format"] = "org.matrix.custom.html";
    content["formatted_body"] = html;
  }
  content["m.mentions"] = {{"user_ids", mentioned}};
  return content;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ",") {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Chat with the demo agents in a room of the test homeserver"};
  std::string url = "http://127.0.0.1:8008", token, room = "#lobby:localhost", user = "alice";
  app.add_option("--url", url, "base URL of the test homeserver")->capture_default_str();
  app.add_option("--token", token, "control API token (default: $TEST_HOMESERVER_CONTROL_TOKEN)");
  app.add_option("--room", room, "room id or alias")->capture_default_str();
  app.add_option("--user", user, "local part of the human user")->capture_default_str();
  std::string waitFor;
  app.add_option("--wait-for", waitFor,
                 "comma-separated local parts of users whose first /sync to await before chatting");
  double settle = 1.5, maxWait = 120;
  app.add_option("--settle", settle,
                 "seconds without new messages or typing that end the wait for answers (after "
                 "each piped line and after the end of input)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--max-wait", maxWait, "seconds to wait for answers at most, each time")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  CLI11_PARSE(app, argc, argv);
  interactive = ::isatty(STDIN_FILENO) == 1;
  if (token.empty()) {
    if (const char* v = std::getenv("TEST_HOMESERVER_CONTROL_TOKEN")) token = v;
  }
  if (token.empty()) {
    std::cerr << "demo-chat: no control token (--token or TEST_HOMESERVER_CONTROL_TOKEN)\n";
    return 2;
  }

  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const std::string base = "/_test/rooms/" + core::URLEncode(room);
  std::string self = user;
  std::map<std::string, std::string> known;  // "@name" and "@name:server" -> user id
  {
    httplib::Client cli(url);
    auto users = cli.Get("/_test/users", auth);
    if (!users || users->status != 200) {
      std::cerr << fmt::format("demo-chat: cannot reach the control API at {}\n", url);
      return 1;
    }
    auto doc = json::parse(users->body, nullptr, false);
    if (doc.is_object() && doc["users"].is_array()) {
      for (const auto& u : doc["users"]) {
        std::string id = u.is_object() ? u.value("user_id", "") : "";
        if (id.size() < 2) continue;
        if (id.rfind("@" + user + ":", 0) == 0) self = id;
        known[id.substr(1)] = id;
        known[id.substr(1, id.find(':') - 1)] = id;
      }
    }
  }

  // Messages sent before an agent's first sync would reach it as history, which it ignores.
  std::vector<std::string> pending = splitList(waitFor);
  if (!pending.empty()) {
    httplib::Client cli(url);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!pending.empty() && Clock::now() < deadline) {
      auto res = cli.Get("/_test/requests", {{"path", "*/sync"}}, auth);
      std::set<std::string> synced;
      auto doc = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
      if (doc.is_object() && doc["requests"].is_array()) {
        for (const auto& r : doc["requests"])
          if (r.value("status", 0) == 200) synced.insert(r.value("user_id", ""));
      }
      std::erase_if(pending, [&](const std::string& p) {
        auto it = known.find(p);
        return it != known.end() && synced.contains(it->second);
      });
      if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!pending.empty()) {
      std::string names;
      for (const auto& p : pending) names += (names.empty() ? "" : ", ") + p;
      std::cerr << fmt::format("demo-chat: still not connected after 30s: {}\n", names);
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
  std::atomic<Clock::rep> lastMessage{Clock::now().time_since_epoch().count()};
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
      lastMessage = Clock::now().time_since_epoch().count();
      std::string body = ev["content"].value("body", "");
      std::string indented;
      for (char c : body) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
      say(fmt::format("{}{}:\n    {}\n{}", interactive ? "\r" : "", ev.value("sender", "?"),
                      indented, prompt()));
    }
  });

  say(fmt::format(
      "Chatting in {} as {}. Try !help, !ping, !echo hola, @assistant-bot hola. Ctrl-D ends.\n{}",
      room, self, prompt()));
  httplib::Client cli(url);
  // Waits until nobody has typed or posted in the room for settle seconds (maxWait at most).
  auto waitQuiet = [&] {
    auto settleFor =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle));
    auto end = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxWait));
    auto quietSince = Clock::now();
    while (Clock::now() < end) {
      auto res = cli.Get(base + "/typing", auth);
      auto doc = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
      bool typing = doc.is_object() && doc["user_ids"].is_array() && !doc["user_ids"].empty();
      auto now = Clock::now();
      if (typing) quietSince = now;
      quietSince = std::max(quietSince, Clock::time_point(Clock::duration(lastMessage.load())));
      if (now - quietSince >= settleFor) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      say(prompt());
      continue;
    }
    if (!interactive) say(fmt::format("{}:\n    {}\n", self, line));
    json body = {{"sender", self}, {"content", messageContent(line, known)}};
    auto res = cli.Post(base + "/send", auth, body.dump(), "application/json");
    if (!res || res->status != 200) say("(not sent: the homeserver did not accept it)\n" + prompt());
    // Piped lines would otherwise arrive all at once; a conversation waits for its answers.
    if (!interactive) waitQuiet();
  }

  waitQuiet();
  stop = true;
  reader.join();
  say("\n");
  return 0;
}
