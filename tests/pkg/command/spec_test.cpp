/*
 * Pins the built-in command table, the lookup from names and aliases, and the help text rendered
 * from them. Expected strings are compared byte for byte, so a change to the table's order or
 * wording has to be repeated here.
 */
#include "pkg/command/spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::command {
namespace {

TEST(Builtins, TableInHelpOrder) {
  auto specs = Builtins();
  std::vector<std::string> names;
  for (const auto& s : specs) {
    names.push_back(s.Name);
    EXPECT_FALSE(s.Hidden) << s.Name;
  }
  // Order matters beyond this check: later lines and tests pick specs by position, 0 for help, 2
  // for tool and 8 for version.
  EXPECT_EQ(names, (std::vector<std::string>{"help", "tools", "tool", "ping", "status", "info",
                                             "clear", "prompts", "version", "metrics"}));
  EXPECT_EQ(specs[0].Aliases, std::vector<std::string>{"h"});
  EXPECT_EQ(specs[8].Aliases, std::vector<std::string>{"v"});
  EXPECT_EQ(specs[2].Usage, "!tool <nombre> [key=value ...]");

  // A fresh list each call: changing one does not change the next.
  specs[0].Name = "changed";
  EXPECT_EQ(Builtins()[0].Name, "help");
}

TEST(BuiltinNames, MapsNamesAndAliasesToCanonicalNames) {
  auto names = BuiltinNames();
  // Ten command names plus the aliases h and v make 12 keys; a clash between them would lower the
  // count.
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(names.at("h"), "help");
  EXPECT_EQ(names.at("v"), "version");
  for (const auto& s : Builtins()) EXPECT_EQ(names.at(s.Name), s.Name);
  // Changing the returned map must not leak into the next call, which is checked with a fresh
  // lookup.
  names["h"] = "x";
  EXPECT_EQ(BuiltinNames().at("h"), "help");
}

TEST(WriteSpec, HelpLinesAreByteExact) {
  const std::string dash = "\xE2\x80\x94";  // U+2014
  struct Case {
    Spec spec;
    std::string want;
  };
  // An empty usage is derived from the name, giving !dice; a given usage is printed as it stands,
  // so "ping" gets no exclamation mark. Without aliases the parentheses vanish, and an empty
  // description still leaves the blank after the dash.
  std::vector<Case> cases{
      {Builtins()[0], "- `!help` (!h) " + dash + " Lista comandos disponibles\n"},
      {Builtins()[2],
       "- `!tool <nombre> [key=value ...]` " + dash + " Ejecutar una tool directamente\n"},
      {Builtins()[8], "- `!version` (!v) " + dash + " Version del agente\n"},
      {{"dice", {"dado", "d"}, "Lanza un dado (1-6)", "", false},
       "- `!dice` (!dado, !d) " + dash + " Lanza un dado (1-6)\n"},
      {{"ping", {}, "", "ping", false}, "- `ping` " + dash + " \n"},
  };
  for (const auto& c : cases) {
    // Starting from non-empty text shows that writeSpec appends instead of overwriting.
    std::string out = "prefix|";
    writeSpec(out, c.spec);
    EXPECT_EQ(out, "prefix|" + c.want) << c.spec.Name;
  }
}

TEST(WriteSpec, FullBuiltinHelpBlock) {
  std::string out;
  // Lines follow table order with no separator added, since writeSpec ends each with its own
  // newline. The dashes below are literal characters, so this source must stay UTF-8 to match.
  for (const auto& s : Builtins()) writeSpec(out, s);
  EXPECT_EQ(out,
            "- `!help` (!h) — Lista comandos disponibles\n"
            "- `!tools` — Lista tools registradas con descripcion\n"
            "- `!tool <nombre> [key=value ...]` — Ejecutar una tool directamente\n"
            "- `!ping` — Alive check\n"
            "- `!status` — Info del agente: uptime, rooms activos\n"
            "- `!info` — Nombre, version y descripcion del agente\n"
            "- `!clear` — Limpia ventana de conversacion del room actual\n"
            "- `!prompts` — Lista prompt-commands disponibles (archivos .md en prompts/)\n"
            "- `!version` (!v) — Version del agente\n"
            "- `!metrics` — Metricas agregadas del dia actual\n");
}

}  // namespace
}  // namespace pkg::command
