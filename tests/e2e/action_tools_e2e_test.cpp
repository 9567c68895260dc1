// The file, HTTP and SSH tools through the real launcher: the scriptable model asks for a
// file write, an SSH command on a real sshd (started by the test on a loopback port with its
// own keys), a read outside the allowed directory and a chained SSH command; the tool results
// the model gets back and the files on disk are checked.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/subprocess.h"
#include "tests/common/temp_dir.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/fake_openai.h"
#include "tests/support/homeserver.h"
#include "tests/support/sshd.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;

constexpr const char* kOpsAgent = "ops-bot";
constexpr const char* kOpsAgentUser = "@ops-bot:localhost";

class ActionToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::TestSshd::Available()) << "openssh-server is not installed";
    ASSERT_EQ(sshd.Start(), "");
    auto direct = e2e::StartWithDirectRoom(hs, kOpsAgent, tokens);
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    dm = *direct;
    ASSERT_TRUE(model.Start().has_value());
    model.SetResponder(
        [](const FakeChatRequest& r) { return FakeChatReply::Text("eco: " + r.LastUserText()); });
    files = work.Path() + "/files";
    fs::create_directories(files);
    outside = work.Path() + "/outside.txt";
    std::ofstream(outside) << "SECRET";
  }

  void TearDown() override {
    proc.Kill();
    if (HasFailure()) std::cerr << "--- agent log\n" << work.LogOf(kOpsAgent);
    model.Stop();
  }

  void writeAgent() {
    work.WriteAgent(
        kOpsAgent,
        e2e::AgentSection(kOpsAgent, "Ops Bot", "agent", "  description: Operaciones.\n") +
            e2e::ModelSection("openai", "m", model.BaseURL(), "E2E_MODEL_KEY",
                              "  tool_use:\n    enabled: true\n    max_iterations: 5\n") +
            e2e::MatrixSection(kOpsAgent) +
            "tools:\n  file_ops:\n    enabled: true\n    allowed_paths: [files]\n"
            "  ssh:\n    enabled: true\n    allowed_targets: [local]\n"
            "    allowed_commands: [uptime, cat, head, id]\n    timeout: 60s\n"
            "ssh:\n  defaults:\n    user: " +
            sshd.CurrentUser() + "\n    key_file_env: E2E_SSH_KEY\n    known_hosts: " +
            sshd.KnownHosts() + "\n  targets:\n    local:\n      hosts: [127.0.0.1]\n"
            "      port: " + std::to_string(sshd.Port()) + "\n");
  }

  void startLauncher() {
    hs.ClearRequests();
    auto env = e2e::WithTokens({"E2E_MODEL_KEY=sk-e2e", "E2E_SSH_KEY=" + sshd.UserKey()}, tokens,
                               {kOpsAgent});
    ASSERT_TRUE(proc.Start(work, hs, {.env = std::move(env), .captureStderr = false}));
    ASSERT_TRUE(e2e::WaitSyncing(hs, kOpsAgent, 30s)) << "the agent never synced";
  }

  // Sends body and returns the agent's final answer (its first reply that is not a notice).
  std::string ask(const std::string& body) {
    auto sent = hs.Send(dm, "alice", json{{"msgtype", "m.text"}, {"body", body}});
    if (!sent) return "<send failed>";
    auto ev = e2e::WaitAnswer(hs, dm, kOpsAgentUser, *sent, 60s);
    return ev ? ev->Body() : "<no answer to " + body + ">";
  }

  // The tool results the model received in its last request, by call id.
  std::map<std::string, std::string> toolResults() {
    std::map<std::string, std::string> out;
    auto reqs = model.ChatRequests();
    if (reqs.empty()) return out;
    for (const auto& m : reqs.back().json["messages"]) {
      if (m["role"] == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
    }
    return out;
  }

  testutil::TempDir sshdDir{"e2e-sshd"};
  testsupport::TestSshd sshd{sshdDir.Path()};
  testsupport::Homeserver hs;
  testsupport::FakeOpenAI model;
  std::map<std::string, std::string> tokens;
  e2e::WorkDir work{"action-e2e"};
  std::string dm, files, outside;
  e2e::Launcher proc;
};

TEST_F(ActionToolsE2E, ModelWritesAFileAndReadsItBackOverSSH) {
  writeAgent();
  startLauncher();
  const std::string note = files + "/notes/hola.txt";

  // 1. write_file into a directory that does not exist yet.
  model.Enqueue(FakeChatReply::Calls(
      {{"w1", "write_file", json{{"path", "files/notes/hola.txt"}, {"content", "hola mundo"}}.dump()}}));
  // 2. The same file over SSH, a read outside the allowed directory, a chained command.
  model.Enqueue(FakeChatReply::Calls(
      {{"s1", "ssh_command", json{{"target", "local"}, {"command", "cat " + note}}.dump()},
       {"r1", "read_file", json{{"path", outside}}.dump()},
       {"s2", "ssh_command", json{{"target", "local"}, {"command", "id\nrm -rf /tmp/x"}}.dump()},
       {"s3", "ssh_command", json{{"target", "prod"}, {"command", "uptime"}}.dump()}}));
  model.Enqueue(FakeChatReply::Text("listo"));
  EXPECT_EQ(ask("guarda una nota y léela por ssh"), "listo");

  std::ifstream in(note);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hola mundo");

  auto reqs = model.ChatRequests();
  ASSERT_EQ(reqs.size(), 3u);
  std::map<std::string, std::string> first;
  for (const auto& m : reqs[1].json["messages"]) {
    if (m["role"] == "tool") first[m.value("tool_call_id", "")] = m.value("content", "");
  }
  EXPECT_EQ(first["w1"], "wrote 10 bytes to " + fs::canonical(files).string() + "/notes/hola.txt");

  auto results = toolResults();
  EXPECT_EQ(results["s1"], "hola mundo");
  EXPECT_EQ(results["r1"], "error: path \"" + outside + "\" not under any allowed path");
  EXPECT_EQ(results["s2"], "error: ssh command contains disallowed shell syntax \"\\n\"");
  EXPECT_EQ(results["s3"], "error: ssh target \"prod\" not in allowed list");

  const std::string log = work.LogOf(kOpsAgent);
  EXPECT_EQ(e2e::CountMsg(log, "ssh_exec_start"), 1) << log;
  EXPECT_EQ(e2e::CountMsg(log, "ssh_exec_end"), 1);
  EXPECT_NE(log.find("\"component\":\"ssh\""), std::string::npos);
}

// The launcher's peak resident memory (kB), from /proc.
long peakMemoryKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A command allowed by its prefix cannot start a second one through process substitution:
// bash never runs the touch.
TEST_F(ActionToolsE2E, ProcessSubstitutionIsRefused) {
  writeAgent();
  startLauncher();
  const std::string marker = work.Path() + "/substituted";
  model.Enqueue(FakeChatReply::Calls(
      {{"p1", "ssh_command", json{{"target", "local"}, {"command", "uptime <(touch " + marker + ")"}}.dump()},
       {"p2", "ssh_command", json{{"target", "local"}, {"command", "cat >(touch " + marker + ")"}}.dump()}}));
  model.Enqueue(FakeChatReply::Text("listo"));
  EXPECT_EQ(ask("¿cuánto lleva encendido?"), "listo");
  auto results = toolResults();
  EXPECT_EQ(results["p1"], "error: ssh command contains disallowed shell syntax \"<(\"");
  EXPECT_EQ(results["p2"], "error: ssh command contains disallowed shell syntax \">(\"");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kOpsAgent), "ssh_exec_start"), 0);
}

// 400 MB on standard output: the model gets the first 64 KiB and a note, and the launcher's
// memory never holds the rest.
TEST_F(ActionToolsE2E, HugeOutputIsCutAndNeverHeldInMemory) {
  writeAgent();
  startLauncher();
  model.Enqueue(FakeChatReply::Calls(
      {{"big", "ssh_command",
        json{{"target", "local"}, {"command", "head -c 400000000 /dev/zero"}}.dump()}}));
  model.Enqueue(FakeChatReply::Text("listo"));
  EXPECT_EQ(ask("genera mucha salida"), "listo");
  const std::string result = toolResults()["big"];
  EXPECT_EQ(result, std::string(65536, '\0') + "\n... (truncated, 399934464 more bytes dropped)");
  const long peak = peakMemoryKiB(proc->Pid());
  ASSERT_GT(peak, 0);
  // The old code peaked above 500 MB here; the launcher itself needs a few tens of MB.
  EXPECT_LT(peak, 150 * 1024) << "peak resident memory " << peak << " kB";
  EXPECT_EQ(e2e::CountMsg(work.LogOf(kOpsAgent), "ssh_exec_end"), 1);
}

}  // namespace
