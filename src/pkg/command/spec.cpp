/*
 * Holds the built-in command table and derives lookups and help text from it. BuiltinNames walks
 * the rows of Builtins(), so a new row or alias is picked up there without further change, and
 * writeSpec renders a single row.
 */
#include "pkg/command/spec.h"

namespace pkg::command {

std::vector<Spec> Builtins() {
  return {
      {"help", {"h"}, "Lista comandos disponibles", "!help", false},
      {"tools", {}, "Lista tools registradas con descripcion", "!tools", false},
      {"tool", {}, "Ejecutar una tool directamente", "!tool <nombre> [key=value ...]", false},
      {"ping", {}, "Alive check", "!ping", false},
      {"status", {}, "Info del agente: uptime, rooms activos", "!status", false},
      {"info", {}, "Nombre, version y descripcion del agente", "!info", false},
      {"clear", {}, "Limpia ventana de conversacion del room actual", "!clear", false},
      {"prompts", {}, "Lista prompt-commands disponibles (archivos .md en prompts/)", "!prompts",
       false},
      {"version", {"v"}, "Version del agente", "!version", false},
      {"metrics", {}, "Metricas agregadas del dia actual", "!metrics", false},
  };
}

std::map<std::string, std::string> BuiltinNames() {
  std::map<std::string, std::string> names;
  for (const Spec& spec : Builtins()) {
    // Plain assignment lets a later row take over an earlier key, so names and aliases must be
    // unique across the whole table. The help row gives help -> help and h -> help.
    names[spec.Name] = spec.Name;
    for (const std::string& alias : spec.Aliases) names[alias] = spec.Name;
  }
  return names;
}

// Hidden is not looked at here; leaving such commands out is up to the caller. The help row
// becomes "- `!help` (!h) — Lista comandos disponibles".
void writeSpec(std::string& builder, const Spec& spec) {
  builder += "- `";
  if (spec.Usage.empty()) {
    builder += '!';
    builder += spec.Name;
  } else {
    builder += spec.Usage;
  }
  builder += '`';
  if (!spec.Aliases.empty()) {
    builder += " (";
    for (std::size_t i = 0; i < spec.Aliases.size(); ++i) {
      if (i > 0) builder += ", ";
      builder += '!';
      builder += spec.Aliases[i];
    }
    builder += ')';
  }
  builder += " \u2014 ";
  builder += spec.Description;
  builder += '\n';
}

}  // namespace pkg::command
