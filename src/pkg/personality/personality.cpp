/*
 * Copies a configuration section into a Personality and renders part of it as Markdown with
 * Spanish labels. BuildPersonalityPrompt first asks personalityEmpty whether anything would be
 * printed, then appends backstory, role, expertise, limitations, communication style and
 * directives in that order. Language, emoji style, prefix, error style, templates and behavior are
 * carried along but do not enter the prompt.
 */
#include "pkg/personality/personality.h"

#include <string_view>

namespace pkg::personality {
namespace {

// Empty items keep their separators: {"a", "", "b"} with ", " gives "a, , b".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Decides both whether the communication block is printed and, through personalityEmpty, whether
// there is a section at all. A field added to Communication has to be tested here too, or setting
// it alone prints nothing.
bool communicationEmpty(const Communication& c) {
  return c.Formality.empty() && c.Humor.empty() && c.Personality.empty() &&
         c.ResponseStyle.empty() && c.Quirks.empty() && c.AvoidTopics.empty() &&
         c.Catchphrases.empty();
}

// Tone and verbosity only show inside the communication block, so they do not count here.
bool personalityEmpty(const Personality& p) {
  return p.Role.empty() && p.Backstory.empty() && p.Expertise.empty() && p.Limitations.empty() &&
         p.CustomDirectives.empty() && communicationEmpty(p.Communication);
}

// An unset value drops its whole line, so no label stands without a text.
void line(std::string& out, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  out += label;
  out += value;
  out += '\n';
}

// A list line is there when the list has items, even if they are empty texts.
void listLine(std::string& out, std::string_view label, const std::vector<std::string>& items,
              std::string_view sep) {
  if (items.empty()) return;
  out += label;
  out += join(items, sep);
  out += '\n';
}

}  // namespace

Personality FromConfig(const config::PersonalityCfg& cfg) {
  Personality p;
  p.Tone = cfg.tone;
  p.Verbosity = cfg.verbosity;
  p.Language = cfg.language;
  p.LanguagesSupported = cfg.languages_supported;
  p.EmojiStyle = cfg.emoji_style;
  p.Prefix = cfg.prefix;
  p.ErrorStyle = cfg.error_style;
  // Filled by position: the order must match the members of Templates. All six are strings, so two
  // swapped entries would still compile. The same holds for Behavior's flags and for Communication
  // below.
  p.Templates = Templates{cfg.templates.greeting, cfg.templates.unknown_command,
                          cfg.templates.permission_denied, cfg.templates.error,
                          cfg.templates.success, cfg.templates.busy};
  p.Behavior = Behavior{cfg.behavior.proactive,      cfg.behavior.ask_confirmation,
                        cfg.behavior.show_reasoning, cfg.behavior.thread_replies,
                        cfg.behavior.typing_indicator, cfg.behavior.acknowledge_receipt};
  p.Role = cfg.role;
  p.Backstory = cfg.backstory;
  p.Expertise = cfg.expertise;
  p.Limitations = cfg.limitations;
  const auto& c = cfg.communication;
  p.Communication = Communication{c.formality, c.humor,        c.personality, c.response_style,
                                  c.quirks,    c.avoid_topics, c.catchphrases};
  p.CustomDirectives = cfg.custom_directives;
  return p;
}

std::string BuildPersonalityPrompt(const Personality& p) {
  // Without this return, an unconfigured agent would get a heading with nothing under it.
  if (personalityEmpty(p)) return "";

  std::string out = "## Tu personalidad\n\n";
  if (!p.Backstory.empty()) {
    out += p.Backstory;
    out += "\n\n";
  }
  // The full stop is added here, so a role "asistente" prints as "**Rol**: asistente." and one
  // already ending in a stop shows two.
  if (!p.Role.empty()) out += "**Rol**: " + p.Role + ".\n";
  if (!p.Expertise.empty()) out += "**Expertise**: " + join(p.Expertise, ", ") + ".\n";
  if (!p.Limitations.empty()) out += "**Limitaciones**: " + join(p.Limitations, ", ") + ".\n";

  const Communication& c = p.Communication;
  // With only Humor set to "seco", the block is its title and "- Humor: seco"; a configured tone
  // or verbosity would join it.
  if (!communicationEmpty(c)) {
    out += "\n**Como te comunicas**:\n";
    line(out, "- Formalidad: ", c.Formality);
    line(out, "- Tono: ", p.Tone);
    line(out, "- Humor: ", c.Humor);
    line(out, "- Personalidad: ", c.Personality);
    line(out, "- Estilo de respuesta: ", c.ResponseStyle);
    line(out, "- Verbosidad: ", p.Verbosity);
    // Quirks and catchphrases are joined with "; ", which keeps items that contain commas apart.
    listLine(out, "- Rasgos unicos: ", c.Quirks, "; ");
    listLine(out, "- Evitas hablar de: ", c.AvoidTopics, ", ");
    listLine(out, "- Frases tipicas: ", c.Catchphrases, "; ");
  }

  if (!p.CustomDirectives.empty()) {
    // The leading line break sets the block off from whatever was printed before it.
    out += "\n**Directivas especiales**:\n";
    for (const std::string& d : p.CustomDirectives) out += "- " + d + "\n";
  }
  return out;
}

}  // namespace pkg::personality
