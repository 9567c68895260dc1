/*
 * Calls the built-in chat command handlers and compares their Markdown replies, for the most part
 * as whole strings, so spacing, line order and omitted lines count as behaviour. Fixture owns the
 * configuration, registry and other state that a CommandEnv points to, and its Run builds the
 * message and passes both to a handler. Handlers read that state at each call, which lets a test
 * change it between two runs. A fixed clock makes uptimes and dates repeatable. The metrics are
 * tested in two layers: first the counting of log lines, then the choice and reading of the day's
 * files.
 */
#include "devagents/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/format.h"
#include "pkg/personality/personality.h"
#include "shell/logger/daily_rotating_writer.h"
#include "tools/rate_limiter.h"
#include "tools/registry.h"
#include "tests/common/temp_dir.h"

namespace devagents {
namespace {

using Clock = std::chrono::system_clock;
using pkg::decision::MessageContext;

// The dash in help lines, pong and the metrics heading is U+2014 (bytes E2 80 94).

// Noon of a local calendar day: far from any date change in either direction.
Clock::time_point localNoon(int year, int month, int day) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2025-03-04 is stored as 125, 2, 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // A negative value lets mktime find out whether daylight saving applies on that day; 0 would
  // claim standard time and could move the result by an hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

using testutil::TempDir;

// A tool that answers with its argument object as JSON text, so a test sees exactly what
// arrived.
tools::Tool echoTool(const std::string& name, std::vector<tools::Param> params = {}) {
  // The description is built from the name, so listings can be checked without a separate text for
  // each tool.
  return tools::Tool{
      tools::Def{name, "devuelve " + name, std::move(params)},
      [](const core::Context&, const tools::Args& args) { return tools::Result::Ok(args.dump()); }};
}

// An agent's state as the handlers see it, with a fixed clock.
struct Fixture {
  config::AgentConfig cfg;
  pkg::personality::Personality personality;
  tools::Registry registry;
  std::vector<pkg::command::Spec> custom;
  std::map<std::string, std::string> prompts;
  // Keys passed to ClearWindow, in call order; there is no real conversation window behind it.
  std::vector<std::string> cleared;
  int rooms = 0;
  // Read through env.Now at each call, so a test may assign it at any time. Its date, 2025-03-04,
  // is also the day whose log files the metrics tests write.
  Clock::time_point now = localNoon(2025, 3, 4);
  // Holds pointers to the members above and lambdas that capture this. A Fixture must therefore
  // not be copied or moved: the copy's env would still refer to the old object.
  CommandEnv env;

  Fixture() {
    cfg.agent.id = "asistente";
    cfg.agent.name = "Asistente";
    cfg.agent.version = "1.2.0";
    env.Config = &cfg;
    env.Personality = &personality;
    env.Tools = &registry;
    env.CustomSpecs = &custom;
    env.PromptCmds = &prompts;
    // A copied value, unlike Now: the uptime is zero until a test moves StartTime back.
    env.StartTime = now;
    env.ActiveRooms = [this] { return rooms; };
    env.ClearWindow = [this](const std::string& key) { cleared.push_back(key); };
    env.Now = [this] { return now; };
  }

  // Calls one handler as if the message came from "!room:local". That ID reappears as the key of
  // the cleared window and in the rate limit error. The args are the words after the command name.
  std::string Run(BuiltinFunc fn, std::vector<std::string> args = {}) const {
    MessageContext msg;
    msg.RoomID = "!room:local";
    msg.Args = std::move(args);
    return fn(env, core::Context::Background(), msg);
  }
};

TEST(Commands, InstalledUnderTheTableNamesAndBoundLate) {
  Fixture f;
  std::map<std::string, pkg::command::CommandHandler> commands;
  // An entry that already exists, with an empty handler, shows that installation overwrites
  // instead of keeping what it finds. The loop below would report the empty handler.
  commands["help"] = nullptr;  // replaced
  // The env is copied, but its pointers still lead to f's members, which is why the change to
  // f.custom further down is visible to the installed handlers.
  auto env = std::make_shared<CommandEnv>(f.env);
  InstallBuiltinCommands(env, commands);

  std::vector<std::string> names;
  // std::map iterates in name order, so the expected names are sorted before the comparison.
  for (const auto& [name, handler] : commands) {
    names.push_back(name);
    EXPECT_TRUE(handler) << name;
  }
  std::vector<std::string> want;
  for (const auto& s : pkg::command::Builtins()) want.push_back(s.Name);
  std::sort(want.begin(), want.end());
  // Equality in both directions: a table entry without a handler fails, and so does a handler
  // missing from the table.
  EXPECT_EQ(names, want);

  // Custom commands registered after installation still show in help.
  f.custom.push_back({"dado", {"d"}, "Lanza un dado", "", false});
  MessageContext msg;
  std::string help = commands.at("help")(core::Context::Background(), msg);
  EXPECT_NE(help.find("- `!dado` (!d) — Lanza un dado\n"), std::string::npos) << help;
  EXPECT_EQ(commands.at("version")(core::Context::Background(), msg), "Asistente 1.2.0");
}

TEST(Commands, Help) {
  const std::string builtins =
      "**Comandos disponibles:**\n\n"
      "- `!help` (!h) — Lista comandos disponibles\n"
      "- `!tools` — Lista tools registradas con descripcion\n"
      "- `!tool <nombre> [key=value ...]` — Ejecutar una tool directamente\n"
      "- `!ping` — Alive check\n"
      "- `!status` — Info del agente: uptime, rooms activos\n"
      "- `!info` — Nombre, version y descripcion del agente\n"
      "- `!clear` — Limpia ventana de conversacion del room actual\n"
      "- `!prompts` — Lista prompt-commands disponibles (archivos .md en prompts/)\n"
      "- `!version` (!v) — Version del agente\n"
      "- `!metrics` — Metricas agregadas del dia actual\n";
  Fixture f;
  EXPECT_EQ(f.Run(HandleHelp), builtins);

  // Three forms of a line: a bare name with its aliases in the order given, a hidden command that
  // is left out, and a usage text that takes the place of the name.
  f.custom = {{"dado", {"dado6", "d"}, "Lanza un dado", "", false},
              {"secreto", {}, "Oculto", "", true},
              {"echo", {}, "Repite", "!echo <texto>", false}};
  EXPECT_EQ(f.Run(HandleHelp), builtins +
                                   "\n**Comandos del agente:**\n\n"
                                   "- `!dado` (!dado6, !d) — Lanza un dado\n"
                                   "- `!echo <texto>` — Repite\n");

  // Only hidden custom commands: the heading stays.
  f.custom = {{"secreto", {}, "Oculto", "", true}};
  EXPECT_EQ(f.Run(HandleHelp), builtins + "\n**Comandos del agente:**\n\n");
}

TEST(Commands, Tools) {
  Fixture f;
  EXPECT_EQ(f.Run(HandleTools), "No hay tools registradas.");
  // A missing registry must give the same reply as an empty one, without being dereferenced.
  f.env.Tools = nullptr;
  EXPECT_EQ(f.Run(HandleTools), "No hay tools registradas.");
  f.env.Tools = &f.registry;

  // Registered before list_directory but expected after it: the listing is sorted by name, not by
  // registration. Parameters keep their own order, and only required ones get the mark.
  f.registry.Register(echoTool("zeta"));
  f.registry.Register(
      echoTool("list_directory", {{"path", "string", "Ruta", true},
                                  {"recursive", "boolean", "Recorrer subdirectorios", false}}));
  EXPECT_EQ(f.Run(HandleTools),
            "**Tools disponibles (2):**\n\n"
            "- **list_directory** — devuelve list_directory\n"
            "  - `path`: Ruta *(requerido)*\n"
            "  - `recursive`: Recorrer subdirectorios\n"
            "- **zeta** — devuelve zeta\n"
            "\nUso: `!tool <nombre> [key=value ...]`");
}

TEST(Commands, ToolArgumentsAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The first word selects the tool and the rest become its arguments. In the quoted case the
  // words path="/tmp/a and b" are joined again with a space, and the surrounding quotes are then
  // removed, which gives /tmp/a b. A quote that is never closed stays part of the value. Since
  // echo returns its arguments as JSON, the replies also show that 5 and true arrive as strings.
  const std::vector<Case> cases = {
      {"no words",
       {},
       "Uso: `!tool <nombre> [key=value ...]`\nUsa `!tools` para ver tools disponibles."},
      {"unknown",
       {"nada"},
       "Tool \"nada\" no encontrada. Usa `!tools` para ver tools disponibles."},
      {"names are case-sensitive",
       {"Echo"},
       "Tool \"Echo\" no encontrada. Usa `!tools` para ver tools disponibles."},
      {"unknown name is quoted with escapes",
       {"a\"b\n"},
       "Tool \"a\\\"b\\n\" no encontrada. Usa `!tools` para ver tools disponibles."},
      {"name only: no arguments", {"echo"}, "echo:\n{}"},
      {"values are always strings",
       {"echo", "recursive=true", "amount=5"},
       "echo:\n{\"amount\":\"5\",\"recursive\":\"true\"}"},
      {"quoted value split by the parser comes back whole",
       {"echo", "path=\"/tmp/a", "b\""},
       "echo:\n{\"path\":\"/tmp/a b\"}"},
      {"positional words and =x are dropped, k= is empty",
       {"echo", "suelto", "=x", "k="},
       "echo:\n{\"k\":\"\"}"},
      {"unclosed single quote kept", {"echo", "q='abc"}, "echo:\n{\"q\":\"'abc\"}"},
      {"later key wins", {"echo", "a=1", "a=2"}, "echo:\n{\"a\":\"2\"}"},
      {"tool error", {"fail", "x=1"}, "Error ejecutando fail: sin conexion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no registration or state is carried over.
    Fixture f;
    f.registry.Register(echoTool("echo"));
    f.registry.Register(
        tools::Tool{tools::Def{"fail", "falla", {}}, [](const core::Context&, const tools::Args&) {
                      return tools::Result::Fail("sin conexion");
                    }});
    EXPECT_EQ(f.Run(HandleTool, c.args), c.want);
  }
}

TEST(Commands, ToolLogsAndHonoursTheRoomLimit) {
  Fixture f;
  auto sink = std::make_shared<core::MemoryLogSink>();
  f.env.Logger = core::Logger::JSON(sink);
  f.registry.Register(echoTool("echo"));
  // One call per room in 60 seconds: the first run uses it up and the second is refused.
  f.registry.SetRateLimiter(std::make_shared<tools::RateLimiter>(1, std::chrono::seconds(60)));

  EXPECT_EQ(f.Run(HandleTool, {"echo", "a=1"}), "echo:\n{\"a\":\"1\"}");
  // The refusal comes back through the same reply form as an error of the tool itself.
  EXPECT_EQ(f.Run(HandleTool, {"echo"}),
            "Error ejecutando echo: rate limit exceeded for room !room:local: too many tool "
            "calls per minute");

  std::vector<nlohmann::json> logged;
  for (const auto& line : sink->Lines()) {
    auto rec = nlohmann::json::parse(line);
    // Other records may share the sink, so they are filtered by message instead of by position.
    if (rec["msg"] == "executing tool via command") logged.push_back(rec);
  }
  // Two records although only one call ran: the refused one is logged too.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["tool"], "echo");
  EXPECT_EQ(logged[0]["args"], "{\"a\":\"1\"}");
  // Without arguments the record holds an empty string, even though a tool called that way
  // receives an empty object.
  EXPECT_EQ(logged[1]["args"], "");
}

// Sets TZ for the duration of a test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The text is copied into a string at once, because the setenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later local
    // time conversions.
    tzset();
  }
  ~ScopedTZ() {
    // Unset and empty are different states for TZ, so a variable that was absent is removed and
    // not set to an empty string.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

TEST(Commands, PingShowsLocalTimeWithOffset) {
  Fixture f;
  f.now =
      Clock::from_time_t(1741089600) + std::chrono::milliseconds(750);  // 2025-03-04 12:00:00.75Z
  {
    // Each zone has its own block, so the first is restored before the second is set. The 750 ms
    // are dropped, and a zero offset is written as Z.
    ScopedTZ tz("UTC0");
    EXPECT_EQ(f.Run(HandlePing), "pong — 2025-03-04T12:00:00Z");
  }
  {
    // POSIX zone strings count the offset westward, so -1:30 lies east of Greenwich and prints as
    // +01:30: 12:00 UTC becomes 13:30.
    ScopedTZ tz("<+0130>-1:30");
    EXPECT_EQ(f.Run(HandlePing), "pong — 2025-03-04T13:30:00+01:30");
  }
}

TEST(Commands, VersionClearAndPrompts) {
  Fixture f;
  EXPECT_EQ(f.Run(HandleVersion), "Asistente 1.2.0");
  // An empty version is replaced by a phrase, so the reply does not end in a bare space.
  f.cfg.agent.version.clear();
  EXPECT_EQ(f.Run(HandleVersion), "Asistente sin version");

  EXPECT_EQ(f.Run(HandleClear), "Ventana de conversacion limpiada.");
  // The window is cleared under the room's ID, and just once.
  EXPECT_EQ(f.cleared, std::vector<std::string>{"!room:local"});

  EXPECT_EQ(f.Run(HandlePrompts), "No hay prompt-commands disponibles.");
  // The order is by byte value, where capitals come before small letters: "Traducir" is listed
  // ahead of "resumen".
  f.prompts = {{"resumen", "Resume esto"}, {"Traducir", "Traduce"}};
  EXPECT_EQ(f.Run(HandlePrompts),
            "**Prompt-commands disponibles (2):**\n\n"
            "- `!Traducir`\n"
            "- `!resumen`\n"
            "\nUso: `!<nombre> [detalles adicionales...]`");
}

TEST(Commands, Status) {
  Fixture f;
  // 3723.9 s is 3600 + 120 + 3 and a fraction; the fraction is cut off, giving 1h2m3s and not
  // 1h2m4s.
  f.env.StartTime = f.now - std::chrono::seconds(3723) - std::chrono::milliseconds(900);
  f.env.WindowSize = 30;
  f.rooms = 3;
  f.registry.Register(echoTool("echo"));
  EXPECT_EQ(f.Run(HandleStatus),
            "**Estado de Asistente:**\n\n"
            "- **Uptime:** 1h2m3s\n"
            "- **Rooms activos:** 3\n"
            "- **Window size:** 30\n"
            "- **Tools:** 1\n"
            "- **LLM:** no configurado\n");

  f.cfg.llm.primary.provider = "openai";
  f.cfg.llm.primary.model = "gpt-4o";
  // Just under a second still shows as 0s, which confirms that the uptime is truncated here.
  f.env.StartTime = f.now - std::chrono::milliseconds(999);
  // With no registry at all the count is 0 and the rest of the reply is unaffected.
  f.env.Tools = nullptr;
  EXPECT_EQ(f.Run(HandleStatus),
            "**Estado de Asistente:**\n\n"
            "- **Uptime:** 0s\n"
            "- **Rooms activos:** 3\n"
            "- **Window size:** 30\n"
            "- **Tools:** 0\n"
            "- **LLM:** openai/gpt-4o\n");
}

// With nothing optional configured, only the identity and uptime sections remain. The version line
// disappears when empty, while the description line stays with nothing after it.
TEST(Commands, InfoMinimal) {
  Fixture f;
  f.cfg.agent.version.clear();
  f.env.StartTime = f.now - std::chrono::milliseconds(2500);  // rounds up, unlike !status
  EXPECT_EQ(f.Run(HandleInfo),
            "## Identidad\n\n"
            "- **Nombre:** Asistente\n"
            "- **ID:** `asistente`\n"
            "- **Descripcion:** \n"
            "\n## Uptime\n\n"
            "- **Activo desde:** 3s\n");
}

TEST(Commands, InfoEverySection) {
  Fixture f;
  f.cfg.agent.description = "Ayuda general";
  f.cfg.agent.tags = {"demo", "es"};
  f.personality.Role = "asistente";
  f.personality.Tone = "amable";
  f.personality.Communication.Personality = "INTJ";
  f.personality.Communication.Humor = "none";  // left out
  f.cfg.llm.primary.provider = "anthropic";
  f.cfg.llm.primary.model = "claude";
  f.cfg.llm.tool_use.enabled = true;  // max_iterations printed as configured: 0
  f.registry.Register(echoTool("b"));
  // Registered after b but listed first: the tool list is sorted by name.
  f.registry.Register(echoTool("a"));
  f.cfg.skills.enabled = true;
  f.cfg.skills.categories = {"ops"};
  // The count comes through a callback that can fail; the next test covers the failing case.
  f.env.SkillCount = [] { return core::Result<int>(4); };
  f.cfg.tools.shared_knowledge.enabled = true;
  f.cfg.memory.enabled = true;
  f.env.WindowSize = 50;
  // Default entries are enough, since only the number of schedules is printed.
  f.cfg.schedules.resize(2);
  // 240.4 s goes down to 4m0s, while 2.5 s went up to 3s in the test before: this command rounds
  // to the nearest second.
  f.env.StartTime = f.now - std::chrono::seconds(240) - std::chrono::milliseconds(400);
  EXPECT_EQ(f.Run(HandleInfo),
            "## Identidad\n\n"
            "- **Nombre:** Asistente\n"
            "- **ID:** `asistente`\n"
            "- **Version:** 1.2.0\n"
            "- **Descripcion:** Ayuda general\n"
            "- **Tags:** [demo es]\n"
            "\n## Personalidad\n\n"
            "- **Rol:** asistente\n"
            "- **Tono:** amable\n"
            "- **Tipo:** INTJ\n"
            "\n## LLM\n\n"
            "- **Provider:** anthropic\n"
            "- **Modelo:** claude\n"
            "- **Tools:** habilitadas (max 0 iteraciones)\n"
            "\n## Tools disponibles\n\n"
            "- **Total:** 2 tools\n"
            "- **Lista:** `a`, `b`\n"
            "\n## Skills\n\n"
            "- **Habilitadas:** si\n"
            "- **Categorias:** [ops]\n"
            "- **Cantidad:** 4 skills\n"
            "\n## Knowledge\n\n"
            "- **Compartido:** habilitado\n"
            "\n## Memoria\n\n"
            "- **Habilitada:** si\n"
            "- **Window size:** 50 mensajes\n"
            "\n## Schedules\n\n"
            "- **Cron jobs:** 2 configurados\n"
            "\n## Uptime\n\n"
            "- **Activo desde:** 4m0s\n");
}

TEST(Commands, InfoConditionalLines) {
  // Tone alone does not open the personality section; humor other than "none" shows; a
  // failing skill listing drops only the count.
  Fixture f;
  f.personality.Tone = "seco";
  f.cfg.skills.enabled = true;
  f.env.SkillCount = [] { return core::Result<int>(std::unexpected(core::Error("no dir"))); };
  std::string out = f.Run(HandleInfo);
  EXPECT_EQ(out.find("Personalidad"), std::string::npos) << out;
  // The searched text runs from the skills heading straight to the uptime heading, so a count line
  // or an error text in between would break the match.
  EXPECT_NE(out.find("\n## Skills\n\n- **Habilitadas:** si\n\n## Uptime"), std::string::npos)
      << out;

  // Setting the type opens the section, and the tone that was held back earlier now appears with
  // it.
  f.personality.Communication.Personality = "ENFP";
  f.personality.Communication.Humor = "sutil";
  f.personality.Communication.Formality = "baja";
  out = f.Run(HandleInfo);
  EXPECT_NE(out.find("\n## Personalidad\n\n- **Tono:** seco\n- **Formalidad:** baja\n"
                     "- **Tipo:** ENFP\n- **Humor:** sutil\n"),
            std::string::npos)
      << out;
}

TEST(Commands, InfoListsAtMostTwentyTools) {
  Fixture f;
  // Two digits with a leading zero keep the sorted order equal to the numeric one, from t00 to
  // t19.
  for (int i = 0; i < 20; ++i) f.registry.Register(echoTool(fmt::format("t{:02}", i)));
  std::string out = f.Run(HandleInfo);
  EXPECT_NE(out.find("- **Total:** 20 tools\n- **Lista:** `t00`, `t01`, "), std::string::npos)
      << out;
  // The line break right after t19 shows that the list ends there, with no further name or
  // ellipsis.
  EXPECT_NE(out.find("`t19`\n"), std::string::npos) << out;

  // One tool beyond the limit removes the list line entirely; the list is not shortened to the
  // first twenty. The total is still printed.
  f.registry.Register(echoTool("t20"));
  out = f.Run(HandleInfo);
  EXPECT_NE(out.find("- **Total:** 21 tools\n\n## Uptime"), std::string::npos) << out;
  EXPECT_EQ(out.find("Lista"), std::string::npos) << out;
}

// One record can raise several counters. In the first case tool_exec_error with level ERROR counts
// as a tool call, a tool error and an error, so with tool_exec_end the tool calls are 2, and with
// "boom" the errors are 2. The level must match exactly: "error" in small letters is not counted.
TEST(Commands, MetricsCountsLogRecords) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Fields that a case leaves out keep their defaults, so the comparison also proves that
    // nothing else was counted.
    DayMetrics want;
  };
  // In the second case the latency is 120 + 0 + 50 = 170: 120.9 is truncated, the string "300"
  // counts as zero, and the record "other" is not a model call. Tokens are taken from records of
  // any kind: 10 - 2 + 7 = 15. A failed call adds its latency but not to LLMCalls, which stays at
  // 3.
  const std::vector<Case> cases = {
      {"message kinds",
       {R"({"level":"DEBUG","msg":"handling event"})",
        R"({"level":"INFO","msg":"command_received"})", R"({"msg":"tool_exec_end"})",
        R"({"msg":"tool_exec_error","level":"ERROR"})", R"({"msg":"boom","level":"ERROR"})",
        R"({"msg":"warn","level":"error"})"},
       {.Messages = 1, .Commands = 1, .ToolCalls = 2, .ToolErrors = 1, .Errors = 2, .Entries = 6}},
      {"latency and tokens: numbers truncated, other types zero",
       {R"({"msg":"LLM responded","duration_ms":120.9,"tokens_used":10})",
        R"({"msg":"LLM responded","duration_ms":"300","tokens_used":-2.7})",
        R"({"msg":"LLM call failed","duration_ms":50})", R"({"msg":"LLM responded"})",
        R"({"msg":"other","tokens_used":true,"duration_ms":1000})", R"({"tokens_used":null})",
        R"({"tokens_used":7})"},
       {.LLMCalls = 3, .LatencySumMs = 170, .Tokens = 15, .Entries = 7}},
      {"sums held at the limits, not overflowed",
       {R"({"msg":"LLM responded","duration_ms":1e300,"tokens_used":9223372036854775807})",
        R"({"msg":"LLM responded","duration_ms":5,"tokens_used":9223372036854775807})",
        R"({"msg":"LLM call failed","duration_ms":-1e300})",
        R"({"msg":"LLM call failed","duration_ms":-1e300})"},
       {.LLMCalls = 2,
        .LatencySumMs = std::numeric_limits<int64_t>::min(),
        .Tokens = std::numeric_limits<int64_t>::max(),
        .Entries = 4}},
      {"unparsable lines and non-objects count only as entries",
       {"not json", R"({"msg":"handling event")", "[1,2]", R"("handling event")",
        R"({"msg":7,"level":["ERROR"]})"},
       {.Entries = 5}},
  };
  for (const auto& c : cases) {
    // In the third case the latency is first held at the maximum, where adding 5 changes nothing.
    // The first -1e300 is held at the minimum and brings the sum to -1; the second would overflow
    // downwards, so the sum stops at the minimum.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AggregateDayLogs(c.lines), c.want);
  }
}

TEST(Commands, MetricsReadsTodaysFilesPlainAndCompressed) {
  TempDir dir;
  Fixture f;
  // The parent of all agents' log directories: the handler looks in the subdirectory named by the
  // agent's ID, here "asistente".
  f.env.LogDir = dir.Path();
  EXPECT_EQ(f.Run(HandleMetrics), "No hay logs disponibles para hoy.");  // no agent directory
  // Yesterday's file alone must give the same reply as no directory, so files are selected by the
  // date in their name.
  dir.Write("asistente/2025-03-03.jsonl", R"({"msg":"command_received"})"
                                          "\n");
  EXPECT_EQ(f.Run(HandleMetrics), "No hay logs disponibles para hoy.");  // nothing today

  dir.Write("asistente/2025-03-04.jsonl",
            R"({"level":"INFO","msg":"command_received"})"
            "\n"
            R"({"level":"INFO","msg":"LLM responded","duration_ms":900,"tokens_used":300})"
            "\n"
            "garbage\n");
  // A second file for the same day, marked by the .1 before the extension. Its records must be
  // added to those of the first file.
  std::string cont =
      dir.Write("asistente/2025-03-04.1.jsonl",
                R"({"level":"DEBUG","msg":"handling event"})"
                "\n"
                R"({"level":"INFO","msg":"LLM responded","duration_ms":401,"tokens_used":50})"
                "\n"
                R"({"level":"ERROR","msg":"tool_exec_error"})"
                "\n");
  // Compresses only the second file, so the handler has to read a plain and a gzip file in one
  // run.
  ASSERT_TRUE(shell::logger::compressFile(cont));
  ASSERT_TRUE(std::filesystem::exists(cont + ".gz"));

  // Each file has three lines, hence 6 entries, the unparsable "garbage" among them; reading the
  // second file twice would give more. The average latency is (900 + 401) / 2 = 650.5, printed as
  // 650, and the tokens are 300 + 50.
  EXPECT_EQ(f.Run(HandleMetrics),
            "**Metricas de Asistente — 2025-03-04:**\n\n"
            "| Metrica | Valor |\n"
            "|---------|-------|\n"
            "| Mensajes recibidos | 1 |\n"
            "| Comandos ejecutados | 1 |\n"
            "| Llamadas LLM | 2 |\n"
            "| Tokens LLM (total) | 350 |\n"
            "| Latencia LLM (media) | 650 ms |\n"
            "| Llamadas a tools | 1 |\n"
            "| Errores de tools | 1 |\n"
            "| Errores totales | 1 |\n"
            "| Entradas de log | 6 |\n");
}

TEST(Commands, MetricsWithoutModelCallsOrLogDir) {
  Fixture f;
  // No directory is configured yet; the reply differs from the one for a day without logs, so the
  // two situations can be told apart.
  EXPECT_EQ(f.Run(HandleMetrics), "Metricas no disponibles: directorio de logs no configurado.");

  TempDir dir;
  f.env.LogDir = dir.Path();
  // The only record is a failed call: it has a latency, but the number of answered calls is 0. The
  // average must then be n/a, as there is nothing to divide by.
  dir.Write("asistente/2025-03-04.jsonl",
            R"({"level":"WARN","msg":"LLM call failed","duration_ms":30000})"
            "\n");
  std::string out = f.Run(HandleMetrics);
  EXPECT_NE(out.find("| Llamadas LLM | 0 |\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| Latencia LLM (media) | n/a |\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| Entradas de log | 1 |\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace devagents
