/*
 * Answers the built-in chat commands with Markdown text in Spanish. InstallBuiltinCommands wraps
 * the handlers from one table in closures that share a single CommandEnv, through which they read
 * the agent's configuration, tools, prompts and counters at the moment a command arrives. The
 * handlers keep no state of their own and report problems as reply text. The metrics command also
 * reads the day's log lines and has AggregateDayLogs turn them into totals, with helpers that
 * tolerate damaged records.
 */
#include "devagents/commands.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/agent_config.h"
#include "core/format.h"
#include "pkg/command/args.h"
#include "pkg/personality/personality.h"
#include "shell/logger/day_logs.h"
#include "tools/registry.h"

namespace devagents {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kToolUsage = "Uso: `!tool <nombre> [key=value ...]`";

// env.Now lets a caller supply the clock; when it is empty, the system clock is used.
Clock::time_point now(const CommandEnv& env) { return env.Now ? env.Now() : Clock::now(); }

// A missing registry counts as zero tools, so a caller that has seen a count above zero may use
// env.Tools without another null check.
int toolCount(const CommandEnv& env) { return env.Tools ? env.Tools->Len() : 0; }

// Elapsed time cut to whole seconds (toward zero).
core::Duration truncSeconds(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// Elapsed time rounded to the nearest second, halves away from zero.
core::Duration roundSeconds(core::Duration d) {
  using std::chrono::seconds;
  const core::Duration half = std::chrono::milliseconds(500);
  // Adding half a second and cutting works only for positive values, so a negative one is turned
  // positive, rounded and turned back: 1.5 s becomes 2.0 s and gives 2 s, and -1.5 s gives -2 s.
  // Without this, -1.5 s would become -1.0 s and give -1 s.
  if (d < core::Duration::zero()) return -std::chrono::duration_cast<seconds>(-d + half);
  return std::chrono::duration_cast<seconds>(d + half);
}

// The local calendar date of t as YYYY-MM-DD.
std::string localDay(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's buffer, whereas localtime uses a shared one that another thread
  // could overwrite.
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// a + b, held at the int64 limits instead of overflowing: a damaged log line may carry any
// number.
int64_t addClamped(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can only overflow when both numbers have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A JSON number as an int64 (fractions cut toward zero, clamped to the range); anything
// else, a missing key included, is 0.
int64_t toInt64(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  const nlohmann::json& v = *it;
  // nlohmann's is_number_integer is also true for unsigned numbers. They are kept out here because
  // a value above the int64 maximum would not survive get<int64_t>; the next branch clamps them.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // 12.9 becomes 12 and -12.9 becomes -12. NaN passes through trunc unchanged and is caught
    // next, since it would fail both range checks and reach the cast.
    double f = std::trunc(v.get<double>());
    if (std::isnan(f)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits. Casting an
    // out-of-range double is undefined behaviour, so both limits, and the infinities with them,
    // are dealt with before the cast.
    if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
  }
  return 0;
}

// A missing key and a value that is not a string both give an empty text, so callers can compare
// the result directly.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Built-in commands come from the shared spec list and the agent's own from CustomSpecs, which is
// read on each call. Hidden specs are left out of both lists.
std::string HandleHelp(const CommandEnv& env, const core::Context&,
                       const pkg::decision::MessageContext&) {
  std::string out = "**Comandos disponibles:**\n\n";
  for (const auto& spec : pkg::command::Builtins()) {
    if (!spec.Hidden) pkg::command::writeSpec(out, spec);
  }
  if (env.CustomSpecs && !env.CustomSpecs->empty()) {
    out += "\n**Comandos del agente:**\n\n";
    for (const auto& spec : *env.CustomSpecs) {
      if (!spec.Hidden) pkg::command::writeSpec(out, spec);
    }
  }
  return out;
}

std::string HandleTools(const CommandEnv& env, const core::Context&,
                        const pkg::decision::MessageContext&) {
  // Also covers a null registry, which makes the use of env.Tools below valid.
  if (toolCount(env) == 0) return "No hay tools registradas.";
  std::vector<tools::Def> defs = env.Tools->Defs();
  std::string out = fmt::format("**Tools disponibles ({}):**\n\n", defs.size());
  for (const auto& def : defs) {
    out += fmt::format("- **{}** — {}\n", def.Name, def.Description);
    for (const auto& p : def.Parameters) {
      out += fmt::format("  - `{}`: {}{}\n", p.Name, p.Description,
                         p.Required ? " *(requerido)*" : "");
    }
  }
  out += "\n";
  out += kToolUsage;
  return out;
}

// Runs a tool by hand. The first argument is the tool name and the rest are parsed as key=value:
// for "!tool foo a=1", name is "foo" and rest holds "a=1". Only the named arguments go into the
// JSON given to the tool.
std::string HandleTool(const CommandEnv& env, const core::Context& ctx,
                       const pkg::decision::MessageContext& msg) {
  // Must come first: front() and begin() + 1 below need at least one argument.
  if (msg.Args.empty()) {
    return fmt::format("{}\nUsa `!tools` para ver tools disponibles.", kToolUsage);
  }
  // Tool names are case-sensitive; the parser lowered only the command word.
  const std::string& name = msg.Args.front();
  if (!env.Tools || !env.Tools->Has(name)) {
    return fmt::format("Tool {} no encontrada. Usa `!tools` para ver tools disponibles.",
                       core::Quote(name));
  }
  std::vector<std::string> rest(msg.Args.begin() + 1, msg.Args.end());
  std::string args = pkg::command::ArgsToJSON(pkg::command::ParseArgs(rest).Named);
  env.Logger.Info("executing tool via command", {{"tool", name}, {"args", args}});
  // The room id goes along with the call, so the registry knows which room it was made from.
  tools::Result res = env.Tools->ExecuteForRoom(ctx, name, args, msg.RoomID);
  // Err is read only once Failed() has said there is an error.
  if (res.Failed()) return fmt::format("Error ejecutando {}: {}", name, res.Err->Message());
  return fmt::format("{}:\n{}", name, res.Output);
}

std::string HandlePing(const CommandEnv& env, const core::Context&,
                       const pkg::decision::MessageContext&) {
  return "pong — " + core::FormatRFC3339(now(env));
}

std::string HandleStatus(const CommandEnv& env, const core::Context&,
                         const pkg::decision::MessageContext&) {
  const config::AgentConfig& cfg = *env.Config;
  std::string out = fmt::format("**Estado de {}:**\n\n", cfg.agent.name);
  // Cuts the uptime where HandleInfo rounds it: after 59.6 s this shows 59 seconds and HandleInfo
  // shows 60.
  out += fmt::format("- **Uptime:** {}\n",
                     core::FormatDuration(truncSeconds(now(env) - env.StartTime)));
  out += fmt::format("- **Rooms activos:** {}\n", env.ActiveRooms ? env.ActiveRooms() : 0);
  out += fmt::format("- **Window size:** {}\n", env.WindowSize);
  out += fmt::format("- **Tools:** {}\n", toolCount(env));
  if (!cfg.llm.primary.provider.empty()) {
    out += fmt::format("- **LLM:** {}/{}\n", cfg.llm.primary.provider, cfg.llm.primary.model);
  } else {
    out += "- **LLM:** no configurado\n";
  }
  return out;
}

// Builds the reply section by section. Identity and uptime are always present; the others appear
// only when the matching feature is configured, so the length of the reply varies from agent to
// agent.
std::string HandleInfo(const CommandEnv& env, const core::Context&,
                       const pkg::decision::MessageContext&) {
  const config::AgentConfig& cfg = *env.Config;
  std::string out = "## Identidad\n\n";
  out += fmt::format("- **Nombre:** {}\n", cfg.agent.name);
  out += fmt::format("- **ID:** `{}`\n", cfg.agent.id);
  if (!cfg.agent.version.empty()) out += fmt::format("- **Version:** {}\n", cfg.agent.version);
  out += fmt::format("- **Descripcion:** {}\n", cfg.agent.description);
  if (!cfg.agent.tags.empty())
    out += fmt::format("- **Tags:** {}\n", core::FormatList(cfg.agent.tags));

  // A role or a personality type is needed to open this section. An agent with only a tone or a
  // formality set shows none of it.
  if (const auto* p = env.Personality;
      p && (!p->Role.empty() || !p->Communication.Personality.empty())) {
    out += "\n## Personalidad\n\n";
    if (!p->Role.empty()) out += fmt::format("- **Rol:** {}\n", p->Role);
    if (!p->Tone.empty()) out += fmt::format("- **Tono:** {}\n", p->Tone);
    if (!p->Communication.Formality.empty()) {
      out += fmt::format("- **Formalidad:** {}\n", p->Communication.Formality);
    }
    if (!p->Communication.Personality.empty()) {
      out += fmt::format("- **Tipo:** {}\n", p->Communication.Personality);
    }
    // The word "none" is treated like an empty value.
    if (!p->Communication.Humor.empty() && p->Communication.Humor != "none") {
      out += fmt::format("- **Humor:** {}\n", p->Communication.Humor);
    }
  }

  if (!cfg.llm.primary.provider.empty()) {
    out += "\n## LLM\n\n";
    out += fmt::format("- **Provider:** {}\n", cfg.llm.primary.provider);
    out += fmt::format("- **Modelo:** {}\n", cfg.llm.primary.model);
    if (cfg.llm.tool_use.enabled) {
      out += fmt::format("- **Tools:** habilitadas (max {} iteraciones)\n",
                         cfg.llm.tool_use.max_iterations);
    }
  }

  if (int n = toolCount(env); n > 0) {
    out += "\n## Tools disponibles\n\n";
    out += fmt::format("- **Total:** {} tools\n", n);
    // Keeps the reply readable for large registries: 20 tools are listed by name, 21 show only the
    // total.
    if (n <= 20) {
      std::string list;
      for (const auto& name : env.Tools->Names()) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", name);
      }
      out += fmt::format("- **Lista:** {}\n", list);
    }
  }

  if (cfg.skills.enabled) {
    out += "\n## Skills\n\n";
    out += "- **Habilitadas:** si\n";
    if (!cfg.skills.categories.empty()) {
      out += fmt::format("- **Categorias:** {}\n", core::FormatList(cfg.skills.categories));
    }
    if (env.SkillCount) {
      // Two things can be missing: the function itself, or its result. In either case the count
      // line is left out and the rest of the section stays.
      if (auto count = env.SkillCount(); count) {
        out += fmt::format("- **Cantidad:** {} skills\n", *count);
      }
    }
  }

  if (cfg.tools.knowledge.enabled || cfg.tools.shared_knowledge.enabled) {
    out += "\n## Knowledge\n\n";
    if (cfg.tools.knowledge.enabled) out += "- **Privado:** habilitado\n";
    if (cfg.tools.shared_knowledge.enabled) out += "- **Compartido:** habilitado\n";
  }

  if (cfg.memory.enabled) {
    out += "\n## Memoria\n\n";
    out += "- **Habilitada:** si\n";
    out += fmt::format("- **Window size:** {} mensajes\n", env.WindowSize);
  }

  if (!cfg.schedules.empty()) {
    out += "\n## Schedules\n\n";
    out += fmt::format("- **Cron jobs:** {} configurados\n", cfg.schedules.size());
  }

  out += "\n## Uptime\n\n";
  out += fmt::format("- **Activo desde:** {}\n",
                     core::FormatDuration(roundSeconds(now(env) - env.StartTime)));
  return out;
}

std::string HandleClear(const CommandEnv& env, const core::Context&,
                        const pkg::decision::MessageContext& msg) {
  // The window key is the room id, so the command empties the window of the room it was sent from.
  // The reply is the same when no ClearWindow function is set.
  if (env.ClearWindow) env.ClearWindow(msg.RoomID);
  return "Ventana de conversacion limpiada.";
}

std::string HandlePrompts(const CommandEnv& env, const core::Context&,
                          const pkg::decision::MessageContext&) {
  // A null map and an empty one get the same answer.
  if (!env.PromptCmds || env.PromptCmds->empty()) return "No hay prompt-commands disponibles.";
  std::string out =
      fmt::format("**Prompt-commands disponibles ({}):**\n\n", env.PromptCmds->size());
  for (const auto& [name, content] : *env.PromptCmds) out += fmt::format("- `!{}`\n", name);
  out += "\nUso: `!<nombre> [detalles adicionales...]`";
  return out;
}

std::string HandleVersion(const CommandEnv& env, const core::Context&,
                          const pkg::decision::MessageContext&) {
  const auto& agent = env.Config->agent;
  return fmt::format("{} {}", agent.name, agent.version.empty() ? "sin version" : agent.version);
}

// Turns raw log lines into the day's totals. Records are recognised by the exact text of their
// "msg" field, so rewording one of those log messages elsewhere makes its counter stay at zero
// without any error.
DayMetrics AggregateDayLogs(const std::vector<std::string>& lines) {
  DayMetrics m;
  for (const std::string& line : lines) {
    // Counted before parsing, so Entries also includes lines that are not valid JSON.
    ++m.Entries;
    // With exceptions off, a broken line gives a discarded value instead of throwing. It is not an
    // object, so the next check skips it, as it does a bare number or an array.
    nlohmann::json rec = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!rec.is_object()) continue;
    const std::string msg = stringField(rec, "msg");
    if (msg == "handling event") {
      ++m.Messages;
    } else if (msg == "command_received") {
      ++m.Commands;
    } else if (msg == "LLM responded" || msg == "LLM call failed") {
      if (msg == "LLM responded") ++m.LLMCalls;
      m.LatencySumMs = addClamped(m.LatencySumMs, toInt64(rec, "duration_ms"));
    } else if (msg == "tool_exec_end") {
      ++m.ToolCalls;
    } else if (msg == "tool_exec_error") {
      // A failed tool run logs this message in place of tool_exec_end, so it counts as a call as
      // well as an error: three ends and one error give 4 calls and 1 error.
      ++m.ToolCalls;
      ++m.ToolErrors;
    }
    // Stands outside the chain above, so tokens are added from any record that carries the field,
    // whatever its message. A value that is not a number adds 0.
    if (rec.contains("tokens_used")) m.Tokens = addClamped(m.Tokens, toInt64(rec, "tokens_used"));
    // Independent of the message too: a tool_exec_error record logged at level ERROR raises both
    // ToolErrors and Errors.
    if (stringField(rec, "level") == "ERROR") ++m.Errors;
  }
  return m;
}

std::string HandleMetrics(const CommandEnv& env, const core::Context&,
                          const pkg::decision::MessageContext&) {
  if (env.LogDir.empty()) return "Metricas no disponibles: directorio de logs no configurado.";
  // Taken once and used for both the log lookup and the heading, so the two name the same day even
  // when the command runs across midnight.
  const auto t = now(env);
  auto lines = shell::logger::ReadDayLogs(env.LogDir, env.Config->agent.id, t);
  // A failed read and a day without entries get the same reply; the read error is not shown to the
  // user.
  if (!lines || lines->empty()) return "No hay logs disponibles para hoy.";
  const DayMetrics m = AggregateDayLogs(*lines);
  // The check avoids a division by zero on a day without answered calls. The division is between
  // integers and drops the fraction: 3001 ms over 2 calls shows 1500 ms.
  const std::string latency =
      m.LLMCalls > 0 ? fmt::format("{} ms", m.LatencySumMs / m.LLMCalls) : "n/a";

  std::string out =
      fmt::format("**Metricas de {} — {}:**\n\n", env.Config->agent.name, localDay(t));
  out += "| Metrica | Valor |\n";
  out += "|---------|-------|\n";
  out += fmt::format("| Mensajes recibidos | {} |\n", m.Messages);
  out += fmt::format("| Comandos ejecutados | {} |\n", m.Commands);
  out += fmt::format("| Llamadas LLM | {} |\n", m.LLMCalls);
  out += fmt::format("| Tokens LLM (total) | {} |\n", m.Tokens);
  out += fmt::format("| Latencia LLM (media) | {} |\n", latency);
  out += fmt::format("| Llamadas a tools | {} |\n", m.ToolCalls);
  out += fmt::format("| Errores de tools | {} |\n", m.ToolErrors);
  out += fmt::format("| Errores totales | {} |\n", m.Errors);
  out += fmt::format("| Entradas de log | {} |\n", m.Entries);
  return out;
}

// Maps command names to handlers. The help text does not come from this table but from
// pkg::command::Builtins(), so a new built-in needs an entry in both places.
std::vector<std::pair<std::string, BuiltinFunc>> BuiltinHandlers() {
  return {
      {"help", &HandleHelp},       {"tools", &HandleTools},     {"tool", &HandleTool},
      {"ping", &HandlePing},       {"status", &HandleStatus},   {"info", &HandleInfo},
      {"clear", &HandleClear},     {"prompts", &HandlePrompts}, {"version", &HandleVersion},
      {"metrics", &HandleMetrics},
  };
}

// Adds the built-ins to commands, replacing entries that already have the same name; a handler
// registered afterwards under a built-in name replaces the built-in in turn.
void InstallBuiltinCommands(std::shared_ptr<const CommandEnv> env,
                            std::map<std::string, pkg::command::CommandHandler>& commands) {
  for (const auto& entry : BuiltinHandlers()) {
    BuiltinFunc fn = entry.second;
    // Each closure holds a share of env, which therefore lives as long as the last of them. The
    // objects env points to are not kept alive by this and must outlast the map.
    commands[entry.first] = [env, fn](const core::Context& ctx,
                                      const pkg::decision::MessageContext& msg) {
      return fn(*env, ctx, msg);
    };
  }
}

}  // namespace devagents
