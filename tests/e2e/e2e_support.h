// What the end-to-end tests share: a scratch working directory for one launcher run, its logs,
// the pieces of agent configuration files, starting and stopping the launcher binary, and
// waiting on the test homeserver for an agent's sync and replies.
#pragma once

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/temp_dir.h"
#include "tests/support/homeserver.h"

#ifndef LAUNCHER_BIN
#error "LAUNCHER_BIN must name the launcher binary"
#endif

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

  // Writes agent id's configuration file, agents/<id>/config.yaml.
  void WriteAgent(const std::string& id, const std::string& yaml) const {
    Write("agents/" + id + "/config.yaml", yaml);
  }
};

// The environment variable that carries agent id's access token: TOKEN_ and the id in upper
// case with '-' as '_' ("test-bot": TOKEN_TEST_BOT).
inline std::string TokenVar(std::string id) {
  for (auto& c : id) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TOKEN_" + id;
}

// env with a NAME=token entry (named by TokenVar) added for each user of names, or for every
// user of tokens when names is empty.
inline std::vector<std::string> WithTokens(std::vector<std::string> env,
                                           const std::map<std::string, std::string>& tokens,
                                           std::initializer_list<std::string> names = {}) {
  if (names.size() == 0) {
    for (const auto& [name, token] : tokens) env.push_back(TokenVar(name) + "=" + token);
  }
  for (const auto& name : names) {
    auto it = tokens.find(name);
    env.push_back(TokenVar(name) + "=" + (it == tokens.end() ? "" : it->second));
  }
  return env;
}

// The sections of an agent's config.yaml. Each ends with a line break; more is YAML that
// continues the section (its keys indented by two).

// The agent section: id, name (the id when empty), type (left out when empty), enabled.
inline std::string AgentSection(const std::string& id, const std::string& name,
                                const std::string& type, const std::string& more = "") {
  return "agent:\n  id: " + id + "\n  name: " + (name.empty() ? id : name) + "\n" +
         (type.empty() ? "" : "  type: " + type + "\n") + "  enabled: true\n" + more;
}

// An llm section with one primary model whose key is read from keyEnv. more goes on with the
// primary model's keys (indented by four) and then the section's (indented by two).
inline std::string ModelSection(const std::string& provider, const std::string& model,
                                const std::string& baseURL, const std::string& keyEnv,
                                const std::string& more = "") {
  return "llm:\n  primary:\n    provider: " + provider + "\n    model: " + model +
         "\n    base_url: " + baseURL + "\n    api_key_env: " + keyEnv + "\n" + more;
}

// The matrix section of agent id: the homeserver named by MATRIX_HOMESERVER, the user
// @id:localhost with its token in TokenVar(id), commands after "!".
inline std::string MatrixSection(const std::string& id, const std::string& more = "") {
  return "matrix:\n  homeserver: ${MATRIX_HOMESERVER}\n  user_id: \"@" + id +
         ":localhost\"\n  access_token_env: " + TokenVar(id) +
         "\n  filters:\n    command_prefix: \"!\"\n" + more;
}

// One run at a time of the launcher binary (or a program that execs it) in a working
// directory; a run still going when the object goes is killed.
class Launcher {
 public:
  // The exit status Stop and WaitExit report for a run that did not end in time.
  static constexpr int kNotEnded = -100;

  struct Options {
    std::vector<std::string> args;  // after the program
    std::vector<std::string> env;   // more NAME=value
    std::string program = LAUNCHER_BIN;
    bool captureStderr = true;  // kept for Stderr(); off: discarded
  };

  Launcher() = default;
  ~Launcher() { Kill(); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts a run in work's directory with MATRIX_HOMESERVER set to hs's URL, AGENTS_DATA_DIR
  // to work's data directory and o.env; standard output is discarded. Adds a test failure
  // and returns false when it cannot start.
  bool Start(const WorkDir& work, const testsupport::Homeserver& hs, Options o) {
    core::SubprocessOptions so;
    so.argv = {o.program};
    so.argv.insert(so.argv.end(), o.args.begin(), o.args.end());
    so.dir = work.Path();
    so.env_overrides = {"MATRIX_HOMESERVER=" + hs.BaseURL(),
                        "AGENTS_DATA_DIR=" + work.Path() + "/data"};
    so.env_overrides.insert(so.env_overrides.end(), o.env.begin(), o.env.end());
    so.stdout_mode = core::OutputMode::Discard;
    so.stderr_mode = o.captureStderr ? core::OutputMode::Capture : core::OutputMode::Discard;
    auto p = core::Subprocess::Start(std::move(so));
    if (!p) {
      ADD_FAILURE() << "cannot start " << o.program << ": " << p.error().Message();
      return false;
    }
    proc_ = std::move(*p);
    return true;
  }

  bool Running() const { return proc_ != nullptr; }
  // The current run (for signals and its pid).
  core::Subprocess* operator->() const { return proc_.get(); }

  // Whether the current run has not ended yet.
  bool Alive() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(10));
    auto st = proc_->Reap(ctx);
    cancel();
    return st.has_value() && !st->has_value();
  }

  // Sends sig and waits for the run to end (see WaitExit).
  int Stop(int sig, std::chrono::seconds timeout) {
    EXPECT_TRUE(proc_->Kill(sig)) << "cannot signal the launcher";
    return WaitExit(timeout);
  }

  // Waits up to timeout for the run to end and forgets it: its exit code, minus the signal
  // that ended it, or kNotEnded (the run is then killed).
  int WaitExit(std::chrono::seconds timeout) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
    auto st = proc_->Wait(ctx);
    cancel();
    stderr_ += proc_->TakeStderr().text;
    proc_.reset();
    if (!st || st->ContextEnded()) return kNotEnded;
    return st->Exited() ? st->exit_code : -st->term_signal;
  }

  // Kills the current run, if any, and waits for it (a test's tear-down).
  void Kill() {
    if (!proc_) return;
    proc_->Kill(SIGKILL);
    (void)proc_->Wait(core::Context::Background());
    stderr_ += proc_->TakeStderr().text;
    proc_.reset();
  }

  // The captured standard error of the runs waited for so far.
  const std::string& Stderr() const { return stderr_; }

 private:
  std::unique_ptr<core::Subprocess> proc_;
  std::string stderr_;
};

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

// Starts hs with the users alice and agent (their tokens go to tokens) and a direct room
// alice made with agent in it. Returns the room's id.
inline core::Result<std::string> StartWithDirectRoom(testsupport::Homeserver& hs,
                                                     const std::string& agent,
                                                     std::map<std::string, std::string>& tokens) {
  if (auto started = hs.Start(); !started) return core::Fail(started.error());
  if (!CreateUsers(hs, {"alice", agent.c_str()}, tokens)) {
    return core::Fail("cannot create the users alice and " + agent);
  }
  return hs.CreateRoom("alice", {.join = {agent}, .direct = true});
}

// How many log records of text carry exactly this message.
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

// Waits until the log of id (an agent or "launcher") in work holds msg at least n times.
inline bool WaitLogged(const WorkDir& work, const std::string& id, const std::string& msg, int n,
                       std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (CountMsg(work.LogOf(id), msg) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return CountMsg(work.LogOf(id), msg) >= n;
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

// Waits for agent's answer to eventID in room: its first reply that is not a tool notice
// ("🔨 <tool>").
inline std::optional<testsupport::Event> WaitAnswer(const testsupport::Homeserver& hs,
                                                    const std::string& room,
                                                    const std::string& agent,
                                                    const std::string& eventID,
                                                    std::chrono::milliseconds timeout) {
  return hs.WaitForEvent(
      room,
      [&](const testsupport::Event& e) {
        return IsReplyTo(e, agent, eventID) && e.Body().rfind("🔨 ", 0) != 0;
      },
      timeout);
}

}  // namespace e2e
