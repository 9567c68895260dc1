// What the end-to-end tests share: a scratch working directory for one launcher run, its logs,
// and waiting on the test homeserver for an agent's sync and replies.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/common/temp_dir.h"
#include "tests/support/homeserver.h"

namespace e2e {

// The working directory of one launcher run.
class WorkDir : public testutil::TempDir {
 public:
  using TempDir::TempDir;

  // Everything one agent (or the launcher) has logged so far, all days.
  std::string LogOf(const std::string& id) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             std::filesystem::path(Path()) / "logs" / id, ec)) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
};

// How many log records of text carry exactly this message.
// Creates each user on hs and records its access token in tokens under its name; false as
// soon as one cannot be created.
inline bool CreateUsers(testsupport::Homeserver& hs, std::initializer_list<const char*> names,
                        std::map<std::string, std::string>& tokens) {
  for (const char* name : names) {
    auto u = hs.CreateUser(name);
    if (!u) return false;
    tokens[name] = u->access_token;
  }
  return true;
}

inline int CountMsg(const std::string& text, const std::string& msg) {
  int n = 0;
  std::string needle = "\"msg\":\"" + msg + "\"";
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Waits for a successful /sync of the user made after the request log was last cleared: from
// then on, messages reach that user's runner.
inline bool WaitSyncing(const testsupport::Homeserver& hs, const std::string& user,
                        std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string uid = hs.UserID(user);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : hs.Requests("*/sync"))
      if (r.user_id == uid && r.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether e is a message of sender that replies to eventID.
inline bool IsReplyTo(const testsupport::Event& e, const std::string& sender,
                      const std::string& eventID) {
  if (e.sender != sender || e.type != "m.room.message") return false;
  auto rel = e.content.find("m.relates_to");
  if (rel == e.content.end() || !rel->is_object()) return false;
  auto reply = rel->find("m.in_reply_to");
  return reply != rel->end() && reply->is_object() && reply->value("event_id", "") == eventID;
}

}  // namespace e2e
