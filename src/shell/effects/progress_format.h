// The step lines the progress reporter shows while a model call runs tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shell::effects {

// A shell command recognised by a text it contains, shown as a label instead of its text.
struct pipelineHint {
  std::string_view substr;
  std::string_view emoji;
  std::string_view label;
};

// Tried in order; the first row whose substr occurs in the command wins (so restart.sh is
// tested before start.sh, which it contains).
const std::vector<pipelineHint>& pipelineHints();

// s itself when it has at most n bytes, else its first n-3 bytes and "...". The cut moves
// back to the start of a UTF-8 sequence, so a character is never split.
std::string truncateInput(std::string_view s, std::size_t n);

// "**Paso <step>** — " followed by what the tool does, e.g. "📖 Leyendo: `notes.md`".
std::string formatToolEvent(int step, std::string_view toolName, std::string_view toolInput);

}  // namespace shell::effects
