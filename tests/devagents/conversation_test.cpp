// The conversation loop: system prompt, tools offered, tool calls with notices and access
// checks, the iteration limit, and the windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "shell/memory/sqlite_store.h"
#include "tests/devagents/agent_fixture.h"

namespace {

using agenttest::AgentFixture;
using agenttest::Calls;
using agenttest::MakeACL;
using agenttest::Text;
using pkg::llm::ToolCall;

// Adds tools whose runs can be counted, so a test can tell a tool that ran from one the model
// merely asked for. The agent is made by Build, so each test fills cfg first, then calls Build,
// and only then registers tools or scripts replies.
class Conversation : public AgentFixture {
 protected:
  // A tool that records how often it ran and answers with its argument.
  void AddEchoTool(const std::string& name) {
    // The tool goes into the registry of the agent that agentPtr holds at this moment. A later
    // Build makes another agent, which needs its own AddEchoTool call.
    tools::Tool t;
    t.Def = tools::Def{name, "Echoes its text.", {{"text", "string", "what to echo", true}}};
    t.Exec = [this, name](const core::Context&, const tools::Args& args) {
      // Counted before the "fail" check, so a run that ends in an error counts as well.
      ++toolRuns;
      std::string text = tools::GetString(args, "text");
      if (text == "fail") return tools::Result::Fail(name + ": it failed");
      return tools::Result::Ok("echo:" + text);
    };
    devagents::AgentTestPeer::Tools(*agentPtr).Register(std::move(t));
  }
  // One counter for all echo tools of a test, whatever their names; Build does not reset it.
  std::atomic<int> toolRuns{0};
};

// One full turn: the model asks for two tools, gets both results in a second request and then
// answers. One of the two calls fails on purpose, which must not end the turn or keep the other
// result from the model.
TEST_F(Conversation, ToolCallRoundTrip) {
  cfg.llm.tool_use.enabled = true;
  cfg.llm.primary.model = "m1";
  cfg.llm.primary.max_tokens = 321;
  cfg.llm.primary.temperature = 0.25;
  Build();
  AddEchoTool("echo_tool");
  // Both calls come in a single reply, so the turn needs two requests in all: this reply and the
  // closing text.
  model.Script({Calls({ToolCall{"call-1", "echo_tool", R"({"text":"hola"})"},
                       ToolCall{"call-2", "echo_tool", R"({"text":"fail"})"}}),
                Text("listo")});

  auto m = Message("usa la tool", true, false);
  Handle(m);

  // One notice per call, in the order of the calls, before the answer. The failing call has its
  // notice too, since the notice does not depend on the result.
  EXPECT_EQ(PostBodies(), (std::vector<std::string>{"🔨 echo_tool",
                                                    "🔨 echo_tool", "listo"}));
  auto posts = Posts();
  EXPECT_EQ(posts[0].content["m.relates_to"]["m.in_reply_to"]["event_id"], m.EventID);
  // The notice's emphasis is sent as HTML, not rendered from Markdown.
  EXPECT_EQ(posts[0].content["format"], "org.matrix.custom.html");
  EXPECT_EQ(posts[0].content["formatted_body"], "🔨 <em>echo_tool</em>");
  EXPECT_EQ(toolRuns, 2);

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Model, "m1");
  EXPECT_EQ(reqs[0].MaxTokens, 321);
  EXPECT_DOUBLE_EQ(reqs[0].Temperature, 0.25);
  EXPECT_FALSE(reqs[0].Stream);
  // An empty std::function converts to false: no streaming callback may be set when Stream is off.
  EXPECT_FALSE(static_cast<bool>(reqs[0].StreamFunc));
  // Every registered tool is offered, the catalogue's and ours.
  EXPECT_EQ(reqs[0].Tools, devagents::AgentTestPeer::Tools(*agentPtr).ToLLMSpecs());
  EXPECT_TRUE(std::ranges::any_of(reqs[0].Tools, [](auto& t) { return t.Name == "echo_tool"; }));

  // The second request holds the question, the assistant turn with both calls and one tool message
  // per call: 1 + 1 + 2 = 4. Each tool message carries the ID of its call, which is how the model
  // matches results to calls.
  const auto& msgs = reqs[1].Messages;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "usa la tool");
  EXPECT_EQ(msgs[1].Role, "assistant");
  ASSERT_EQ(msgs[1].ToolCalls.size(), 2u);
  EXPECT_EQ(msgs[1].ToolCalls[0].ID, "call-1");
  EXPECT_EQ(msgs[2], (pkg::llm::Message{"tool", "echo:hola", "call-1", {}}));
  // A failure goes back to the model as text with "error: " in front, so the model can react to
  // it.
  EXPECT_EQ(msgs[3], (pkg::llm::Message{"tool", "error: echo_tool: it failed", "call-2", {}}));

  // Only the user turn and the final answer are kept.
  auto window = devagents::AgentTestPeer::Window(*agentPtr, room);
  // The calls and their results serve this turn only; a later turn sees just the question and
  // "listo".
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[1], (pkg::llm::Message{"assistant", "listo", "", {}}));
  EXPECT_EQ(LogRecords("tool execution error").size(), 1u);
}

// The model asks for tools although none were offered. Each call still gets an answer, so the loop
// goes on to a second request and the user receives "fin". The second call names matrix_send,
// which would post to a room if it ran.
TEST_F(Conversation, ToolCallsRunNothingWhenToolUseIsOff) {
  cfg.llm.tool_use.enabled = false;
  Build();
  AddEchoTool("echo_tool");
  model.Script({Calls({ToolCall{"c1", "echo_tool", R"({"text":"x"})"},
                       ToolCall{"c2", "matrix_send", R"({"room_id":"!r","message":"hi"})"}}),
                Text("fin")});
  Handle(Message("hazlo", true, false));

  EXPECT_EQ(PostBodies(), std::vector<std::string>{"fin"});  // no notice, nothing sent
  EXPECT_EQ(toolRuns, 0);
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].Tools.empty());
  // Indexes 0 and 1 are the question and the assistant turn with the calls, so the tool answers
  // start at 2.
  EXPECT_EQ(reqs[1].Messages[2].Content, "error: echo_tool: tool use is disabled for this agent");
  EXPECT_EQ(reqs[1].Messages[3].Content,
            "error: matrix_send: tool use is disabled for this agent");
  EXPECT_EQ(LogRecords("tool call refused: no tools offered").size(), 2u);
}

TEST_F(Conversation, EmptyAnswerSendsNothing) {
  Build();
  // Warnings expected so far. The log is not emptied between the two answers, so the count must
  // rise by exactly one each time.
  size_t n = 0;
  // An answer of nothing but blanks, tabs and newlines counts as empty, just like "".
  for (std::string empty : {"", " \n\t "}) {
    SCOPED_TRACE("answer \"" + empty + "\"");
    pkg::llm::CompletionResponse r = Text(empty);
    // Set to a recognisable value to show that the warning passes on the reason the model gave.
    r.FinishReason = "content_filter";
    model.Script({r});
    Handle(Message("hola", true, false));
    EXPECT_TRUE(PostBodies().empty());
    auto warn = LogRecords("model gave an empty answer, nothing sent");
    ASSERT_EQ(warn.size(), ++n);
    EXPECT_EQ(warn.back()["level"], "WARN");
    EXPECT_EQ(warn.back()["finish_reason"], "content_filter");
  }
  // Only the user turns are in the conversation.
  for (const auto& m : devagents::AgentTestPeer::Window(*agentPtr, room)) EXPECT_EQ(m.Role, "user");
}

TEST_F(Conversation, DeniedToolIsNotRunAndSendsNoNotice) {
  cfg.llm.tool_use.enabled = true;
  // Alice may ask and may use tools whose names match echo_*. The name "secret" matches neither
  // entry, so it is refused while echo_ok runs.
  Build(MakeACL({{{"@alice:localhost"}, {"ask", "tool:echo_*"}}}));
  AddEchoTool("echo_ok");
  AddEchoTool("secret");
  model.Script({Calls({ToolCall{"c1", "secret", R"({"text":"x"})"},
                       ToolCall{"c2", "echo_ok", R"({"text":"y"})"}}),
                Text("fin")});
  Handle(Message("hazlo", true, false));

  EXPECT_EQ(PostBodies(), (std::vector<std::string>{"🔨 echo_ok", "fin"}));
  // Both tools share the counter, so 1 together with the "echo:y" result below shows that only
  // echo_ok ran.
  EXPECT_EQ(toolRuns, 1);
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The refusal is returned as the result of call c1, so the model learns of it and no call is
  // left without an answer. The refusal concerns that call alone; the next one in the same reply
  // is still carried out.
  EXPECT_EQ(reqs[1].Messages[2].Content, "error: permission denied for tool secret");
  EXPECT_EQ(reqs[1].Messages[2].ToolCallID, "c1");
  EXPECT_EQ(reqs[1].Messages[3].Content, "echo:y");
  auto denied = LogRecords("tool_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["tool"], "secret");
  EXPECT_EQ(denied[0]["sender"], alice);
}

// A model that keeps asking for tools is stopped after max_iterations requests. Zero and negative
// settings mean the default of 5, not "no tools" or "no limit".
TEST_F(Conversation, IterationLimit) {
  struct Limit {
    int configured;
    size_t calls;
  };
  for (Limit l : {Limit{2, 2}, Limit{0, 5}, Limit{-3, 5}}) {
    SCOPED_TRACE(l.configured);
    cfg.llm.tool_use.enabled = true;
    cfg.llm.tool_use.max_iterations = l.configured;
    Build();
    AddEchoTool("echo_tool");
    // A new model for each case, so its request count starts at zero.
    agenttest::ScriptedModel looping;
    // The test relies on this one reply being given again for each request, so the loop can end
    // only at the limit.
    looping.Script({Calls({ToolCall{"c", "echo_tool", R"({"text":"otra vez"})"}})});
    devagents::AgentTestPeer::SetLLM(*agentPtr, looping.Func());
    // Posts of the earlier cases are still there, so the check below counts from this number.
    auto before = Posts().size();

    Handle(Message("bucle", true, false));

    EXPECT_EQ(looping.Requests().size(), l.calls);
    auto bodies = PostBodies();
    // Each request brings one notice, and the closing text is one more post: with a limit of 2
    // that makes 2 + 1 = 3 new posts.
    ASSERT_EQ(bodies.size(), before + l.calls + 1);
    EXPECT_EQ(bodies.back(),
              "I've reached the maximum number of tool iterations. Here's what I found so far.");
    auto window = devagents::AgentTestPeer::Window(*agentPtr, room);
    ASSERT_FALSE(window.empty());
    // The closing text is kept in the window as the turn's answer, so the next turn starts from a
    // finished exchange.
    EXPECT_EQ(window.back().Content, bodies.back());
    auto warn = LogRecords("tool-use loop reached max iterations");
    ASSERT_FALSE(warn.empty());
    // The log gives the limit in force, not the configured one: 5 for both 0 and -3.
    EXPECT_EQ(warn.back()["max"], static_cast<int>(l.calls));
  }
}

// The tool is registered and still missing from the request: what is offered depends on the
// setting, not just on the registry. ToolCallRoundTrip covers the enabled side.
TEST_F(Conversation, ToolsOfferedOnlyWhenEnabled) {
  cfg.llm.tool_use.enabled = false;
  Build();
  AddEchoTool("echo_tool");
  Handle(Message("hola", true, false));
  ASSERT_EQ(model.Requests().size(), 1u);
  EXPECT_TRUE(model.Requests()[0].Tools.empty());
}

// Four model calls on one agent, with the file changed between them and no new Build. A prompt
// kept from an earlier call would show up as a wrong text in one of the requests.
TEST_F(Conversation, SystemPromptFileReadOnEveryCall) {
  cfg.llm.reasoning.system_prompt_file = "prompt.md";
  cfg.personality.role = "Asistente de pruebas";
  Build();
  auto key = room;
  auto m = Message("x", true, false);

  // Missing file: the description, a warning each call.
  ASSERT_TRUE(devagents::AgentTestPeer::RunLLM(*agentPtr, m, key).has_value());
  WriteFile(workDir / "prompt.md", "Primera version.\n");
  ASSERT_TRUE(devagents::AgentTestPeer::RunLLM(*agentPtr, m, key).has_value());
  WriteFile(workDir / "prompt.md", "Segunda version.");
  ASSERT_TRUE(devagents::AgentTestPeer::RunLLM(*agentPtr, m, key).has_value());
  // A directory in its place is a failed read, not an empty prompt.
  std::filesystem::remove(workDir / "prompt.md");
  std::filesystem::create_directory(workDir / "prompt.md");
  ASSERT_TRUE(devagents::AgentTestPeer::RunLLM(*agentPtr, m, key).has_value());

  auto personality = pkg::personality::BuildPersonalityPrompt(
      pkg::personality::FromConfig(cfg.personality));
  ASSERT_FALSE(personality.empty());
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // With no readable file the description takes its place. The personality text follows after a
  // blank line in either case.
  EXPECT_EQ(reqs[0].SystemPrompt, "Eres un agente de pruebas.\n\n" + personality);
  EXPECT_EQ(reqs[3].SystemPrompt, reqs[0].SystemPrompt);
  // The file's text is used as it is: its own final newline plus the two that join the parts make
  // three. The second version has no final newline, hence two.
  EXPECT_EQ(reqs[1].SystemPrompt, "Primera version.\n\n\n" + personality);
  EXPECT_EQ(reqs[2].SystemPrompt, "Segunda version.\n\n" + personality);
  auto warn = LogRecords("failed to load system_prompt_file, using description");
  // One warning for the missing file and one for the directory; the two good reads log nothing.
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[0]["path"], (workDir / "prompt.md").string());
}

// With no personality set, the prompt is exactly the description, without the blank line that
// would otherwise join the two parts.
TEST_F(Conversation, EmptyPersonalityAddsNothing) {
  Build();
  ASSERT_TRUE(devagents::AgentTestPeer::RunLLM(*agentPtr, Message("x", true, false), room));
  ASSERT_EQ(model.Requests().size(), 1u);
  EXPECT_EQ(model.Requests()[0].SystemPrompt, "Eres un agente de pruebas.");
  // Nothing in the window yet: the message itself is the conversation.
  EXPECT_EQ(model.Requests()[0].Messages,
            (std::vector<pkg::llm::Message>{{"user", "x", "", {}}}));
}

TEST_F(Conversation, WindowKeepsNewestTurns) {
  cfg.memory.enabled = false;
  cfg.memory.window_size = 3;  // ignored without memory: 20 turns
  Build();
  // No replies are scripted, so each question is answered with "ok". Twelve turns make 24
  // messages.
  for (int i = 0; i < 12; ++i) Handle(Message("turno " + std::to_string(i), true, false));
  auto window = devagents::AgentTestPeer::Window(*agentPtr, room);
  ASSERT_EQ(window.size(), 20u);
  // Of the 24 messages the 4 oldest are dropped, which are turns 0 and 1 with their answers.
  EXPECT_EQ(window.front().Content, "turno 2");
  EXPECT_EQ(window.back().Content, "ok");
  // The last call saw a full window ending with its question.
  ASSERT_EQ(model.Requests().back().Messages.size(), 20u);
  EXPECT_EQ(model.Requests().back().Messages.back().Content, "turno 11");
}

// After the clearing, the same room can be used again and its next request holds the new question
// alone.
TEST_F(Conversation, ClearWindowEmptiesTheConversation) {
  Build();
  Handle(Message("hola", true, false));
  ASSERT_EQ(devagents::AgentTestPeer::Window(*agentPtr, room).size(), 2u);
  agentPtr->ClearWindow(room);
  EXPECT_TRUE(devagents::AgentTestPeer::Window(*agentPtr, room).empty());
  Handle(Message("otra", true, false));
  EXPECT_EQ(model.Requests().back().Messages,
            (std::vector<pkg::llm::Message>{{"user", "otra", "", {}}}));
}

// The same conversation with a database behind the window. Tests here often end one agent and
// build another on the same work directory to see what was kept.
class ConversationMemory : public Conversation {
 protected:
  void SetUp() override {
    Conversation::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // checked for here.
    if (HasFatalFailure()) return;
    cfg.memory.enabled = true;
    cfg.tools.memory.enabled = true;
  }
  // Where the database lies when cfg.memory.db_path is not set. Tests open this file themselves to
  // check or prepare rows.
  std::string DbPath() const { return (workDir / "data" / "memory.db").string(); }
};

TEST_F(ConversationMemory, WindowRefilledFromTheStoreAfterRestart) {
  Build();
  model.Script({Text("uno")});
  Handle(Message("hola", true, false));
  agentPtr.reset();  // the launcher drops the agent on reload
  EXPECT_TRUE(std::filesystem::exists(DbPath()));

  // A separate model for the second agent, so its requests are not mixed with those from before
  // the restart.
  agenttest::ScriptedModel second;
  Build(pkg::acl::ACL{}, {}, false);
  devagents::AgentTestPeer::SetLLM(*agentPtr, second.Func());
  Handle(Message("sigues ahi?", true, false));
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].Messages,
            (std::vector<pkg::llm::Message>{{"user", "hola", "", {}},
                                            {"assistant", "uno", "", {}},
                                            {"user", "sigues ahi?", "", {}}}));
  // The two stored messages; the new question is not part of the count.
  EXPECT_EQ(LogRecords("loaded message history").back()["count"], 2);
}

// A message whose model call was cut short (the launcher stopping) after its question was
// stored is handled again by the next run of the agent: the question is stored once and the
// model sees it once. Another message with the same text is a question of its own.
TEST_F(ConversationMemory, MessageHandledAgainStoresItsQuestionOnce) {
  struct Case {
    const char* name;
    // True hands the second run the very same message, with its event ID; false makes a new
    // message with equal text. Only the first may be recognised as already stored.
    bool sameEvent;
    std::vector<std::string> stored;
    std::vector<pkg::llm::Message> seen;  // by the second run's model
  } cases[] = {
      {"the same event again", true,
       {"user: hola", "assistant: uno"},
       {{"user", "hola", "", {}}}},
      {"a new event with the same text", false,
       {"user: hola", "user: hola", "assistant: uno"},
       {{"user", "hola", "", {}}, {"user", "hola", "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same path, so the rows of the first must go. The agent was dropped at the
    // end of the previous round and no longer uses the file.
    std::filesystem::remove_all(workDir / "data");
    Build();
    // The model call fails as cancelled, so the first run leaves a stored question without an
    // answer. That is why the expected rows hold a single assistant line.
    model.Script({std::unexpected(core::Error("context canceled", core::ErrorKind::Cancelled))});
    auto first = Message("hola", true, false);
    Handle(first);
    agentPtr.reset();

    agenttest::ScriptedModel second;
    second.Script({Text("uno")});
    Build(pkg::acl::ACL{}, {}, false);
    devagents::AgentTestPeer::SetLLM(*agentPtr, second.Func());
    Handle(c.sameEvent ? first : Message("hola", true, false));
    ASSERT_EQ(second.Requests().size(), 1u);
    EXPECT_EQ(second.Requests()[0].Messages, c.seen);
    agentPtr.reset();

    // Read from the file rather than the window, since a question could be right in one and
    // doubled in the other.
    auto store = shell::memory::SQLiteStore::New(DbPath(), core::Logger::Discard());
    ASSERT_TRUE(store.has_value());
    auto rows = (*store)->LoadMessages(core::Context::Background(), "test-agent", room, 100);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> stored;
    for (const auto& r : *rows) stored.push_back(r.Role + ": " + r.Content);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(ConversationMemory, LoadsOnlyTheNewestTurns) {
  {
    // The store lives in its own block so that it is gone before the agent opens the same file.
    auto store = shell::memory::SQLiteStore::New(DbPath(), core::Logger::Discard());
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < 30; ++i) {
      // Even numbers are questions and odd ones answers, from t0 to t29.
      pkg::memory::HistoryMessage h{"test-agent", room, i % 2 ? "assistant" : "user",
                                    "t" + std::to_string(i), {}};
      ASSERT_TRUE((*store)->SaveMessage(core::Context::Background(), h).has_value());
    }
    // Another agent's rows in the same file stay apart.
    ASSERT_TRUE((*store)
                    ->SaveMessage(core::Context::Background(),
                                  {"other-agent", room, "user", "ajeno", {}})
                    .has_value());
  }
  Build();
  Handle(Message("nuevo", true, false));
  auto msgs = model.Requests().at(0).Messages;
  // The new question takes one of the 20 places, leaving 19 for stored rows: t11 to t29. The other
  // agent's row was saved last, so without the split by agent it would sit at index 18 instead of
  // t29.
  ASSERT_EQ(msgs.size(), 20u);
  EXPECT_EQ(msgs.front().Content, "t11");
  EXPECT_EQ(msgs[18].Content, "t29");
  EXPECT_EQ(msgs.back().Content, "nuevo");
}

TEST_F(ConversationMemory, ClearDeletesStoredTurnsAndToolClearsCurrentRoom) {
  Build();
  Handle(Message("hola", true, false));
  // The window would vanish with the agent anyway. The single message seen after the restart shows
  // that the stored rows were deleted too; otherwise "hola" would have been loaded again.
  agentPtr->ClearWindow(room);
  agentPtr.reset();

  Build();
  ASSERT_TRUE(devagents::AgentTestPeer::Tools(*agentPtr).Has("memory_clear_context"));
  Handle(Message("de nuevo", true, false));
  EXPECT_EQ(model.Requests().back().Messages.size(), 1u);

  // The tool clears the room being handled, found through the room context.
  auto r = devagents::AgentTestPeer::Tools(*agentPtr).Execute(core::Context::Background(),
                                                              "memory_clear_context", "");
  EXPECT_FALSE(r.Failed()) << (r.Err ? r.Err->Message() : "");
  EXPECT_TRUE(devagents::AgentTestPeer::Window(*agentPtr, room).empty());
  // The agent is dropped first, then the file is read, to show that the tool deleted the rows and
  // did not just empty the window.
  agentPtr.reset();
  auto store = shell::memory::SQLiteStore::New(DbPath(), core::Logger::Discard());
  ASSERT_TRUE(store.has_value());
  auto rows = (*store)->LoadMessages(core::Context::Background(), "test-agent", room, 100);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// Inside a thread the tool clears the thread's conversation (the turn's own), not the
// room's, whatever the agent's shared current room says.
TEST_F(ConversationMemory, ToolClearsTheConversationOfItsOwnTurn) {
  cfg.llm.tool_use.enabled = true;
  Build();
  // The first reply answers the root message; the other two belong to the turn in the thread.
  model.Script({Text("ok"), Calls({ToolCall{"c1", "memory_clear_context", "{}"}}),
                Text("borrado")});
  auto root = Message("hola", true, false);
  Handle(root);
  auto inThread = Message("limpia", true, false);
  // A thread's conversation is kept under the event ID of its root message, so that ID is also the
  // key for its window below.
  inThread.ThreadID = root.EventID;
  Handle(inThread);

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Messages.back().Content,
            "conversation context cleared for room " + root.EventID);
  EXPECT_EQ(devagents::AgentTestPeer::Window(*agentPtr, room),
            (std::vector<pkg::llm::Message>{{"user", "hola", "", {}},
                                            {"assistant", "ok", "", {}}}));
  // The clearing happens in the middle of the turn, when "limpia" is already in the window. The
  // question is therefore gone and only the answer, added afterwards, remains.
  EXPECT_EQ(devagents::AgentTestPeer::Window(*agentPtr, root.EventID),
            (std::vector<pkg::llm::Message>{{"assistant", "borrado", "", {}}}));
}

TEST_F(ConversationMemory, StoreThatCannotOpenIsFatal) {
  // A plain file stands where the database's directory should be, so the path below it cannot be
  // created.
  WriteFile(workDir / "blocker", "x");
  cfg.memory.db_path = (workDir / "blocker" / "memory.db").string();
  // Calls New directly because the test needs the returned error. With memory enabled, an agent is
  // not started without its store.
  auto a = devagents::Agent::New(std::make_shared<const config::AgentConfig>(cfg), {}, {}, logger);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Message().starts_with("memory store: ")) << a.error().Message();
}

TEST_F(ConversationMemory, MemoryLogsWindowSizeAndDatabase) {
  cfg.memory.window_size = 0;
  Build();
  auto rec = LogRecords("memory enabled");
  ASSERT_EQ(rec.size(), 1u);
  // A size of 0 means the default, and the log shows the 20 in force rather than the configured
  // value.
  EXPECT_EQ(rec[0]["window_size"], 20);
  EXPECT_EQ(rec[0]["db"], DbPath());
}

}  // namespace
