// Device-mesh specs: validation, argument mapping, registration modes and dispatch through a
// recording caller.
#include <gtest/gtest.h>

#include "pkg/devicemesh/registry.h"

namespace {

using json = nlohmann::json;
using namespace pkg::devicemesh;

// Answers every capability with the scripted response and records what it was sent.
class RecordingCaller : public Caller {
 public:
  // The default answer is enough for tests that only look at the request; the others replace it
  // before calling.
  CapabilityResponse answer{.ok = true, .result = json{{"k", "v"}}};
  std::vector<CapabilityRequest> seen;
  // Records the request before answering, so seen also counts calls that are answered with
  // ok=false. The context is ignored.
  core::Result<CapabilityResponse> Call(const core::Context&, const CapabilityRequest& req) override {
    seen.push_back(req);
    return answer;
  }
};

TEST(DeviceMeshRegistry, ValidationAndMapping) {
  // The test keeps its own pointer to the caller it gives the registry, so it can script answers
  // and read the recorded requests afterwards.
  auto caller = std::make_shared<RecordingCaller>();
  ToolRegistry reg(caller);
  RegisterBuiltins(reg, ModeAll);
  // Input can be refused at two stages with different messages. The schema check reports "invalid
  // input" with the path of the bad value; the mapping step then reports "arg mapping" for input
  // that has the right shape but cannot be used, such as an empty argv. Mapping also tidies what
  // it sends: an empty cwd and an empty files list are dropped, and signal "kill" becomes "KILL".
  // A pid of 12.0 passes as an integer, while 12.5 does not.
  struct Case {
    const char* tool;
    const char* input;
    std::string wantErr;    // "" = dispatched
    const char* wantArgs;   // the mapped arguments when dispatched
  } cases[] = {
      {"exec", R"({"argv":["ls",3]})",
       "devicemesh: invalid input for \"exec\": input.argv[1]: expected string, got number", ""},
      {"exec", R"({"argv":["ls"],"shell":"x"})",
       "devicemesh: invalid input for \"exec\": input.shell: unknown field (additionalProperties=false)", ""},
      {"exec", R"({})", "devicemesh: invalid input for \"exec\": input.argv: required field missing", ""},
      {"exec", R"({"argv":[]})", "devicemesh: arg mapping for \"exec\": argv must not be empty", ""},
      {"exec", R"({"argv":["ls","-l"],"timeout_s":5.0,"cwd":""})", "", R"({"argv":["ls","-l"],"timeout_s":5})"},
      {"shell.eval", R"({"cmd":"ls","shell":"zsh"})",
       "devicemesh: invalid input for \"shell.eval\": input.shell: value zsh not in enum [auto bash powershell]", ""},
      {"shell.eval", R"({"cmd":""})", "devicemesh: arg mapping for \"shell.eval\": cmd must not be empty", ""},
      {"proc.kill", R"({"pid":12.0,"signal":"kill"})", "", R"({"pid":12,"signal":"KILL"})"},
      {"proc.kill", R"({"pid":12.5})",
       "devicemesh: invalid input for \"proc.kill\": input.pid: expected integer, got number (12.5)", ""},
      {"docker.logs", R"({"container":"web"})", "", R"({"container":"web"})"},
      {"fs.write", R"({"path":"/a"})", "devicemesh: arg mapping for \"fs.write\": fs.write requires content or content_b64", ""},
      {"git.commit", R"({"repo":"r","message":"m","files":[]})", "", R"({"repo":"r","message":"m"})"},
      {"docker.list", R"({"all":true})", "", R"({"all":true})"},
      {"nope", "{}", "devicemesh: unknown tool \"nope\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    // The caller is shared by all cases, so without this the count of one request would fail from
    // the second dispatched case on.
    caller->seen.clear();
    auto r = reg.Call(core::Context::Background(), c.tool, json::parse(c.input));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(caller->seen.size(), 1u);
      // nlohmann compares numbers by value, so 5 and 5.0 are equal here; the check pins the values
      // and the exact set of keys, not the number type.
      EXPECT_EQ(caller->seen[0].args, json::parse(c.wantArgs));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      // Refused input must not reach the device, so nothing may have been recorded.
      EXPECT_TRUE(caller->seen.empty());
    }
  }
}

TEST(DeviceMeshRegistry, ResultsAndRefusals) {
  auto caller = std::make_shared<RecordingCaller>();
  ToolRegistry reg(caller);
  RegisterBuiltins(reg, ModeUser);
  // The exec result is brought to a fixed shape: stdout is kept, the unknown key extra is dropped,
  // and the absent stderr and exit_code are filled in as "" and 0.
  caller->answer = {.ok = true, .result = json{{"stdout", "hi"}, {"extra", 1}}};
  auto exec = reg.Call(core::Context::Background(), "exec", json{{"argv", {"echo"}}});
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, json::parse(R"({"stdout":"hi","stderr":"","exit_code":0})"));
  // A successful answer with a null result must come back as an empty object, not as null.
  caller->answer = {.ok = true, .result = nullptr};
  auto eval = reg.Call(core::Context::Background(), "shell.eval", json{{"cmd", "ls"}});
  ASSERT_TRUE(eval);
  EXPECT_EQ(*eval, json::object());
  caller->answer = {.ok = false, .error = "denied"};
  auto denied = reg.Call(core::Context::Background(), "fs.read", json{{"path", "/x"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "devicemesh: fs.read: denied");
  // A refusal without any text still has to yield a readable message, so a standard sentence takes
  // the place of the error.
  caller->answer = {.ok = false};
  auto silent = reg.Call(core::Context::Background(), "fs.read", json{{"path", "/x"}});
  EXPECT_EQ(silent.error().Message(), "devicemesh: fs.read: capability returned ok=false with no error message");
  // Registration works without a caller; the error appears only when a valid call is about to be
  // dispatched.
  ToolRegistry noClient(nullptr);
  RegisterBuiltins(noClient, ModeUser);
  EXPECT_EQ(noClient.Call(core::Context::Background(), "fs.stat", json{{"path", "/"}}).error().Message(),
            "devicemesh: registry has no Client (cannot dispatch \"fs.stat\")");
}

TEST(DeviceMeshRegistry, ModesAndFilter) {
  // Modes are case-sensitive: "ALL" is not "all" and gets the same 14 tools as "user" and the
  // empty mode. The user and sudo sets overlap, since shell.eval is callable in user mode and is
  // listed for sudo too, which is why 14 and 3 add up to more than 16.
  struct Case {
    std::string mode;
    size_t count;
  } cases[] = {{"user", 14}, {"", 14}, {"ALL", 14}, {"all", 16}, {"sudo", 3}};
  for (const auto& c : cases) {
    ToolRegistry reg(nullptr);
    auto names = RegisterBuiltins(reg, c.mode);
    EXPECT_EQ(names.size(), c.count) << c.mode;
    EXPECT_EQ(reg.Len(), c.count);
  }
  auto sudo = NewToolRegistry(nullptr);
  EXPECT_EQ(RegisterBuiltins(*sudo, "sudo"), (std::vector<std::string>{"shell.eval", "pkg.install", "proc.kill"}));
  EXPECT_TRUE(sudo->Get("shell.eval")->RequiresApproval);
  // Filtering only narrows a registry: exec is allowed here but was not registered in sudo mode,
  // so nothing is left.
  EXPECT_EQ(FilterByAllowed(sudo, {"exec"})->Len(), 0u);
  auto user = NewToolRegistry(nullptr);
  RegisterBuiltins(*user, "user");
  // pkg.install drops out because user mode does not register it, and the names come back with
  // fs.list first although the allowed list starts with fs.read.
  EXPECT_EQ(FilterByAllowed(user, {"fs.read", "fs.list", "pkg.install"})->Names(),
            (std::vector<std::string>{"fs.list", "fs.read"}));
  // An empty allowed list means no restriction, and the very same registry is returned, not a
  // copy.
  EXPECT_EQ(FilterByAllowed(user, {}), user);
  EXPECT_EQ(FilterByAllowed(nullptr, {"x"}), nullptr);
  auto specs = BuiltinSpecs();
  ASSERT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs[2].Description,
            "Read a file on the remote device. Returns content_b64 (base64) or content (utf8), size, mtime. "
            "Use max_bytes to cap large files.");
}

}  // namespace
