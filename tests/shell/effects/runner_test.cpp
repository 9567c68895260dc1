/*
 * Checks how a runner turns a list of actions into effects: chat replies, SSH commands and device
 * mesh calls. Fakes stand in for all three, recording what they are given and returning what the
 * test has set. Each action yields a Result with the action, its output text and an optional
 * error. Most tests run one action at a time through the fixture, and the last one runs a mixed
 * list and checks result order and logging.
 */
#include "shell/effects/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/shell/effects/fake_sender.h"

namespace shell::effects::testing {
namespace {

using nlohmann::json;
using pkg::decision::Action;
using pkg::decision::DeviceMeshAction;
using pkg::decision::ReplyAction;
using pkg::tools::SSHCommandSpec;

// Returns the current result on each call until the test assigns another, and keeps the specs so a
// test can see what was passed on. It has no lock, so use it from one thread.
class FakeSSH : public SSHExecutor {
 public:
  core::Result<SSHOutput> Execute(const core::Context&, const SSHCommandSpec& spec) override {
    specs.push_back(spec);
    return result;
  }
  core::Result<SSHOutput> result;
  std::vector<SSHCommandSpec> specs;
};

class FakeMesh : public DeviceMeshCaller {
 public:
  core::Result<json> Call(const core::Context&, const std::string& toolName,
                          const json& input) override {
    tools.push_back(toolName);
    inputs.push_back(input);
    return result;
  }
  // Starts as a successful JSON null, which the runner reports as empty output.
  core::Result<json> result = json();
  std::vector<std::string> tools;
  std::vector<json> inputs;
};

// A thread or inReplyTo left empty counts as not set, and that choice decides which send operation
// the runner uses.
Action Reply(std::string content, std::string thread = "", std::string inReplyTo = "") {
  return Action{.Kind = "reply",
                .Reply = ReplyAction{.Content = std::move(content),
                                     .ThreadID = std::move(thread),
                                     .InReplyTo = std::move(inReplyTo)}};
}

Action SSH(std::string command) {
  return Action{
      .Kind = "ssh",
      .SSH = SSHCommandSpec{.Target = "web", .Command = std::move(command), .Timeout = "30s"}};
}

// Input maps member names to raw JSON text, so a string value needs its own quotes: "\"ls\"" is a
// string, "3" is a number, and bare words are invalid.
Action Mesh(std::string tool, pkg::tools::RawJSONObject input = {}) {
  return Action{.Kind = "device_mesh",
                .DeviceMesh = DeviceMeshAction{.Tool = std::move(tool), .Input = std::move(input)}};
}

// A missing SSH executor or mesh caller is tested by how the runner is built, not by changing
// these members.
struct RunnerTest : ::testing::Test {
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  FakeSender sender;
  std::shared_ptr<FakeSSH> ssh = std::make_shared<FakeSSH>();
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();

  Result RunOne(const Runner& runner, const Action& action) {
    auto results = runner.Execute(core::Context::Background(), "!room", {action});
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
    // next line therefore has to handle an empty list itself.
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Result{} : results[0];
  }
  // Gives an empty string when there is no error, so one string comparison covers both the
  // presence and the wording of an error.
  static std::string ErrText(const Result& r) { return r.Err ? r.Err->Message() : ""; }
};

// A thread root takes precedence: with it set the reply goes to the thread, with or without a
// message to answer. Only without a root does inReplyTo select a plain reply.
TEST_F(RunnerTest, RepliesPickPlainReplyOrThreadSend) {
  Runner runner = NewRunner(sender, ssh, logger);
  struct Case {
    Action action;
    SentCall want;
  };
  std::vector<Case> cases = {
      {Reply("hola"), {"SendMarkdown", "!room", "", "", "hola"}},
      {Reply("re", "", "$ev"), {"SendReplyMarkdown", "!room", "$ev", "", "re"}},
      // Both set: one thread reply whose fallback points at the answered message.
      {Reply("th", "$root", "$ev"), {"SendThreadMarkdown", "!room", "$root", "$ev", "th"}},
      {Reply("root only", "$root"), {"SendThreadMarkdown", "!room", "$root", "", "root only"}},
  };
  for (const auto& c : cases) {
    // The sender keeps its calls across all rows, so the count is compared with the one before the
    // action. Exactly one more proves that a reply with both IDs is not sent twice.
    size_t before = sender.Calls().size();
    Result r = RunOne(runner, c.action);
    EXPECT_FALSE(r.Err) << ErrText(r);
    // A reply's output is the text that was sent, and the result carries the action back to the
    // caller.
    EXPECT_EQ(r.Output, c.action.Reply->Content);
    EXPECT_EQ(r.Action.Reply->Content, c.action.Reply->Content);
    auto calls = sender.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const SentCall& got = calls.back();
    EXPECT_EQ(got.op, c.want.op);
    EXPECT_EQ(got.room, c.want.room);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.replyTo, c.want.replyTo);
    EXPECT_EQ(got.text, c.want.text);
  }

  // The sender's error reaches the result unchanged, and the output stays empty although the text
  // was known.
  sender.failOp = "SendMarkdown";
  Result failed = RunOne(runner, Reply("x"));
  EXPECT_EQ(ErrText(failed), "M_FORBIDDEN: not allowed");
  EXPECT_EQ(failed.Output, "");
}

// The first three rows name a handled kind but carry no matching spec. The others have a kind with
// no handler, including the empty one, whose message ends right after the colon and space. The
// runner has a mesh caller here, so a missing caller can't be the cause.
TEST_F(RunnerTest, MissingSpecsAndUnhandledKinds) {
  Runner runner = NewRunnerWithDeviceMesh(sender, ssh, mesh, logger);
  struct Case {
    Action action;
    std::string err;
  };
  std::vector<Case> cases = {
      {Action{.Kind = "reply"}, "nil reply action"},
      {Action{.Kind = "ssh"}, "nil ssh action"},
      {Action{.Kind = "device_mesh"}, "nil device_mesh action"},
      {Action{.Kind = "http"}, "unhandled action kind: http"},
      {Action{.Kind = "llm"}, "unhandled action kind: llm"},
      {Action{.Kind = ""}, "unhandled action kind: "},
  };
  for (const auto& c : cases) {
    Result r = RunOne(runner, c.action);
    EXPECT_EQ(ErrText(r), c.err) << c.action.Kind;
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Action.Kind, c.action.Kind);
  }
  // All rows must be rejected before anything is sent or executed.
  EXPECT_TRUE(sender.Calls().empty());
  EXPECT_TRUE(ssh->specs.empty());
  EXPECT_TRUE(mesh->tools.empty());
}

TEST_F(RunnerTest, SSHOutputJoinsStderrAndPassesErrors) {
  Runner runner = NewRunner(sender, ssh, logger);
  // With empty standard error the output is exactly standard output, trailing newline included,
  // with no "stderr:" part.
  ssh->result = SSHOutput{"up 3 days\n", "", 0};
  Result r = RunOne(runner, SSH("uptime"));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Output, "up 3 days\n");
  ASSERT_EQ(ssh->specs.size(), 1u);
  EXPECT_EQ(ssh->specs[0].Target, "web");
  EXPECT_EQ(ssh->specs[0].Command, "uptime");
  EXPECT_EQ(ssh->specs[0].Timeout, "30s");

  // Only standard error and a non-zero exit: still a result, not an error.
  ssh->result = SSHOutput{"", "no such file", 1};
  r = RunOne(runner, SSH("cat x"));
  EXPECT_FALSE(r.Err);
  // The separator is added even when standard output is empty, hence the leading newline.
  EXPECT_EQ(r.Output, "\nstderr: no such file");

  ssh->result = std::unexpected(core::Error("ssh dial 10.0.0.1:22: connection refused"));
  r = RunOne(runner, SSH("uptime"));
  EXPECT_EQ(ErrText(r), "ssh dial 10.0.0.1:22: connection refused");
  EXPECT_EQ(r.Output, "");

  // A null executor is accepted when the runner is built; the error appears only once an ssh
  // action runs.
  Runner without = NewRunner(sender, nullptr, logger);
  r = RunOne(without, SSH("uptime"));
  EXPECT_EQ(ErrText(r), "ssh action received but Runner has no SSH executor");
}

TEST_F(RunnerTest, DeviceMeshCallsAndValueText) {
  // Built without a mesh caller, so the action fails with a message naming the constructor to use.
  Runner plain = NewRunner(sender, ssh, logger);
  Result r = RunOne(plain, Mesh("shell_exec"));
  EXPECT_EQ(ErrText(r),
            "device_mesh action received but Runner has no DeviceMeshCaller (build with "
            "NewRunnerWithDeviceMesh)");

  Runner runner = NewRunnerWithDeviceMesh(sender, ssh, mesh, logger);
  struct Case {
    json value;
    std::string output;
  };
  // Null becomes empty text and a string is shown without JSON quotes; other values become compact
  // JSON. Object keys come out sorted, so "code" precedes "stdout" although the row lists them the
  // other way round.
  std::vector<Case> cases = {
      {json(), ""},
      {json("plain text"), "plain text"},
      {json{{"stdout", "hi"}, {"code", 0}}, R"({"code":0,"stdout":"hi"})"},
      {json::array({1, "a"}), R"([1,"a"])"},
      {json(42), "42"},
      {json(true), "true"},
  };
  for (const auto& c : cases) {
    mesh->result = c.value;
    // Both members are given as text, and the check after the loop expects them parsed: "ls" as a
    // string and 3 as a number.
    r = RunOne(runner, Mesh("shell_exec", {{"cmd", R"("ls")"}, {"n", "3"}}));
    EXPECT_FALSE(r.Err) << ErrText(r);
    EXPECT_EQ(r.Output, c.output) << c.value.dump();
  }
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // recorded.
  ASSERT_FALSE(mesh->inputs.empty());
  EXPECT_EQ(mesh->tools.back(), "shell_exec");
  EXPECT_EQ(mesh->inputs.back(), (json{{"cmd", "ls"}, {"n", 3}}));

  // No input members: the tool still gets an object.
  mesh->result = json("ok");
  r = RunOne(runner, Mesh("device_info"));
  // An empty object, not null, which nlohmann::json treats as a different value.
  EXPECT_EQ(mesh->inputs.back(), json::object());

  mesh->result = std::unexpected(core::Error("devicemesh: unknown tool \"nope\""));
  r = RunOne(runner, Mesh("nope"));
  EXPECT_EQ(ErrText(r), "devicemesh: unknown tool \"nope\"");

  // Taken before the bad input so the check below can show that parsing fails before the tool is
  // called. The error names the member at fault.
  size_t calls = mesh->tools.size();
  r = RunOne(runner, Mesh("shell_exec", {{"cmd", "not json"}}));
  EXPECT_EQ(ErrText(r), "device_mesh input: invalid JSON value for member \"cmd\"");
  EXPECT_EQ(mesh->tools.size(), calls);
}

// No handler exists for "script", so the middle action fails. Results keep the order of the
// actions, and the second reply is still sent.
TEST_F(RunnerTest, FailureInTheMiddleDoesNotStopTheList) {
  Runner runner = NewRunner(sender, ssh, logger);
  std::vector<Action> actions = {Reply("first"), Action{.Kind = "script"}, Reply("second")};
  auto results = runner.Execute(core::Context::Background(), "!room", actions);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].Err);
  EXPECT_EQ(ErrText(results[1]), "unhandled action kind: script");
  EXPECT_FALSE(results[2].Err);
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "first");
  EXPECT_EQ(calls[1].text, "second");

  std::vector<json> logs;
  for (const auto& line : sink->Lines()) logs.push_back(json::parse(line));
  // One line for the batch plus one for each of the three actions. ASSERT protects the indexing
  // below.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0]["msg"], "effects_batch");
  EXPECT_EQ(logs[0]["level"], "DEBUG");
  EXPECT_EQ(logs[0]["room"], "!room");
  EXPECT_EQ(logs[0]["count"], 3);
  std::vector<std::string> msgs;
  // Starts at 1 to skip the batch line, so logs[1] to logs[3] match results[0] to results[2].
  for (size_t i = 1; i < logs.size(); ++i) msgs.push_back(logs[i]["msg"]);
  EXPECT_THAT(msgs, ::testing::ElementsAre("action_done", "action_failed", "action_done"));
  EXPECT_EQ(logs[2]["level"], "ERROR");
  EXPECT_EQ(logs[2]["action"], "script");
  EXPECT_EQ(logs[2]["err"], "unhandled action kind: script");
  // Only the type is checked, since the measured time varies between runs.
  EXPECT_TRUE(logs[2]["duration_ms"].is_number_integer());
  EXPECT_EQ(logs[1]["level"], "INFO");
  EXPECT_EQ(logs[1]["action"], "reply");
  EXPECT_TRUE(logs[1]["duration_ms"].is_number_integer());
  // The "err" member is left out on success rather than written as an empty string.
  EXPECT_FALSE(logs[1].contains("err"));
}

}  // namespace
}  // namespace shell::effects::testing
