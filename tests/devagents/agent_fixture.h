// Shared set-up of the agent tests: an in-process test homeserver with the agent's account,
// two people and a shared room, a scratch working directory, and direct access to the
// agent's pipeline and conversation loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "devagents/agent.h"
#include "pkg/acl/acl.h"
#include "pkg/llm/completion.h"
#include "shell/matrix/event.h"
#include "tests/support/homeserver.h"
#include "tools/registry.h"

namespace devagents {

// The agent's private parts that tests drive directly.
struct AgentTestPeer {
  // Replaces the model function of an agent that is already built, so it has to run before the
  // message that should use it.
  static void SetLLM(Agent& a, pkg::llm::CompleteFunc fn) { a.llm_ = std::move(fn); }
  // Gives the agent's own registry, not a copy: changes reach the agent, and the reference is
  // valid only while the agent lives.
  static tools::Registry& Tools(Agent& a) { return *a.toolReg_; }
  // The message's handling up to its model turn, which is handed back (empty: none).
  static shell::matrix::ConversationTurn Start(Agent& a, const pkg::decision::MessageContext& msg) {
    // The raw event has an empty content object, so the text of the message is found only in msg.
    shell::matrix::Event raw = shell::matrix::MakeEvent("m.room.message", msg.RoomID, msg.SenderID,
                                                        msg.EventID, nlohmann::json::object());
    return a.handleEvent(core::Context::Background(), msg, raw);
  }
  // The whole handling: the model turn, when there is one, runs at once, as the listener's
  // would with no earlier turn of the conversation pending.
  static void Handle(Agent& a, const pkg::decision::MessageContext& msg) {
    // An empty turn tests as false; such a message was dealt with entirely inside handleEvent.
    if (auto turn = Start(a, msg)) turn(core::Context::Background());
  }
  // The window is returned by value, so a later turn does not change what the test holds.
  static std::vector<pkg::llm::Message> Window(Agent& a, const std::string& key) {
    return a.getWindowMessages(key);
  }
  static void HandleTask(Agent& a, const shell::bus::AgentMessage& m) {
    a.handleTaskEvent(core::Context::Background(), m);
  }
  // Takes the caller's context, unlike the other entries, which pass Background, so a test can
  // cancel it.
  static void ListenBus(Agent& a, const core::Context& ctx, std::shared_ptr<shell::bus::Queue> q) {
    a.listenBus(ctx, std::move(q));
  }
  // Goes straight to the model loop and skips handleEvent with whatever it decides.
  static core::Result<std::string> RunLLM(Agent& a, const pkg::decision::MessageContext& msg,
                                          const std::string& key) {
    return a.runLLM(core::Context::Background(), msg, key, nullptr);
  }
};

}  // namespace devagents

namespace agenttest {

// Records every request and answers from a script; the last answer repeats.
class ScriptedModel {
 public:
  // Replaces the answers but keeps the recorded requests, and answers are picked by the total
  // number of requests. A script set after two requests therefore starts at its third answer, or
  // at its last if it is shorter.
  void Script(std::vector<core::Result<pkg::llm::CompletionResponse>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  pkg::llm::CompleteFunc Func() {
    // The function holds a pointer to this object, so the model must outlive any agent that uses
    // it.
    return [this](const core::Context&, const pkg::llm::CompletionRequest& req)
               -> core::Result<pkg::llm::CompletionResponse> {
      std::lock_guard lock(mu_);
      // The request is recorded first, so size() - 1 below is the index of this very call.
      requests_.push_back(req);
      // This check must come before the index is computed: with no answers, size() - 1 would wrap
      // round to a huge number and the access would be out of range.
      if (answers_.empty()) return pkg::llm::CompletionResponse{"ok", {}, {}, "stop"};
      // With two answers, the fifth request gives min(4, 1) = 1, the last answer again.
      size_t i = std::min(requests_.size() - 1, answers_.size() - 1);
      return answers_[i];
    };
  }
  // Copies under the lock, so a test may look while another thread is still calling the model.
  std::vector<pkg::llm::CompletionRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  // An entry may hold an error instead of a response, which lets a script play a failing model.
  std::vector<core::Result<pkg::llm::CompletionResponse>> answers_;
  std::vector<pkg::llm::CompletionRequest> requests_;
};

inline pkg::llm::CompletionResponse Text(std::string content) {
  return pkg::llm::CompletionResponse{std::move(content), {}, {}, "stop"};
}

// A reply that asks for tools: no text, and "tool_calls" in place of "stop" as its last field.
inline pkg::llm::CompletionResponse Calls(std::vector<pkg::llm::ToolCall> calls) {
  return pkg::llm::CompletionResponse{"", std::move(calls), {}, "tool_calls"};
}

// googletest creates a new object for each test, so each one has its own homeserver and
// configuration. The working directory and the environment belong to the whole process, which is
// why SetUp changes them and TearDown puts them back.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by the tests of one process and advanced twice per set-up: the first test gets 0 for
    // its variable and 1 for its directory. The process id keeps test programs that run side by
    // side apart.
    static std::atomic<int> seq{0};
    auto port = hs.Start();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    auto agent = hs.CreateUser("bot");
    ASSERT_TRUE(agent.has_value());
    agentUser = agent->user_id;
    ASSERT_TRUE(hs.CreateUser("alice").has_value());
    ASSERT_TRUE(hs.CreateUser("bob").has_value());
    alice = hs.UserID("alice");
    bob = hs.UserID("bob");
    testsupport::RoomOptions opts;
    // Alice creates the room, so only the other two need to join.
    opts.join = {"bot", "bob"};
    auto r = hs.CreateRoom("alice", opts);
    ASSERT_TRUE(r.has_value());
    room = *r;

    // The configuration carries the name of this variable, not the token, so the variable must be
    // set before Build creates the agent.
    tokenEnv = "AGENT_TEST_TOKEN_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    ::setenv(tokenEnv.c_str(), agent->access_token.c_str(), 1);

    origDir = std::filesystem::current_path();
    workDir = std::filesystem::temp_directory_path() /
              ("agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(workDir);
    // Relative paths used during the test now end up in the scratch directory.
    std::filesystem::current_path(workDir);

    // These are starting values; a test may change cfg until it calls Build.
    cfg.agent.id = "test-agent";
    cfg.agent.name = "Test Agent";
    cfg.agent.description = "Eres un agente de pruebas.";
    cfg.matrix.homeserver = hs.BaseURL();
    cfg.matrix.user_id = agentUser;
    cfg.matrix.access_token_env = tokenEnv;
    cfg.matrix.filters.command_prefix = "!";
    cfg.storage.base_path = (workDir / "data").string();
    cfg.ConfigDir = workDir.string();

    // The fixture keeps the sink as well as the logger, so that Logged and LogRecords can read
    // back what was written.
    sink = std::make_shared<core::MemoryLogSink>();
    logger = core::Logger::JSON(sink, core::LogLevel::Debug).With("agent_id", cfg.agent.id);
  }

  void TearDown() override {
    // The agent goes first, while its directory, its token variable and the homeserver are still
    // there.
    agentPtr.reset();
    // Leaves the scratch directory before deleting it, so the process is not left in a directory
    // that no longer exists.
    std::filesystem::current_path(origDir);
    std::error_code ec;
    // With the error code the removal does not throw, so a leftover file does not fail the test.
    std::filesystem::remove_all(workDir, ec);
    ::unsetenv(tokenEnv.c_str());
  }

  // Builds the agent from cfg; with a model script, the agent answers through it.
  devagents::Agent& Build(pkg::acl::ACL acl = {}, std::vector<pkg::decision::Rule> rules = {},
                          bool withModel = true) {
    // The agent gets a copy of cfg as it is now; later changes to cfg do not reach it.
    auto a = devagents::Agent::New(std::make_shared<const config::AgentConfig>(cfg),
                                   std::move(rules), std::move(acl), logger);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
    // The function has to return a reference, and without an agent there is nothing to refer to.
    if (!a) std::abort();
    // On a second Build the new agent is created before this assignment destroys the old one, so
    // both exist for a moment.
    agentPtr = std::move(*a);
    if (withModel) devagents::AgentTestPeer::SetLLM(*agentPtr, model.Func());
    return *agentPtr;
  }

  // Alice (or another user) writes body in the room; the message as the listener hands it on.
  pkg::decision::MessageContext Message(const std::string& body, bool dm = false,
                                        bool mention = false, const std::string& command = "",
                                        std::vector<std::string> args = {},
                                        const std::string& from = "alice") {
    // The text is really posted, so EventID names an event the homeserver knows. Command,
    // arguments and the two flags come from the caller and are not worked out from body: "!help"
    // alone leaves Command empty.
    auto id = hs.SendText(room, from, body);
    EXPECT_TRUE(id.has_value());
    pkg::decision::MessageContext m;
    m.SenderID = hs.UserID(from);
    m.RoomID = room;
    m.EventID = id.value_or("");
    m.Content = body;
    m.Command = command;
    m.Args = std::move(args);
    m.IsDirectMsg = dm;
    m.IsMention = mention;
    return m;
  }

  // Needs an earlier Build, as agentPtr is null until then.
  void Handle(const pkg::decision::MessageContext& m) {
    devagents::AgentTestPeer::Handle(*agentPtr, m);
  }

  // What the agent posted in the room, oldest first.
  std::vector<testsupport::Event> Posts() const {
    std::vector<testsupport::Event> out;
    for (auto& ev : hs.Timeline(room)) {
      // The timeline also holds what people wrote and events of other types, such as joins; both
      // are left out.
      if (ev.sender == agentUser && ev.type == "m.room.message") out.push_back(ev);
    }
    return out;
  }
  std::vector<std::string> PostBodies() const {
    std::vector<std::string> out;
    for (auto& ev : Posts()) out.push_back(ev.Body());
    return out;
  }

  // Looks for a record whose "msg" equals the text exactly; part of it is not enough.
  bool Logged(const std::string& msg) const {
    for (const auto& line : sink->Lines()) {
      // The last argument turns exceptions off, so a line that is not JSON comes back as discarded
      // and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) return true;
    }
    return false;
  }
  // Returns the whole records, so a test can check their other fields too.
  std::vector<nlohmann::json> LogRecords(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  void WriteFile(const std::filesystem::path& p, const std::string& text) {
    // An ofstream does not create missing directories, so they are made first.
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the function returns.
    std::ofstream(p) << text;
  }

  // Members are destroyed in reverse order: agentPtr, declared last, goes before the model and the
  // homeserver it uses, even if TearDown has not reset it.
  testsupport::Homeserver hs;
  std::string agentUser, alice, bob, room, tokenEnv;
  std::filesystem::path origDir, workDir;
  config::AgentConfig cfg;
  std::shared_ptr<core::MemoryLogSink> sink;
  core::Logger logger;
  ScriptedModel model;
  std::unique_ptr<devagents::Agent> agentPtr;
};

// An access list from (users, actions) pairs.
inline pkg::acl::ACL MakeACL(std::vector<std::pair<std::vector<std::string>,
                                                   std::vector<std::string>>> roles) {
  std::vector<pkg::acl::Role> out;
  // Each role gets the same name "r", so tests can tell roles apart only by their users and
  // actions. An empty list gives an ACL without roles.
  for (auto& [users, actions] : roles) out.push_back(pkg::acl::Role{"r", users, actions});
  return pkg::acl::ACL(std::move(out));
}

}  // namespace agenttest
