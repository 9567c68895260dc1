/*
 * Checks which tools buildToolRegistry offers for a configuration and its dependencies, and runs
 * some of them through the finished registry. The tests fill an AgentConfig and, where needed, a
 * ToolDeps, build a Registry and then look at its names, the captured log or the results of
 * Execute. A store whose data calls fail serves for registration, and a sender that keeps what it
 * was given shows what a tool really sent. Clearing the context is a separate step,
 * RegisterMemoryClearContext, which works on a registry already built and takes the callback that
 * does the clearing.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/memory/store.h"
#include "shell/matrix/sender.h"
#include "tests/support/fake_services.h"
#include "tests/tools/log_capture.h"

namespace tools {
namespace {

using tools_test::LogCapture;

// The catalogue only hands the store to the memory tools; registration never calls it.
class UnusedStore : public pkg::memory::Store {
 public:
  core::Status SaveFact(const core::Context&, const pkg::memory::Fact&) override { return fail(); }
  core::Result<std::vector<pkg::memory::Fact>> RecallFacts(
      const core::Context&, const std::string&, const std::string&,
      const std::optional<std::string>&) override {
    return core::Fail("unused");
  }
  core::Status DeleteFacts(const core::Context&, const std::string&, const std::string&,
                           const std::optional<std::string>&) override {
    return fail();
  }
  core::Status SaveMessage(const core::Context&, const pkg::memory::HistoryMessage&) override {
    return fail();
  }
  core::Result<std::vector<pkg::memory::HistoryMessage>> LoadMessages(const core::Context&,
                                                                      const std::string&,
                                                                      const std::string&,
                                                                      int) override {
    return core::Fail("unused");
  }
  core::Status DeleteMessages(const core::Context&, const std::string&,
                              const std::optional<std::string>&) override {
    return fail();
  }
  // Closing succeeds, unlike the data calls, which all report a failure.
  core::Status Close() override { return core::Ok(); }

 private:
  // Shared by the methods that return a Status; those that return a Result build the same failure
  // themselves.
  static core::Status fail() { return core::Fail("unused"); }
};

// Only SendMarkdown succeeds. A tool that sent by another method would get a failure, which the
// test would see in its result.
class RecordingSender : public shell::matrix::MatrixSender {
 public:
  // Pairs of room and text, in the order of the calls.
  std::vector<std::pair<std::string, std::string>> sent;
  core::Status SendMarkdown(const core::Context&, const std::string& room,
                            const std::string& md) override {
    sent.emplace_back(room, md);
    return core::Ok();
  }
  core::Status SendText(const core::Context&, const std::string&, const std::string&) override {
    return core::Fail("unused");
  }
  core::Result<std::string> SendMarkdownGetID(const core::Context&, const std::string&,
                                              const std::string&) override {
    return core::Fail("unused");
  }
  core::Status SendReplyMarkdown(const core::Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return core::Fail("unused");
  }
  core::Status SendThreadMarkdown(const core::Context&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) override {
    return core::Fail("unused");
  }
  core::Status EditMessage(const core::Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return core::Fail("unused");
  }
  core::Status SendTyping(const core::Context&, const std::string&, bool) override {
    return core::Fail("unused");
  }
};

// Keeps the order of the log, so callers may check positions. The record "tool_registered" is
// passed over because it does not begin with "registered ".
std::vector<std::string> registrationMessages(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.Messages()) {
    if (m.rfind("registered ", 0) == 0) out.push_back(m);
  }
  return out;
}

// In alphabetical order, as the tests compare it with Names() element by element. The log messages
// follow the order of registration instead, where matrix comes last.
const std::vector<std::string> kAlways = {"current_time", "get_weather", "matrix_send",
                                          "wikipedia_search"};

// The dependencies are empty here, so matrix_send is registered even when no sender was supplied.
TEST(Catalogue, EveryAgentHasTheBasicTools) {
  LogCapture logs;
  config::AgentConfig cfg;
  cfg.agent.id = "a1";
  Registry reg = buildToolRegistry(cfg, {}, logs.logger);
  EXPECT_EQ(reg.Names(), kAlways);
  EXPECT_EQ(registrationMessages(logs),
            (std::vector<std::string>{"registered current_time tool", "registered weather tool",
                                      "registered wikipedia_search tool",
                                      "registered matrix tool"}));
  // The registry logs through the given logger with component=tools.
  auto reg1 = logs.WithMsg("tool_registered");
  // Ends the test before reg1[0] could be read from an empty list.
  ASSERT_FALSE(reg1.empty());
  EXPECT_EQ(reg1[0]["component"], "tools");
}

// The three rows show that neither the switch nor the store is enough alone. The same store object
// is used again in each row that has one.
TEST(Catalogue, MemoryToolsNeedTheSwitchAndTheStore) {
  auto store = std::make_shared<UnusedStore>();
  const std::vector<std::string> memoryTools = {"memory_forget", "memory_recall", "memory_save",
                                                "memory_summary"};
  struct Case {
    bool enabled;
    bool withStore;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{false, true, false}, {true, false, false}, {true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.withStore);
    LogCapture logs;
    config::AgentConfig cfg;
    cfg.agent.id = "a1";
    cfg.tools.memory.enabled = c.enabled;
    ToolDeps deps;
    deps.memStore = c.withStore ? store : nullptr;
    Registry reg = buildToolRegistry(cfg, deps, logs.logger);
    for (const auto& name : memoryTools) EXPECT_EQ(reg.Has(name), c.want) << name;
    // Must be missing even when the other memory tools are there: building the registry does not
    // add it, the separate call below does.
    EXPECT_FALSE(reg.Has("memory_clear_context"));
    auto msgs = registrationMessages(logs);
    if (c.want) {
      // Four basic tools and four memory tools make 8. The messages number 5, because the memory
      // family logs one line for all its tools after the four basic ones.
      EXPECT_EQ(reg.Len(), 8);
      ASSERT_EQ(msgs.size(), 5u);
      EXPECT_EQ(msgs[3], "registered matrix tool");
      EXPECT_EQ(msgs[4], "registered memory tools");
    } else {
      EXPECT_EQ(reg.Names(), kAlways);
    }
    // Switched on without a store: one warning says why the tools are missing.
    EXPECT_EQ(logs.WithMsg("memory tools not available").size(), c.enabled && !c.withStore ? 1u : 0u);
    // The last step, taken later by the agent, follows the same condition.
    EXPECT_EQ(RegisterMemoryClearContext(reg, cfg, deps, [](const std::string&) {}), c.want);
    // The returned value and the registry have to agree, so a caller can rely on the result
    // without looking the tool up.
    EXPECT_EQ(reg.Has("memory_clear_context"), c.want);
  }
}

TEST(Catalogue, ClearContextDefaultsToTheCurrentRoom) {
  config::AgentConfig cfg;
  cfg.tools.memory.enabled = true;
  ToolDeps deps;
  deps.memStore = std::make_shared<UnusedStore>();
  // The room context is shared between the test and the tool through this pointer, so a later Set
  // is visible to the tool.
  deps.roomCtx = std::make_shared<memorytools::RoomContext>();
  Registry reg = buildToolRegistry(cfg, deps, core::Logger::Discard());
  std::vector<std::string> cleared;
  ASSERT_TRUE(RegisterMemoryClearContext(reg, cfg, deps,
                                         [&](const std::string& room) { cleared.push_back(room); }));
  // The room is set after registration, so the tool has to read it when it runs; a value taken at
  // registration would miss it.
  deps.roomCtx->Set("!current:x");
  const auto ctx = core::Context::Background();
  // Empty arguments fall back to the current room, while a given room_id takes precedence. The two
  // calls therefore clear "!current:x" and then "!other:x".
  EXPECT_FALSE(reg.Execute(ctx, "memory_clear_context", "").Failed());
  EXPECT_FALSE(reg.Execute(ctx, "memory_clear_context", R"({"room_id":"!other:x"})").Failed());
  EXPECT_EQ(cleared, (std::vector<std::string>{"!current:x", "!other:x"}));
}

TEST(Catalogue, MatrixSendUsesTheSenderAndTheRoomList) {
  RecordingSender sender;
  config::AgentConfig cfg;
  cfg.tools.matrix_send.allowed_rooms = {"!ok:x"};
  ToolDeps deps;
  // A plain pointer, which does not keep the sender alive. The sender is declared before the
  // registry and so is destroyed after it.
  deps.matrixSender = &sender;
  Registry reg = buildToolRegistry(cfg, deps, core::Logger::Discard());
  const auto ctx = core::Context::Background();
  Result denied = reg.Execute(ctx, "matrix_send", R"({"room_id":"!no:x","message":"hi"})");
  ASSERT_TRUE(denied.Failed());
  // The message names the refused room in quotes, so the caller can tell which room was turned
  // down.
  EXPECT_EQ(denied.Err->Message(), R"(matrix_send: room "!no:x" not in allowed rooms list)");
  Result sent = reg.Execute(ctx, "matrix_send", R"({"room_id":"!ok:x","message":"hi"})");
  // The streamed text is evaluated only when the assertion fails, so Err is not dereferenced after
  // a success.
  ASSERT_FALSE(sent.Failed()) << sent.Err->Message();
  EXPECT_EQ(sent.Output, "message sent to !ok:x");
  // Two calls but one entry: the refused message never reached the sender.
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0], (std::pair<std::string, std::string>{"!ok:x", "hi"}));
}

// The service addresses come from the environment when the registry is built.
TEST(Catalogue, InformationToolsReachTheConfiguredServices) {
  testsupport::FakeOpenMeteo meteo;
  testsupport::FakeWikipedia wiki;
  // The fakes have to be running before their addresses are read for the environment below.
  ASSERT_TRUE(meteo.Start().has_value());
  ASSERT_TRUE(wiki.Start().has_value());
  meteo.AddCity({"Lima", "Perú", -12.04318, -77.02824});
  meteo.SetWeather({18.0, 80, 18.5, 2, 10.0, {}});
  wiki.AddArticle({"es", "Lima", "Capital del Perú", "Lima es la capital.", ""});

  // The last argument, 1, replaces a value that is already set. setenv copies the string, so the
  // temporary behind c_str() may go away.
  setenv("LAUNCHER_OPEN_METEO_GEOCODING_URL", meteo.BaseURL().c_str(), 1);
  setenv("LAUNCHER_OPEN_METEO_FORECAST_URL", meteo.BaseURL().c_str(), 1);
  setenv("LAUNCHER_WIKIPEDIA_URL", wiki.EditionTemplate().c_str(), 1);
  Registry reg = buildToolRegistry(config::AgentConfig{}, {}, core::Logger::Discard());
  // Removing the variables before any tool runs shows that the tools kept the addresses from the
  // build, and keeps the fakes' addresses from later tests.
  unsetenv("LAUNCHER_OPEN_METEO_GEOCODING_URL");
  unsetenv("LAUNCHER_OPEN_METEO_FORECAST_URL");
  unsetenv("LAUNCHER_WIKIPEDIA_URL");

  const auto ctx = core::Context::Background();
  Result w = reg.Execute(ctx, "get_weather", R"({"city":"Lima"})");
  ASSERT_FALSE(w.Failed()) << w.Err->Message();
  // A result of 0 means that the output begins with this heading; the rest of the text is left
  // open, apart from the line checked next.
  EXPECT_EQ(w.Output.rfind("Tiempo en Lima, Perú\n", 0), 0u);
  EXPECT_NE(w.Output.find("  Condicion: Parcialmente nublado\n"), std::string::npos);
  // One weather question may cost just one forecast request.
  EXPECT_EQ(meteo.RequestsTo("/v1/forecast").size(), 1u);

  Result p = reg.Execute(ctx, "wikipedia_search", R"({"query":"lima"})");
  ASSERT_FALSE(p.Failed()) << p.Err->Message();
  // The query was in lower case, yet the heading carries the article's own title; the last line
  // names the edition, "es", in capitals.
  EXPECT_EQ(p.Output, "📖 **Lima**\n_Capital del Perú_\n\nLima es la capital.\n_(Wikipedia ES)_");
}

}  // namespace
}  // namespace tools
