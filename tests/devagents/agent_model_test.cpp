// The agent with a real provider talking to the fake OpenAI-compatible server: the model
// configuration steps, a tool call of a catalogue tool, the fallback, and the audit trail.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/devagents/agent_fixture.h"
#include "tests/support/fake_openai.h"

namespace {

using agenttest::AgentFixture;
using testsupport::FakeChatReply;
using testsupport::FakeOpenAI;

// Points the agent's primary model at a local fake server, so requests pass through the real
// provider code and can be inspected afterwards.
class AgentModel : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The server has to be running before BaseURL is read for the configuration below.
    ASSERT_TRUE(primary.Start().has_value());
    cfg.llm.primary.provider = "openai";
    cfg.llm.primary.model = "primary-model";
    cfg.llm.primary.base_url = primary.BaseURL();
  }
  core::Result<std::unique_ptr<devagents::Agent>> Try() {
    return devagents::Agent::New(std::make_shared<const config::AgentConfig>(cfg), {}, {}, logger);
  }
  // Turns off the fixture's own model, so the provider named in cfg is the one that answers.
  devagents::Agent& BuildReal() { return Build({}, {}, /*withModel=*/false); }

  // Reads one JSON value per line. A malformed line makes parse throw, which fails the test; a
  // file that cannot be opened gives an empty list.
  std::vector<nlohmann::json> AuditLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  FakeOpenAI primary;
};

// An unknown name is fatal for the primary model but not for the fallback: there the agent is
// built and one warning is logged.
TEST_F(AgentModel, ProviderNamesAtConstruction) {
  cfg.llm.primary.provider = "nope";
  auto a = Try();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "primary LLM: unknown LLM provider: nope");

  cfg.llm.primary.provider = "openai";
  cfg.llm.fallback.provider = "nope";
  auto b = Try();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto warn = LogRecords("fallback LLM config error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["err"], "unknown LLM provider: nope");
  EXPECT_EQ(warn[0]["component"], "llm");
}

TEST_F(AgentModel, ToolCallThroughTheProviderWithAudit) {
  cfg.llm.tool_use.enabled = true;
  cfg.security.audit.enabled = true;
  cfg.security.audit.log_file = (workDir / "audit" / "trail.jsonl").string();
  BuildReal();
  // Replies are served in the order queued. The first request gets a tool call, the agent runs the
  // tool and sends its result in a second request, and that one gets the final text.
  primary.Enqueue(FakeChatReply::Calls({{"call_1", "current_time", "{}"}}));
  primary.Enqueue(FakeChatReply::Text("Son las doce."));

  auto m = Message("que hora es", true, false);
  Handle(m);

  // The tool call is announced in the room before the answer is posted.
  EXPECT_EQ(PostBodies(),
            (std::vector<std::string>{"🔨 current_time", "Son las doce."}));
  auto reqs = primary.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is the interesting one, as it repeats the conversation with the assistant's
  // call and the tool's result added.
  const auto& body = reqs[1].json;
  EXPECT_EQ(body["model"], "primary-model");
  ASSERT_EQ(body["messages"].size(), 4u);  // system, user, assistant with call, tool
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "Eres un agente de pruebas.");
  EXPECT_EQ(body["messages"][3]["role"], "tool");
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "call_1");
  // The result depends on the clock, so only its presence is checked.
  EXPECT_FALSE(body["messages"][3]["content"].get<std::string>().empty());

  auto lines = AuditLines(cfg.security.audit.log_file);
  std::vector<std::string> types;
  for (auto& l : lines) types.push_back(l["event_type"]);
  // The order follows the turn: the message, the reply asking for the tool, the tool run, and the
  // reply with the text.
  EXPECT_EQ(types, (std::vector<std::string>{"message_received", "llm_request", "tool_exec",
                                             "llm_request"}));
  EXPECT_EQ(lines[0]["sender_id"], alice);
  EXPECT_EQ(lines[0]["room_id"], room);
  EXPECT_EQ(lines[0]["detail"], "is_dm=true is_mention=false");
  // The first reply holds only a tool call, hence length 0. The last one is "Son las doce.", 13
  // characters, with no call.
  EXPECT_EQ(lines[1]["detail"],
            "provider=openai model=primary-model content_len=0 tool_calls=1");
  EXPECT_FALSE(lines[1].contains("sender_id"));
  EXPECT_TRUE(lines[2]["detail"].get<std::string>().starts_with("tool=current_time duration_ms="));
  EXPECT_EQ(lines[3]["detail"],
            "provider=openai model=primary-model content_len=13 tool_calls=0");
  EXPECT_TRUE(Logged("audit trail enabled"));
}

TEST_F(AgentModel, AuditOfCommandsAndModelErrors) {
  cfg.security.audit.enabled = true;
  cfg.security.audit.log_file = (workDir / "trail.jsonl").string();
  // Only the listed event types reach the file. Both messages below would otherwise add a
  // message_received line, and the count of two would not hold.
  cfg.security.audit.include = {"command_exec", "llm_error"};
  auto& agent = BuildReal();
  agent.RegisterCommand({"saluda", {"s"}, "", "", false},
                        [](const core::Context&, const pkg::decision::MessageContext&) {
                          return "hola";
                        });
  // A single failure is queued and meant for the second message; the command is answered by its
  // handler without the model.
  primary.Enqueue(FakeChatReply::Error(500, "boom"));
  Handle(Message("!s", false, false, "s"));
  Handle(Message("que tal", true, false));

  EXPECT_EQ(PostBodies(), (std::vector<std::string>{"hola", "Sorry, I encountered an error."}));
  auto lines = AuditLines(cfg.security.audit.log_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event_type"], "command_exec");
  // The message used the alias "s", but the trail records the command's full name.
  EXPECT_EQ(lines[0]["detail"], "command=saluda");
  EXPECT_EQ(lines[1]["event_type"], "llm_error");
  // Compares only the start, which leaves the provider's error wording free to change. The room
  // sees a fixed apology, not the server's "boom".
  EXPECT_TRUE(lines[1]["detail"].get<std::string>().starts_with(
      "provider=openai model=primary-model error="));
  EXPECT_EQ(LogRecords("LLM call failed").size(), 1u);
}

TEST_F(AgentModel, FallbackAnswersWhenPrimaryFails) {
  // A second server with its own queue and request list, which makes it possible to tell which of
  // the two models answered.
  FakeOpenAI fallback;
  ASSERT_TRUE(fallback.Start().has_value());
  cfg.llm.fallback.provider = "openai";
  cfg.llm.fallback.base_url = fallback.BaseURL();
  cfg.llm.fallback.model = "fallback-model";
  BuildReal();
  primary.Enqueue(FakeChatReply::Error(503, "overloaded"));
  fallback.Enqueue(FakeChatReply::Text("desde el respaldo"));

  Handle(Message("hola", true, false));

  // Only the fallback's text is posted: the primary's failure stays out of the room and shows in
  // the log.
  EXPECT_EQ(PostBodies(), std::vector<std::string>{"desde el respaldo"});
  ASSERT_EQ(fallback.ChatRequests().size(), 1u);
  // The fallback request must carry its own model name, not the one configured for the primary.
  EXPECT_EQ(fallback.ChatRequests()[0].json["model"], "fallback-model");
  EXPECT_EQ(LogRecords("llm_fallback_triggered").size(), 1u);
}

}  // namespace
