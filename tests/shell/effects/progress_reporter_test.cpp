/*
 * Checks how stream events become progress text in a chat room, and when that text is sent. The
 * first tests call the formatting functions directly. The rest feed events to a reporter built on
 * a recording sender, an in-memory log and a clock moved by hand, then read back what was sent.
 * One message is created first, and later updates edit it by its event ID, limited by an interval
 * that the tests cross without sleeping.
 */
#include "shell/effects/progress_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/effects/progress_format.h"
#include "tests/shell/effects/fake_sender.h"

namespace shell::effects::testing {
namespace {

using namespace std::chrono_literals;
using pkg::llm::StreamEvent;

// The step number is fixed at 3, so the rows differ just by tool and input. Bash input is matched
// against known scripts and commands first, and only unmatched input is shown as it is.
TEST(ToolEventTest, StepLines) {
  // Longer than the limit for file paths: 57 characters plus the three dots make 60. A separate
  // row with exactly 60 characters stays uncut, so the limit is inclusive.
  const std::string read70(70, 'r');
  // Bash commands have a shorter limit: these 60 characters come out as 47 plus three dots, 50 in
  // total, though a path of the same length would be shown whole.
  const std::string bash60(60, 'b');
  struct Case {
    std::string tool, input, want;
  };
  std::vector<Case> cases = {
      // Rows are tried in table order: restart.sh contains start.sh but wins.
      {"Bash", "bash scripts/restart.sh now", "**Paso 3** — 🔄 Reiniciando launcher..."},
      {"Bash", "./start.sh", "**Paso 3** — 🔄 Arrancando launcher..."},
      {"Bash", "cd x && ./create-full.sh bot",
       "**Paso 3** — 📦 Creando agente: scaffold, build, register, E2EE, avatar..."},
      {"Bash", "health-check.sh", "**Paso 3** — 🏥 Verificando health check..."},
      {"Bash", "notify-developer.sh", "**Paso 3** — 📨 Enviando bienvenida a developers..."},
      {"Bash", "ninja -C build -j2", "**Paso 3** — 🔨 Compilando..."},
      {"Bash", "ctest --test-dir build", "**Paso 3** — 🧪 Ejecutando tests..."},
      {"Bash", "ls -la", "**Paso 3** — 🔧 `ls -la`"},
      {"Bash", bash60, "**Paso 3** — 🔧 `" + std::string(47, 'b') + "...`"},
      {"Edit", "src/a.cpp", "**Paso 3** — \u270F\uFE0F Editando: `src/a.cpp`"},
      {"Write", "notes.md", "**Paso 3** — \u270F\uFE0F Editando: `notes.md`"},
      {"Read", read70, "**Paso 3** — 📖 Leyendo: `" + std::string(57, 'r') + "...`"},
      {"Read", std::string(60, 'r'), "**Paso 3** — 📖 Leyendo: `" + std::string(60, 'r') + "`"},
      {"Glob", "**/*.h", "**Paso 3** — 🔍 Buscando: `**/*.h`"},
      {"Grep", "TODO", "**Paso 3** — 🔍 Buscando: `TODO`"},
      {"WebFetch", "", "**Paso 3** — 🔧 *WebFetch*"},
      {"mcp__mesh__exec", "uname", "**Paso 3** — 🔧 *mcp__mesh__exec*: `uname`"},
      // Tool names match exactly.
      {"bash", "./start.sh", "**Paso 3** — 🔧 *bash*: `./start.sh`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatToolEvent(3, c.tool, c.input), c.want) << c.tool << " " << c.input;
  }
}

// The limit counts bytes, not characters, and includes the three dots. With a limit of 6, text
// that is too long keeps at most 3 bytes of its own.
TEST(ToolEventTest, TruncateInputKeepsCharactersWhole) {
  EXPECT_EQ(truncateInput("abcdef", 6), "abcdef");
  EXPECT_EQ(truncateInput("abcdefg", 6), "abc...");
  // "ñ" is two bytes; a cut inside it moves back before it.
  EXPECT_EQ(truncateInput("abñdefg", 6), "ab...");
  // Here the cut after 3 bytes falls just before the "ñ", so nothing more is given up.
  EXPECT_EQ(truncateInput("abcñefg", 6), "abc...");
  // 12 bytes against a limit of 8 leave 5 for text. Byte 5 lies inside the second character, so
  // the cut moves back to 3.
  EXPECT_EQ(truncateInput("€€€€", 8), "€...");  // 3-byte characters
}

// A clock the test moves by hand.
struct FakeClock {
  // Starts far from the zero time point, so a default time value is much more than one interval
  // away from now.
  core::Clock::time_point t = core::Clock::time_point{} + 1000h;
  std::function<core::Clock::time_point()> Fn() {
    // The function reads t through this on each call, so moving t takes effect at once. The clock
    // must not be copied or destroyed while a reporter still uses the function.
    return [this] { return t; };
  }
};

// Member order matters: the reporter is built from the sink, sender and clock, so it has to be
// declared after them. It is then also destroyed before them.
struct ReporterTest : ::testing::Test {
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  FakeSender sender;
  FakeClock clock;
  std::shared_ptr<ProgressReporter> reporter =
      NewProgressReporter(sender, "!room", core::Logger::JSON(sink, core::LogLevel::Debug),
                          ProgressReporterOptions{.minInterval = 1s, .now = clock.Fn()});

  static StreamEvent Tool(std::string name, std::string input) {
    return StreamEvent{
        .Kind = "tool_use", .ToolName = std::move(name), .ToolInput = std::move(input)};
  }
  // Flattens each call to "op target text". A new message has no target, which is why its expected
  // strings contain two spaces in a row.
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& c : sender.Calls()) ops.push_back(c.op + " " + c.target + " " + c.text);
    return ops;
  }
};

// Dropped tool events still advance the step count, so the visible numbers jump from 2 to 4. The
// interval bound is inclusive: 200 + 300 + 500 ms after the first send is enough for an edit, 999
// ms after that edit is not, and 1 ms more is.
TEST_F(ReporterTest, FirstUpdateImmediateThenAtMostOneEditPerInterval) {
  EXPECT_EQ(reporter->EventID(), "");
  auto fn = reporter->StreamFunc();
  fn(StreamEvent{.Kind = "init"});
  ASSERT_EQ(reporter->EventID(), "$progress1");

  clock.t += 200ms;
  fn(Tool("Read", "a.md"));  // step 1: counted, dropped
  clock.t += 300ms;
  fn(StreamEvent{.Kind = "text", .Content = "thinking"});  // no text for these kinds
  fn(StreamEvent{.Kind = "tool_result", .Content = "ok"});
  fn(StreamEvent{.Kind = "result", .Content = "done"});
  clock.t += 500ms;        // exactly one interval after the first send
  fn(Tool("Bash", "ls"));  // step 2: shown
  clock.t += 999ms;
  fn(Tool("Read", "b.md"));  // step 3: dropped
  clock.t += 1ms;
  fn(Tool("Grep", "x"));  // step 4: shown

  EXPECT_THAT(Ops(), ::testing::ElementsAre("SendMarkdownGetID  \u2699\uFE0F *Procesando...*",
                                            "EditMessage $progress1 **Paso 2** — 🔧 `ls`",
                                            "EditMessage $progress1 **Paso 4** — 🔍 Buscando: `x`"));

  // The final mark goes out whatever the interval; an empty text changes nothing.
  reporter->Finalize("");
  // The clock has not moved since the edit for step 4, so an ordinary update would be dropped
  // here. The total of 4 is the first message, two edits and this mark; a send for the empty text
  // would make it 5.
  reporter->Finalize("✅ *Completado*");
  EXPECT_EQ(Ops().back(), "EditMessage $progress1 ✅ *Completado*");
  EXPECT_EQ(Ops().size(), 4u);
}

// Without an "init" event there is no message to edit, so the tool line itself is sent as the new
// message.
TEST_F(ReporterTest, FirstToolEventIsShownAsNewMessage) {
  reporter->handleEvent(Tool("Read", "a.md"));
  EXPECT_THAT(Ops(), ::testing::ElementsAre("SendMarkdownGetID  **Paso 1** — 📖 Leyendo: `a.md`"));
}

TEST_F(ReporterTest, FinalizeWithoutMessageDoesNothing) {
  reporter->Finalize("❌ Error al procesar la solicitud.");
  EXPECT_TRUE(sender.Calls().empty());
  EXPECT_EQ(reporter->EventID(), "");
}

// The failed first send is recorded as call 1, so the retry gets "$progress2". That retry is step
// 1, the failed edit for "pwd" is step 2, and "id" is step 3.
TEST_F(ReporterTest, FailuresAreLoggedAndRetriedLater) {
  sender.failOp = "SendMarkdownGetID";
  reporter->handleEvent(StreamEvent{.Kind = "init"});
  EXPECT_EQ(reporter->EventID(), "");
  sender.failOp = "";
  reporter->handleEvent(Tool("Bash", "ls"));  // no message yet: sent at once
  EXPECT_EQ(reporter->EventID(), "$progress2");

  sender.failOp = "EditMessage";
  clock.t += 2s;
  reporter->handleEvent(Tool("Bash", "pwd"));  // edit fails: lastEdit stays
  clock.t += 10ms;
  reporter->Finalize("done");
  sender.failOp = "";
  // Only 10 ms have passed since the failed edit but more than 2 s since the last successful send,
  // and the latter is what counts. It also shows that a failed Finalize does not stop later
  // updates.
  reporter->handleEvent(Tool("Bash", "id"));  // the failed edit did not start an interval
  EXPECT_EQ(Ops().back(), "EditMessage $progress2 **Paso 3** — 🔧 `id`");

  std::string logs = sink->Text();
  // One message for each way of failing: first send, edit and final mark. Each is matched as a
  // whole "msg" member, so similar text elsewhere in a log line can't satisfy the check.
  for (const char* msg : {"progress_reporter: failed to send initial message",
                          "progress_reporter: failed to edit message",
                          "progress_reporter: failed to finalize message"}) {
    EXPECT_NE(logs.find(std::string("\"msg\":\"") + msg + "\""), std::string::npos) << msg;
  }
  EXPECT_NE(logs.find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(logs.find("\"err\":\"M_FORBIDDEN: not allowed\""), std::string::npos);
}

// The returned function shares ownership of the reporter, so a stream can go on calling it after
// its creator has let go. The weak pointer watches without adding an owner: the reporter survives
// reset and goes away once fn is cleared.
TEST_F(ReporterTest, StreamFuncKeepsReporterAlive) {
  auto fn = reporter->StreamFunc();
  std::weak_ptr<ProgressReporter> weak = reporter;
  reporter.reset();
  EXPECT_FALSE(weak.expired());
  fn(StreamEvent{.Kind = "init"});
  EXPECT_EQ(sender.Calls().size(), 1u);
  fn = nullptr;
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace shell::effects::testing
