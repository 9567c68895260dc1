// The orchestrator against a real bus, scripted agents reading their bus queues and the
// fake OpenAI-compatible model server over loopback HTTP.
#include "shell/orchestration/orchestrator.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/load.h"
#include "core/task_group.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/support/fake_openai.h"

namespace shell::orchestration {
namespace {

using namespace std::chrono_literals;
using pkg::decision::MessageContext;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
namespace orch = pkg::orchestration;

// Which of the three calls a request is, told by its system prompt.
std::string callKind(const FakeChatRequest& r) {
  // A request with no messages array counts as no kind and yields "" instead of failing the lookup
  // below. The prefixes are the first words of the prompts SetUp writes, so the two must change
  // together. A system message with another beginning is passed over and the search goes on.
  if (!r.json.is_object() || !r.json.contains("messages")) return "";
  for (const auto& m : r.json["messages"]) {
    if (m.value("role", "") != "system") continue;
    std::string s = m.value("content", "");
    if (s.starts_with("ROUTING")) return "routing";
    if (s.starts_with("QUALITY")) return "quality";
    if (s.starts_with("REFINEMENT")) return "refinement";
  }
  return "";
}

// Returns the first system message whole. Unlike callKind it does not check that the request has
// messages, so call it only for a request whose kind is already known.
std::string systemOf(const FakeChatRequest& r) {
  for (const auto& m : r.json["messages"]) {
    if (m.value("role", "") == "system") return m.value("content", "");
  }
  return "";
}

// One agent on the bus: answers each task with the next scripted text (the last one
// repeats); an empty script means it never answers.
class FakeAgent {
 public:
  // Subscribes before the worker starts, so the agent is on the bus by the time the constructor
  // returns and an orchestrator that routes right after it finds it running.
  FakeAgent(bus::Bus& b, std::string id, std::vector<std::string> answers, std::string error = "")
      : bus_(b), id_(std::move(id)), answers_(std::move(answers)), error_(std::move(error)) {
    auto q = bus_.Subscribe(id_);
    tasks_.Go([this, q] {
      // Recv has no deadline here: the loop ends only when it returns nothing, which the
      // destructor brings about by unsubscribing.
      while (auto m = q->Recv(core::Context::Background())) {
        auto ev = orch::UnmarshalTaskEvent(m->Payload.at("task_json"));
        // Inside the lambda a failed ASSERT returns from the worker alone: the test is marked as
        // failed but goes on without this agent.
        ASSERT_TRUE(ev.has_value());
        size_t n;
        {
          // The task is recorded before the reply goes out, so once a pipeline has its answer
          // Got() already shows the task. n counts this task too.
          std::lock_guard lock(mu_);
          got_.push_back(*ev);
          n = got_.size();
        }
        // A silent agent still records what it was asked. The check also protects the index below,
        // which would wrap around with an empty script.
        if (answers_.empty()) continue;
        // With two answers, tasks 1, 2 and 3 take the indexes 0, 1 and 1: the last text repeats.
        orch::TaskResult r{ev->TaskID, id_, answers_[std::min(n, answers_.size()) - 1], error_};
        // An agent that reports an error sends no text. It still needs a non-empty script, since
        // an empty one never gets this far.
        if (!error_.empty()) r.Text.clear();
        (void)bus_.Reply(ev->TaskID, {id_, m->From, "task_result",
                                      {{"result_json", orch::MarshalTaskResult(r)}}});
      }
    });
  }
  ~FakeAgent() {
    // Unsubscribe has to come first: waiting first would block for good on a worker that sits in
    // Recv.
    bus_.Unsubscribe(id_);
    tasks_.Wait();
  }
  std::vector<orch::TaskEvent> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Held by reference: the bus belongs to the fixture, which outlives an agent declared in a test
  // body.
  bus::Bus& bus_;
  std::string id_;
  std::vector<std::string> answers_;
  std::string error_;
  // Guards got_, which the worker appends to while the test reads copies through Got().
  std::mutex mu_;
  std::vector<orch::TaskEvent> got_;
  core::TaskGroup tasks_;
};

// Answers the room queries from a map that the test edits to play joins and leaves. The
// orchestrator may ask from another thread, so once the scanner is handed over a test takes mu to
// change members; before that no lock is needed.
class FakeScanner : public RoomScanner {
 public:
  core::Result<std::vector<std::string>> JoinedRooms(const core::Context&) override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [room, m] : members) out.push_back(room);
    return out;
  }
  core::Result<std::set<std::string>> JoinedMembers(const core::Context&,
                                                    const std::string& roomID) override {
    std::lock_guard lock(mu);
    // An unknown room gives an empty set, not an error. The lookup also adds the room to the map,
    // so JoinedRooms lists it from then on.
    return members[roomID];
  }
  std::mutex mu;
  std::map<std::string, std::set<std::string>> members;
};

// Puts a scripted model server, a directory of short prompts, a bus and a log kept in memory
// around the orchestrator under test. Tests script the model by kind of call, start the agents
// they need, build the orchestrator with make and then check what the agents received, what the
// model was asked and what was logged.
class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.Start().has_value());
    // Each participant's line ends in a newline of its own, so "Solo JSON." follows the
    // placeholder directly and still lands on a separate line.
    dir.Write("prompts/routing.md", "ROUTING\nElige entre:\n{{PARTICIPANTS}}Solo JSON.");
    dir.Write("prompts/quality.md", "QUALITY\nPuntúa la respuesta. Solo JSON.");
    // The last response appears twice so that a replacement of only the first occurrence would
    // show in the prompt check.
    dir.Write("prompts/refinement.md",
              "REFINEMENT\n{{PARTICIPANTS}}Última: {{LAST_RESPONSE}}\n({{LAST_RESPONSE}})");
    // Default script: route to b, any answer is good.
    script("routing", "{\"bot_id\":\"b\",\"confidence\":0.9,\"reason\":\"sabe\"}");
    script("quality", "{\"score\":0.9,\"continue\":false,\"reason\":\"bien\"}");
    script("refinement", "{\"bot_id\":\"a\",\"confidence\":0.8,\"reason\":\"otro\"}");
    // Serves each kind of call from its own queue, under mu because requests do not arrive on the
    // test's thread. With two quality answers, the first call takes and removes the first one;
    // every later call gets the second, which stays in the queue.
    model.SetResponder([this](const FakeChatRequest& r) {
      std::lock_guard lock(mu);
      std::string kind = callKind(r);
      auto& q = replies[kind];
      // The text is copied out before the erase below invalidates the front. A kind with no script
      // gets an empty answer.
      std::string text = q.size() > 1 ? q.front() : (q.empty() ? "" : q.front());
      if (q.size() > 1) q.erase(q.begin());
      return FakeChatReply::Text(text);
    });
  }

  // The answers of one kind of call, in order; the last one repeats.
  void scriptAll(const std::string& kind, std::vector<std::string> texts) {
    std::lock_guard lock(mu);
    // Replaces whatever is left of the earlier script, so a test can change the answers between
    // two messages.
    replies[kind] = std::move(texts);
  }
  void script(const std::string& kind, std::string text) {
    scriptAll(kind, std::vector<std::string>{std::move(text)});
  }
  int calls(const std::string& kind) {
    int n = 0;
    // Counts all requests since the fixture started, not those of one message. A test that sends
    // several compares with an earlier count.
    for (const auto& r : model.ChatRequests()) n += callKind(r) == kind;
    return n;
  }

  // The default room lists a before b, and that order matters: the fallback of a failed routing is
  // the first participant.
  config::SpecialConfig cfg(std::vector<config::OrchestrationRoomCfg> rooms = {{"!room", {"a", "b"}}}) {
    config::SpecialConfig c;
    c.special.id = "orchestrator";
    c.special.enabled = true;
    c.llm.primary.provider = "openai";
    c.llm.primary.model = "orch-model";
    c.llm.primary.base_url = model.BaseURL();
    c.llm.primary.max_tokens = 200;
    c.llm.primary.temperature = 0.2;
    // The scripted scores keep well clear of this mark: 0.1 to 0.3 are weak answers, 0.9 and 1 are
    // good ones.
    c.orchestration.quality_threshold = 0.7;
    // Long enough that a scripted agent answers well within it; tests about time-outs set a much
    // shorter one.
    c.orchestration.delegation_timeout = 10s;
    c.orchestration.rooms = std::move(rooms);
    return c;
  }

  // Returns null after recording the failure, because ASSERT cannot be used in a function that
  // returns a value. Only a has a capability, so the participant list is seen with and without the
  // capabilities part. A case that wants a log of its own must replace sink and logger before
  // calling this.
  std::unique_ptr<Orchestrator> make(config::SpecialConfig c) {
    auto o = Orchestrator::New(std::move(c), bus, logger, dir.Path() + "/prompts");
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().Message());
    if (!o) return nullptr;
    (*o)->RegisterParticipant({"a", "@a-bot:x", "Sabe de clima", {"weather"}});
    (*o)->RegisterParticipant({"b", "@b-bot:x", "Sabe de cine", {}});
    return std::move(*o);
  }

  // A message from a human with neither an event id nor a command; tests set those fields
  // themselves when they matter.
  MessageContext question(std::string text = "¿Qué película veo hoy?", std::string room = "!room") {
    MessageContext m;
    m.SenderID = "@alice:x";
    m.RoomID = std::move(room);
    m.Content = std::move(text);
    return m;
  }

  bool logged(const std::string& msg) {
    // The closing quote makes this match the whole msg value: a longer message with the same
    // beginning does not count.
    return sink->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
  }

  testsupport::FakeOpenAI model;
  testutil::TempDir dir;
  // The order of these three matters: logger is built from sink and bus from logger, and members
  // are initialised in the order they are declared.
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);
  std::shared_ptr<bus::Bus> bus = std::make_shared<bus::Bus>(logger.With("component", "bus"));
  // Guards replies, which the test fills and the model's responder consumes.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> replies;
};

// Two questions of one room routed to the same agent at the same time: each pipeline gets the
// answer to its own task.
TEST_F(OrchestratorTest, ConcurrentQuestionsToOneAgentKeepTheirOwnAnswers) {
  auto idle = bus->Subscribe("a");  // running, so the model routes between both
  // The test reads this queue itself; a FakeAgent would answer the first task without waiting for
  // the second.
  auto q = bus->Subscribe("b");
  auto c = cfg();
  // If an answer went to the wrong pipeline, the other one would give up after this time and show
  // up in the bus_timeout check below.
  c.orchestration.delegation_timeout = 3s;
  auto o = make(c);
  ASSERT_TRUE(o);
  core::TaskGroup routes;
  for (const char* text : {"¿Primera?", "¿Segunda?"}) {
    // The text is captured by value because the loop variable changes; the rest may be captured by
    // reference, since routes.Wait() comes before those objects go away.
    routes.Go([&, text] { EXPECT_TRUE(o->Route(core::Context::Background(), question(text))); });
  }
  // The agent answers only once both tasks are out, each with its own question.
  std::vector<std::pair<bus::AgentMessage, orch::TaskEvent>> tasks;
  for (int i = 0; i < 2; ++i) {
    auto m = q->Recv(core::Context::Background());
    ASSERT_TRUE(m.has_value());
    auto ev = orch::UnmarshalTaskEvent(m->Payload.at("task_json"));
    ASSERT_TRUE(ev.has_value());
    tasks.emplace_back(*m, *ev);
  }
  // Room, agent and iteration are the same for both tasks, so only the running number at the end
  // of the id can tell them apart.
  EXPECT_NE(tasks[0].second.TaskID, tasks[1].second.TaskID);
  for (const auto& [m, ev] : tasks) {
    // The answer quotes the question its task carried, which lets the judgements below be matched
    // to their questions.
    orch::TaskResult r{ev.TaskID, "b", "Respuesta a " + ev.OriginalQuestion, ""};
    EXPECT_TRUE(bus->Reply(ev.TaskID, {"b", m.From, "task_result",
                                       {{"result_json", orch::MarshalTaskResult(r)}}}));
  }
  routes.Wait();
  bus->Unsubscribe("b");
  EXPECT_FALSE(logged("bus_timeout"));
  // Each judgement saw the answer to its own question.
  for (const auto& r : model.ChatRequests()) {
    if (callKind(r) != "quality") continue;
    std::string body = r.json.dump();
    // The judge's request holds both question and answer. Had the answers been swapped, the
    // request about ¿Primera? would contain "Respuesta a ¿Segunda?" and the search for "Respuesta
    // a ¿Primera?" would fail.
    bool first = body.find("Primera") != std::string::npos;
    EXPECT_NE(body.find(first ? "Respuesta a ¿Primera?" : "Respuesta a ¿Segunda?"),
              std::string::npos)
        << body;
  }
}

TEST_F(OrchestratorTest, CreationFailures) {
  auto c = cfg();
  // The prompts are all in place here, so the provider is the only thing that can fail, and the
  // prefix of the error names that stage.
  c.llm.primary.provider = "nonsense";
  auto bad = Orchestrator::New(c, bus, logger, dir.Path() + "/prompts");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("orchestrator LLM: ")) << bad.error().Message();

  // Now the configuration is sound and a single prompt file is gone. Only the beginning of the
  // message is compared, as the rest depends on the temporary directory.
  std::filesystem::remove(dir.Path() + "/prompts/quality.md");
  auto missing = Orchestrator::New(cfg(), bus, logger, dir.Path() + "/prompts");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("load prompts: quality prompt: open "))
      << missing.error().Message();
}

// One full round: b is routed to and scores 0.3, below the threshold of 0.7, so the refinement
// call picks a, whose 0.9 ends the pipeline.
TEST_F(OrchestratorTest, RoutesRefinesOnALowScoreAndStopsOnAGoodOne) {
  FakeAgent a(*bus, "a", {"Mejor: «Amélie», una comedia francesa luminosa."});
  FakeAgent b(*bus, "b", {"Mira algo."});
  scriptAll("quality", {"{\"score\":0.3,\"continue\":true,\"reason\":\"vaga\"}",
                     "{\"score\":0.9,\"continue\":false,\"reason\":\"concreta\"}"});
  auto o = make(cfg());
  ASSERT_TRUE(o);
  // Route returns once the pipeline is over, so everything below can be checked without waiting.
  ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());

  ASSERT_EQ(b.Got().size(), 1u);
  // The id is made of room, agent, iteration counted from 0 and task number counted from 1. The
  // refining task is therefore iteration 1 and number 2: orch-!room-a-1-2.
  EXPECT_EQ(b.Got()[0].TaskID, "orch-!room-b-0-1");
  EXPECT_EQ(b.Got()[0].Iteration, 0);
  EXPECT_TRUE(b.Got()[0].PreviousResponses.empty());
  EXPECT_EQ(b.Got()[0].OriginalSender, "@alice:x");
  ASSERT_EQ(a.Got().size(), 1u);
  EXPECT_EQ(a.Got()[0].TaskID, "orch-!room-a-1-2");
  // The refining agent is given the weak answer together with the name of the agent that wrote it.
  ASSERT_EQ(a.Got()[0].PreviousResponses.size(), 1u);
  EXPECT_EQ(a.Got()[0].PreviousResponses[0], (orch::BotResponse{"b", "Mira algo."}));

  EXPECT_EQ(calls("routing"), 1);
  EXPECT_EQ(calls("refinement"), 1);
  EXPECT_EQ(calls("quality"), 2);
  for (const auto& r : model.ChatRequests()) {
    EXPECT_EQ(r.json["model"], "orch-model");
    EXPECT_EQ(r.json["max_tokens"], 200);
    if (callKind(r) == "routing") {
      EXPECT_EQ(systemOf(r),
                "ROUTING\nElige entre:\n- a: Sabe de clima (capabilities: weather)\n"
                "- b: Sabe de cine\nSolo JSON.");
      EXPECT_EQ(r.LastUserText(), "¿Qué película veo hoy?");
    }
    if (callKind(r) == "refinement") {
      // Here the list leaves b out, as it gave the answer to be improved, and both places of the
      // last response are filled in.
      EXPECT_EQ(systemOf(r),
                "REFINEMENT\n- a: Sabe de clima (capabilities: weather)\nÚltima: Mira algo.\n"
                "(Mira algo.)");
      EXPECT_EQ(r.LastUserText(),
                "Original question: ¿Qué película veo hoy?\n\nCurrent response that needs "
                "improvement:\nMira algo.");
    }
    // There are two quality calls; this picks the one that judged b's answer.
    if (callKind(r) == "quality" && r.LastUserText().find("Response from b") != std::string::npos) {
      EXPECT_EQ(r.LastUserText(), "Question: ¿Qué película veo hoy?\n\nResponse from b:\nMira algo.");
    }
  }
  EXPECT_TRUE(logged("routed to bot"));
  EXPECT_TRUE(logged("refinement routed to bot"));
  // The log counts answers, so it says 2 where the last task carried iteration 1.
  EXPECT_NE(sink->Text().find("\"msg\":\"pipeline complete\",\"iterations\":2"), std::string::npos);
  // No pipeline may leave a wait for a reply behind on the bus.
  EXPECT_EQ(bus->Waiters(), 0u);
}

// The two answers differ only in the final "." and "!", so the comparison has to see past
// punctuation. b's answer is judged at 0.1, a refines it with nearly the same sentence, and the
// pipeline stops without judging that one.
TEST_F(OrchestratorTest, RepetitionStopsBeforeTheSecondQualityCall) {
  FakeAgent a(*bus, "a", {"La capital de Francia es París."});
  FakeAgent b(*bus, "b", {"La capital de Francia es París!"});
  script("quality", "{\"score\":0.1,\"continue\":true,\"reason\":\"mal\"}");
  auto o = make(cfg());
  ASSERT_TRUE(o->Route(core::Context::Background(), question("¿Capital de Francia?")).has_value());
  EXPECT_EQ(calls("quality"), 1);
  EXPECT_NE(sink->Text().find("\"msg\":\"repetition detected, stopping pipeline to prevent "
                              "circular conversation\",\"iteration\":2,\"total_responses\":2"),
            std::string::npos);
}

// In each case the message must end up with a, the first participant. The fenced and the plain
// sentence answers do mention b, so b receiving nothing shows that no name is fished out of an
// answer that is not plain JSON.
TEST_F(OrchestratorTest, BadModelAnswersFallBack) {
  struct Case {
    const char* name;
    std::string routing;
    const char* log;
  };
  const Case cases[] = {
      {"code fence", "```json\n{\"bot_id\":\"b\",\"confidence\":1,\"reason\":\"x\"}\n```",
       "routing failed, falling back to first participant"},
      {"sentence", "Que conteste b.", "failed to parse routing response, raw"},
      {"wrong types", "{\"bot_id\":[\"b\"],\"confidence\":\"mucha\"}",
       "routing failed, falling back to first participant"},
      {"unknown agent", "{\"bot_id\":\"zeta\",\"confidence\":1,\"reason\":\"x\"}",
       "LLM chose unknown bot, falling back to first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, since otherwise logged could find a line that an earlier case
    // wrote.
    sink = std::make_shared<core::MemoryLogSink>();
    logger = core::Logger::JSON(sink, core::LogLevel::Debug);
    // The agents live for one turn of the loop, so both ids are off the bus again before the next
    // case subscribes them.
    FakeAgent a(*bus, "a", {"respuesta de a"});
    FakeAgent b(*bus, "b", {"respuesta de b"});
    script("routing", c.routing);
    // A full score ends the pipeline after the first answer; a refinement would ask the other
    // agent as well and blur the counts below.
    script("quality", "{\"score\":1,\"continue\":false,\"reason\":\"ok\"}");
    auto o = make(cfg());
    ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
    EXPECT_EQ(a.Got().size(), 1u);
    EXPECT_EQ(b.Got().size(), 0u);
    EXPECT_TRUE(logged(c.log));
  }
}

// The later calls of a pipeline: a judgement that cannot be read (or a failed call) counts as
// a good answer; a refinement choice that cannot be read stops the pipeline; an unknown agent
// falls back to the other participant. In every case the orchestrator routes the next message.
TEST_F(OrchestratorTest, BadJudgementsAndRefinementChoicesFallBack) {
  struct Case {
    const char* name;
    std::vector<FakeChatReply> quality;
    FakeChatReply refinement;
    const char* log;
    size_t answersOfA;  // the refining agent
  };
  const FakeChatReply weak = FakeChatReply::Text("{\"score\":0.1,\"continue\":true,\"reason\":\"x\"}");
  const FakeChatReply good = FakeChatReply::Text("{\"score\":0.9,\"continue\":false,\"reason\":\"y\"}");
  // The quality cases pair an unreadable judgement with this valid choice: if the pipeline wrongly
  // went on, a would be asked and its count would be 1 instead of 0.
  const FakeChatReply toA = FakeChatReply::Text("{\"bot_id\":\"a\",\"confidence\":0.8,\"reason\":\"z\"}");
  const std::vector<Case> cases = {
      {"quality call fails", {FakeChatReply::Error(500, "boom")}, toA,
       "quality evaluation LLM call failed", 0},
      {"quality not JSON", {FakeChatReply::Text("Un 2 sobre 10.")}, toA,
       "failed to parse quality score", 0},
      {"quality of wrong types",
       {FakeChatReply::Text("{\"score\":\"baja\",\"continue\":1,\"reason\":\"x\"}")}, toA,
       "failed to parse quality score", 0},
      {"refinement not JSON", {weak}, FakeChatReply::Text("Que lo mejore a."),
       "failed to parse refinement response", 0},
      {"refinement of wrong types", {weak},
       FakeChatReply::Text("{\"bot_id\":{\"id\":\"a\"},\"confidence\":0.8}"),
       "refinement routing failed, stopping pipeline", 0},
      {"refinement call fails", {weak}, FakeChatReply::Error(503, "busy"),
       "refinement routing failed, stopping pipeline", 0},
      {"refinement names an unknown agent", {weak, good},
       FakeChatReply::Text("{\"bot_id\":\"zeta\",\"confidence\":0.8,\"reason\":\"z\"}"),
       "refinement routed to bot", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<core::MemoryLogSink>();
    logger = core::Logger::JSON(sink, core::LogLevel::Debug);
    FakeAgent a(*bus, "a", {"respuesta de a"});
    FakeAgent b(*bus, "b", {"respuesta de b"});
    std::atomic<size_t> judged{0};
    // Refers to the case and to the counter of this turn of the loop, so it must not outlive the
    // turn; the responder set further down takes its place.
    model.SetResponder([&](const FakeChatRequest& r) {
      std::string kind = callKind(r);
      if (kind == "routing") return FakeChatReply::Text("{\"bot_id\":\"b\",\"confidence\":0.9,\"reason\":\"r\"}");
      if (kind == "refinement") return c.refinement;
      size_t i = judged++;
      // With the weak and good pair, the first judgement takes index 0, and the second and any
      // later one index 1.
      return c.quality[std::min(i, c.quality.size() - 1)];
    });
    auto o = make(cfg());
    ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
    EXPECT_TRUE(logged(c.log)) << sink->Text();
    EXPECT_EQ(b.Got().size(), 1u);
    EXPECT_EQ(a.Got().size(), c.answersOfA);
    // Only the unknown agent case gets as far as a refining answer, and the log has to show that a
    // was chosen by the fallback, not by the model.
    if (c.answersOfA > 0) {
      EXPECT_NE(sink->Text().find("fallback: LLM chose excluded or unknown bot"), std::string::npos);
    }
    // The orchestrator goes on with the next message.
    model.SetResponder([](const FakeChatRequest& r) {
      // Routes straight to a and gives any answer full marks, so the next message costs a exactly
      // one more task, whatever the case did before.
      return FakeChatReply::Text(callKind(r) == "routing"
                                     ? "{\"bot_id\":\"a\",\"confidence\":0.9,\"reason\":\"r\"}"
                                     : "{\"score\":1,\"continue\":false,\"reason\":\"ok\"}");
    });
    ASSERT_TRUE(o->Route(core::Context::Background(), question("otra")).has_value());
    EXPECT_EQ(a.Got().size(), c.answersOfA + 1);
  }
}

// The sandbox's orchestrated room (scripts/run.sh with DEMO_ORCHESTRA=1): the example
// orchestrator configuration, the shipped prompts and the fake model's demo script route a
// question to asistente-2, judge its answer weak, have assistant-bot refine it and stop.
TEST_F(OrchestratorTest, TheSandboxScriptRoutesAndRefinesWithTheShippedPrompts) {
  // Works on the files as they are shipped, so a change to the example configuration, its prompts
  // or the demo script has to keep this test's route and scores in step.
  const std::string root = LAUNCHER_SOURCE_DIR;
  auto conf = config::LoadSpecial(root + "/examples/agents/_specials/orchestrator/config.yaml");
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();
  EXPECT_FALSE(conf->special.enabled);  // shipped off; the sandbox switches it on
  conf->special.enabled = true;
  // Only what ties the configuration to its surroundings is replaced: the model's address, the key
  // read from the environment and the room.
  conf->llm.primary.base_url = model.BaseURL();
  conf->llm.primary.api_key_env.clear();
  conf->orchestration.rooms = {{"!lobby", {"assistant-bot", "asistente-2"}}};
  std::ifstream in(root + "/scripts/demo-orchestra.yaml");
  std::stringstream script;
  script << in.rdbuf();
  ASSERT_TRUE(model.LoadScript(script.str()).has_value());

  FakeAgent first(*bus, "asistente-2", {"Por la dispersión."});
  FakeAgent second(*bus, "assistant-bot", {"La luz azul se dispersa más que la roja en el aire."});
  // Built by hand because make would register a and b and use the short prompts of the fixture.
  auto o = Orchestrator::New(std::move(*conf), bus, logger,
                             root + "/examples/agents/specials/orchestrator/prompts");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  (*o)->RegisterParticipant({"assistant-bot", "@assistant-bot:localhost", "General assistant", {"general"}});
  (*o)->RegisterParticipant({"asistente-2", "@asistente-2:localhost", "Segundo asistente", {"general"}});
  ASSERT_TRUE((*o)->Route(core::Context::Background(), question("¿Por qué el cielo es azul?", "!lobby"))
                  .has_value());
  ASSERT_EQ(first.Got().size(), 1u);
  ASSERT_EQ(second.Got().size(), 1u);
  EXPECT_EQ(second.Got()[0].PreviousResponses,
            (std::vector<orch::BotResponse>{{"asistente-2", "Por la dispersión."}}));
  EXPECT_NE(sink->Text().find("\"msg\":\"pipeline complete\",\"iterations\":2,\"final_score\":0.9"),
            std::string::npos)
      << sink->Text();
}

// The "3" in the sentence is not taken for a score. The judgement counts as 1, so the pipeline
// ends as if the answer were good and a is never asked.
TEST_F(OrchestratorTest, UnparsableQualityEndsThePipelineAfterTheFirstAnswer) {
  FakeAgent a(*bus, "a", {"uno"});
  FakeAgent b(*bus, "b", {"dos"});
  script("quality", "Le doy un 3 de 10.");
  auto o = make(cfg());
  ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
  EXPECT_EQ(b.Got().size(), 1u);
  EXPECT_EQ(a.Got().size(), 0u);
  EXPECT_TRUE(logged("failed to parse quality score"));
  EXPECT_NE(sink->Text().find("\"msg\":\"pipeline complete\",\"iterations\":1,\"final_score\":1"),
            std::string::npos);
}

// The model picks b again right after b answered. The last agent is excluded from a refinement, so
// the choice falls back to a.
TEST_F(OrchestratorTest, RefinementAvoidsTheLastAgent) {
  FakeAgent a(*bus, "a", {"uno"});
  FakeAgent b(*bus, "b", {"dos"});
  scriptAll("quality", {"{\"score\":0.2,\"continue\":true,\"reason\":\"x\"}",
                     "{\"score\":0.9,\"continue\":true,\"reason\":\"y\"}"});
  script("refinement", "{\"bot_id\":\"b\",\"confidence\":0.4,\"reason\":\"otra vez b\"}");
  auto o = make(cfg());
  ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
  EXPECT_EQ(b.Got().size(), 1u);
  ASSERT_EQ(a.Got().size(), 1u);
  EXPECT_NE(sink->Text().find("fallback: LLM chose excluded or unknown bot"), std::string::npos);
}

TEST_F(OrchestratorTest, AgentsThatFailEndTheIterationNotTheOrchestrator) {
  struct Case {
    const char* name;
    bool silent;
    std::string error;
    const char* err;
  };
  // The expected errors are compared in full. The first one contains the time-out set below, so
  // the two 200 ms values must change together.
  const Case cases[] = {
      {"time-out", true, "", "task orch-!room-b-0-1: delegation timeout after 200ms"},
      {"agent error", false, "model down", "bot b error: model down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<core::MemoryLogSink>();
    logger = core::Logger::JSON(sink, core::LogLevel::Debug);
    FakeAgent a(*bus, "a", {"bien"});
    // The silent agent has an empty script and never replies. The failing one needs some text to
    // reply at all, though the text is dropped in favour of the error.
    FakeAgent b(*bus, "b", c.silent ? std::vector<std::string>{} : std::vector<std::string>{"x"},
                c.error);
    auto conf = cfg();
    conf.orchestration.delegation_timeout = 200ms;
    auto o = make(conf);
    // A failed hand-over in the middle of a pipeline is only logged: Route itself still succeeds.
    ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
    EXPECT_NE(sink->Text().find("\"msg\":\"dispatch failed\",\"bot\":\"b\",\"err\":\"" +
                                std::string(c.err) + "\""),
              std::string::npos)
        << sink->Text();
    // Also after a time-out the pipeline has to take its wait for the reply off the bus.
    EXPECT_EQ(bus->Waiters(), 0u);
    // The next message is routed as usual.
    script("routing", "{\"bot_id\":\"a\",\"confidence\":0.9,\"reason\":\"x\"}");
    ASSERT_TRUE(o->Route(core::Context::Background(), question("otra")).has_value());
    EXPECT_EQ(a.Got().size(), 1u);
    // Sends the first message of the next case to b again.
    script("routing", "{\"bot_id\":\"b\",\"confidence\":0.9,\"reason\":\"sabe\"}");
  }
}

// A participant that is not on the bus (not running) is not offered the message; with no
// participant running, handing the task over fails at once.
TEST_F(OrchestratorTest, AgentsOffTheBusAreLeftOut) {
  FakeAgent a(*bus, "a", {"bien"});
  auto o = make(cfg({{"!room", {"a", "b"}}, {"!only-b", {"b"}}}));
  ASSERT_TRUE(o->Route(core::Context::Background(), question()).has_value());
  EXPECT_EQ(a.Got().size(), 1u);
  EXPECT_EQ(calls("routing"), 0);  // the one running agent is asked directly
  EXPECT_FALSE(logged("dispatch failed"));

  // b is the only participant and is not on the bus. Unlike a time-out or an agent's error, this
  // comes back to the caller as a failure of Route.
  auto st = o->Route(core::Context::Background(), question("hola", "!only-b"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "agent \"b\" not registered on bus");
  EXPECT_EQ(bus->Waiters(), 0u);
}

TEST_F(OrchestratorTest, InterceptTakesHumanMessagesOnceAndBotMessagesForNobody) {
  FakeAgent a(*bus, "a", {"uno"});
  FakeAgent b(*bus, "b", {"dos"});
  auto o = make(cfg());
  auto ctx = core::Context::Background();

  // False leaves the message to the agents, which is right for a room that is not managed.
  EXPECT_FALSE(o->Intercept(ctx, question("hola", "!other")));
  auto fromBot = question("soy un bot");
  fromBot.SenderID = "@a-bot:x";
  // True although nothing is started: the message counts as taken, so no agent answers it, and the
  // totals below show that no pipeline ran for it.
  EXPECT_TRUE(o->Intercept(ctx, fromBot));

  // Two agents' listeners deliver the same message: one pipeline.
  EXPECT_TRUE(o->Intercept(ctx, question()));
  EXPECT_TRUE(o->Intercept(ctx, question()));
  // Waits for an idle orchestrator and for the completion line, so the counts that follow are
  // final.
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0 && logged("pipeline complete"); }));
  EXPECT_EQ(a.Got().size() + b.Got().size(), 1u);
  EXPECT_EQ(calls("routing"), 1);
  // Once routed, the same text is routed again.
  EXPECT_TRUE(o->Intercept(ctx, question()));
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Got().size() + b.Got().size() == 2; }));

  // The copies of one event differ where each agent took its own mention out; the event id
  // makes them one message, also for a listener that delivers it after the routing ended.
  auto forA = question("@b-bot:x ¿hola?");
  // The texts of these two copies differ, so only the shared event id can show that they are one
  // message.
  forA.EventID = "$ev1";
  auto forB = question("¿hola?");
  forB.EventID = "$ev1";
  EXPECT_TRUE(o->Intercept(ctx, forA));
  EXPECT_TRUE(o->Intercept(ctx, forB));
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Got().size() + b.Got().size() == 3; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0; }));
  // A late copy is still taken but starts nothing. This differs from a message without an event
  // id, whose text is routed anew once the first pipeline has ended.
  EXPECT_TRUE(o->Intercept(ctx, forB));
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0; }));
  EXPECT_EQ(a.Got().size() + b.Got().size(), 3u);
  // Three routings for seven calls that were taken: the first question, its repetition and the
  // event $ev1.
  EXPECT_EQ(calls("routing"), 3);
}

TEST_F(OrchestratorTest, SingleParticipantIsAskedWithoutTheModel) {
  FakeAgent a(*bus, "a", {"uno"});
  auto o = make(cfg({{"!solo", {"a"}}, {"", {"b"}}}));
  EXPECT_EQ(o->ManagedRooms().size(), 1u);
  ASSERT_TRUE(o->Route(core::Context::Background(), question("hola", "!solo")).has_value());
  EXPECT_EQ(a.Got().size(), 1u);
  // Neither routing nor judging takes place: with a single participant there is nobody to choose
  // and nobody to refine.
  EXPECT_TRUE(model.ChatRequests().empty());

  auto empty = make(cfg({{"!nobody", {}}}));
  auto st = empty->Route(core::Context::Background(), question("hola", "!nobody"));
  // A managed room with no participants and a room that is not managed are separate errors, and
  // the messages tell them apart.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "room !nobody has no participants");
  auto unmanaged = empty->Route(core::Context::Background(), question("hola", "!x"));
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().Message(), "room !x is not managed");
}

// The two options beyond plain routing, each off by default: commands stay with the agents,
// and a message naming one participant goes to it without asking the model.
TEST_F(OrchestratorTest, CommandsAndMentionsFollowTheirOptions) {
  FakeAgent a(*bus, "a", {"uno"});
  FakeAgent b(*bus, "b", {"dos"});
  auto ctx = core::Context::Background();
  auto command = question("!ping");
  command.Command = "ping";

  auto plain = make(cfg());
  EXPECT_TRUE(plain->Intercept(ctx, command));  // routed like any message
  // Lets this pipeline finish first, because the next orchestrator uses the same agents and the
  // same request counts.
  ASSERT_TRUE(testutil::WaitUntil([&] { return plain->Running() == 0; }));

  auto c = cfg();
  c.orchestration.commands_as_commands = true;
  c.orchestration.route_mentions = true;
  auto o = make(std::move(c));
  EXPECT_FALSE(o->Intercept(ctx, command));  // every agent answers it itself
  auto fromBot = question("!ping");
  fromBot.Command = "ping";
  fromBot.SenderID = "@a-bot:x";
  EXPECT_TRUE(o->Intercept(ctx, fromBot));  // bots' messages stay unanswered

  struct Case {
    std::string text;
    std::vector<std::string> mentions;  // m.mentions.user_ids
    std::string only;                   // the agent asked without the model, or "" for routing
  };
  // The first case names b in the text, the second through the list of mentioned user ids. The
  // third names both agents, which decides nothing, so the model is asked.
  const std::vector<Case> cases = {
      {"@b-bot:x ¿qué veo hoy?", {}, "b"},
      {"b, ¿qué veo hoy?", {"@b-bot:x"}, "b"},
      {"@a-bot:x y @b-bot:x, ¿qué veo hoy?", {}, ""},
  };
  for (const auto& k : cases) {
    auto m = question(k.text);
    m.MentionedUserIDs = k.mentions;
    // Requests and received tasks add up over the cases and the command above, so each case checks
    // only the increase.
    int before = calls("routing");
    size_t bBefore = b.Got().size();
    ASSERT_TRUE(o->Route(ctx, m).has_value()) << k.text;
    if (k.only.empty()) {
      EXPECT_EQ(calls("routing"), before + 1) << k.text;
    } else {
      EXPECT_EQ(calls("routing"), before) << k.text;
      EXPECT_EQ(b.Got().size(), bBefore + 1) << k.text;
    }
  }
  EXPECT_TRUE(logged("mention routed to bot"));
}

TEST_F(OrchestratorTest, RoomsBecomeManagedWithTwoBotsAndStopWithOne) {
  // This room is managed by configuration with one agent, while a discovered room needs two. The
  // test checks that the discovery rules never remove it.
  auto o = make(cfg({{"!static", {"a"}}}));
  auto scanner = std::make_shared<FakeScanner>();
  scanner->members["!shared"] = {"@alice:x", "@a-bot:x"};
  scanner->members["!static"] = {"@alice:x"};
  auto ctx = core::Context::Background();

  // Before discovery membership changes nothing.
  o->NotifyMembership(ctx, "!shared", "@b-bot:x", "join");
  // No lock is needed yet, as the orchestrator has not been given the scanner.
  scanner->members["!shared"].insert("@b-bot:x");
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0; }));
  EXPECT_FALSE(o->ShouldIntercept("!shared"));
  scanner->members["!shared"].erase("@b-bot:x");

  o->SetScanner(scanner);
  o->ScanExistingRooms(ctx);
  EXPECT_FALSE(o->ShouldIntercept("!shared"));
  EXPECT_TRUE(o->ShouldIntercept("!static"));
  // The one managed room is !static; !shared has a single bot so far.
  EXPECT_NE(sink->Text().find("\"msg\":\"room discovery complete\",\"managed_rooms\":1"),
            std::string::npos);

  {
    // The member list has to change before the notification: the orchestrator asks the scanner who
    // is in the room, so an evaluation that ran earlier would still see one bot.
    std::lock_guard lock(scanner->mu);
    scanner->members["!shared"].insert("@b-bot:x");
  }
  o->NotifyMembership(ctx, "!shared", "@carol:x", "join");  // not a bot: ignored
  o->NotifyMembership(ctx, "!shared", "@b-bot:x", "join");
  // Memberships are evaluated in the background, so the result has to be waited for.
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->ShouldIntercept("!shared"); }));
  EXPECT_EQ(o->ManagedRooms()["!shared"], (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(logged("auto-managing room"));

  {
    std::lock_guard lock(scanner->mu);
    scanner->members["!shared"].erase("@a-bot:x");
    // Empties the configured room as well, the strongest reason there could be to stop managing
    // it.
    scanner->members["!static"] = {};
  }
  o->NotifyMembership(ctx, "!shared", "@a-bot:x", "leave");
  o->NotifyMembership(ctx, "!static", "@a-bot:x", "leave");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !o->ShouldIntercept("!shared"); }));
  // !static has its own evaluation; only when nothing is running any more does its staying managed
  // mean something.
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0; }));
  EXPECT_TRUE(o->ShouldIntercept("!static"));
  EXPECT_NE(sink->Text().find("\"msg\":\"stopped managing room\",\"room\":\"!shared\",\"remaining_bots\":1"),
            std::string::npos);
}

// The first member list asked for is taken at once but handed back only when released.
class GatedScanner : public FakeScanner {
 public:
  core::Result<std::set<std::string>> JoinedMembers(const core::Context& ctx,
                                                    const std::string& roomID) override {
    // The copy is taken before the gate, so a held call later hands back the room as it was when
    // it was asked for. The lock on the members is already released, which leaves the test free to
    // change them meanwhile.
    auto members = FakeScanner::JoinedMembers(ctx, roomID);
    std::unique_lock lock(gateMu);
    // held is never reset, so a single call is stopped and later ones pass even while the gate is
    // still closed.
    if (gated && !held) {
      held = true;
      gateCv.notify_all();
      // Waiting gives up gateMu, so later calls and the test can look at held in the meantime.
      gateCv.wait(lock, [&] { return !gated; });
    }
    return members;
  }
  void Release() {
    // A test that closes the gate has to call this, or the held evaluation never ends.
    std::lock_guard lock(gateMu);
    gated = false;
    gateCv.notify_all();
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Open at first, so that the scan of existing rooms passes; the test closes it afterwards.
  bool gated = false;
  bool held = false;
};

TEST_F(OrchestratorTest, AStaleMemberListDoesNotUndoANewerOne) {
  // Without configured rooms, only discovery can make !shared managed.
  auto o = make(cfg({}));
  auto scanner = std::make_shared<GatedScanner>();
  scanner->members["!shared"] = {"@alice:x", "@a-bot:x"};
  auto ctx = core::Context::Background();
  o->SetScanner(scanner);
  o->ScanExistingRooms(ctx);
  ASSERT_FALSE(o->ShouldIntercept("!shared"));

  // The first evaluation reads the room before b joined and is slow to come back ...
  scanner->gated = true;
  o->NotifyMembership(ctx, "!shared", "@b-bot:x", "join");
  // The second bot may join only after the first evaluation has read its list. Otherwise both
  // evaluations could see both bots and there would be no stale list to test.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard lock(scanner->gateMu);
    return scanner->held;
  }));
  // ... a later one reads it with both bots and manages the room.
  {
    std::lock_guard lock(scanner->mu);
    scanner->members["!shared"].insert("@b-bot:x");
  }
  o->NotifyMembership(ctx, "!shared", "@b-bot:x", "join");
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->ShouldIntercept("!shared"); }));

  // Now the old list with only a comes back. Applied as it is, it would end the management of the
  // room that the newer list began.
  scanner->Release();
  ASSERT_TRUE(testutil::WaitUntil([&] { return o->Running() == 0; }));
  EXPECT_TRUE(o->ShouldIntercept("!shared"));
  // The log shows that the room was not dropped even for a moment, which the check of the final
  // state alone would miss.
  EXPECT_FALSE(logged("stopped managing room"));
}

}  // namespace
}  // namespace shell::orchestration
