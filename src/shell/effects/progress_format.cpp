#include "shell/effects/progress_format.h"

#include <fmt/format.h>

namespace shell::effects {

const std::vector<pipelineHint>& pipelineHints() {
  // The last two rows are this project's own toolchain: it builds with `ninja -C <dir>` and
  // runs its tests with `ctest --test-dir <dir>` (README, CI), so those two leading words
  // of each command are what the model's Bash calls are recognised by.
  static const std::vector<pipelineHint> hints = {
      {"create-full.sh", "📦", "Creando agente: scaffold, build, register, E2EE, avatar..."},
      {"health-check.sh", "🏥", "Verificando health check..."},
      {"notify-developer.sh", "📨", "Enviando bienvenida a developers..."},
      {"restart.sh", "🔄", "Reiniciando launcher..."},
      {"start.sh", "🔄", "Arrancando launcher..."},
      {"ninja -C", "🔨", "Compilando..."},
      {"ctest --test-dir", "🧪", "Ejecutando tests..."},
  };
  return hints;
}

std::string truncateInput(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n >= 3 ? n - 3 : 0;
  // A continuation byte (10xxxxxx) at the cut means a character would be split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

std::string formatToolEvent(int step, std::string_view toolName, std::string_view toolInput) {
  std::string out = fmt::format("**Paso {}** — ", step);
  auto code = [](std::string_view input, std::size_t n) {
    return fmt::format("`{}`", truncateInput(input, n));
  };
  if (toolName == "Bash") {
    for (const pipelineHint& hint : pipelineHints()) {
      if (toolInput.find(hint.substr) != std::string_view::npos) {
        return out + fmt::format("{} {}", hint.emoji, hint.label);
      }
    }
    return out + "🔧 " + code(toolInput, 50);
  }
  if (toolName == "Edit" || toolName == "Write")
    return out + "\u270F\uFE0F Editando: " + code(toolInput, 60);
  if (toolName == "Read") return out + "📖 Leyendo: " + code(toolInput, 60);
  if (toolName == "Glob" || toolName == "Grep") return out + "🔍 Buscando: " + code(toolInput, 50);
  if (toolInput.empty()) return out + fmt::format("🔧 *{}*", toolName);
  return out + fmt::format("🔧 *{}*: {}", toolName, code(toolInput, 50));
}

}  // namespace shell::effects
