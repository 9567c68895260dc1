/*
 * Takes a personality from its configuration form to the prompt text built from it. FromConfig
 * copies the configured values into a Personality, and BuildPersonalityPrompt renders part of that
 * as a Spanish Markdown section, or as an empty string when nothing in it calls for one.
 * fullConfig supplies the filled-in input for both steps, and the expected prompts are compared
 * character by character, blank lines included.
 */
#include "pkg/personality/personality.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pkg::personality;

config::PersonalityCfg fullConfig() {
  config::PersonalityCfg c;
  c.tone = "amable";
  c.verbosity = "breve";
  c.language = "es";
  c.languages_supported = {"es", "en"};
  c.emoji_style = "moderado";
  c.prefix = "[bot]";
  c.error_style = "claro";
  c.templates = {"hola", "no conozco ese comando", "sin permiso", "fallo", "hecho", "ocupado"};
  c.behavior.typing_indicator = true;
  c.behavior.thread_replies = true;
  c.role = "asistente de *infraestructura*";
  c.backstory = "Llevas años cuidando servidores.\nConoces cada rack.";
  c.expertise = {"Linux", "redes"};
  c.limitations = {"no tocas produccion", "no das claves"};
  c.custom_directives = {"Responde en espanol", "Cita las fuentes"};
  // Filled by position: formality, humor, personality, response style, then the lists of quirks,
  // avoided topics and catchphrases. The values all differ, so a swap of two fields shows up in
  // the prompt test.
  c.communication = {"tuteo",   "seco",        "curioso",
                     "directo", {"a", "b"},    {"politica", "deportes"},
                     {"¡Vamos!", "Ojo al dato"}};
  return c;
}

TEST(FromConfig, CopiesEveryField) {
  Personality p = FromConfig(fullConfig());
  Personality want;
  want.Tone = "amable";
  want.Verbosity = "breve";
  want.Language = "es";
  want.LanguagesSupported = {"es", "en"};
  want.EmojiStyle = "moderado";
  want.Prefix = "[bot]";
  want.ErrorStyle = "claro";
  want.Templates = {"hola", "no conozco ese comando", "sin permiso", "fallo", "hecho", "ocupado"};
  want.Behavior.TypingIndicator = true;
  want.Behavior.ThreadReplies = true;
  want.Role = "asistente de *infraestructura*";
  want.Backstory = "Llevas años cuidando servidores.\nConoces cada rack.";
  want.Expertise = {"Linux", "redes"};
  want.Limitations = {"no tocas produccion", "no das claves"};
  want.Communication = {"tuteo", "seco", "curioso", "directo", {"a", "b"},
                        {"politica", "deportes"}, {"¡Vamos!", "Ojo al dato"}};
  want.CustomDirectives = {"Responde en espanol", "Cita las fuentes"};
  // Compares whole objects, so a value that FromConfig drops, or one set in fullConfig but not in
  // want, fails here.
  EXPECT_EQ(p, want);

  // Each behaviour flag lands in its own field.
  config::PersonalityCfg c;
  // The two structs order their flags differently, which is why the input is positional and the
  // expectation goes by name. Copying by position would set Proactive from the first true, yet it
  // must stay false. A flag added to either struct needs its place in both lists.
  c.behavior = {true, false, true, false, true, false};
  Personality b = FromConfig(c);
  EXPECT_EQ(b.Behavior, (Behavior{.Proactive = false,
                                  .AskConfirmation = true,
                                  .ShowReasoning = false,
                                  .ThreadReplies = true,
                                  .TypingIndicator = true,
                                  .AcknowledgeReceipt = false}));
}

TEST(BuildPersonalityPrompt, FullPersonality) {
  // Tone and verbosity sit outside Communication in the struct but are printed among its lines.
  // Language, emoji style, prefix, error style, templates and behavior are set in the input and
  // must leave no trace. Text goes in unescaped, as the asterisks in the role show. Quirks and
  // catchphrases are joined with semicolons, the other lists with commas.
  const std::string want =
      "## Tu personalidad\n"
      "\n"
      "Llevas años cuidando servidores.\nConoces cada rack.\n"
      "\n"
      "**Rol**: asistente de *infraestructura*.\n"
      "**Expertise**: Linux, redes.\n"
      "**Limitaciones**: no tocas produccion, no das claves.\n"
      "\n"
      "**Como te comunicas**:\n"
      "- Formalidad: tuteo\n"
      "- Tono: amable\n"
      "- Humor: seco\n"
      "- Personalidad: curioso\n"
      "- Estilo de respuesta: directo\n"
      "- Verbosidad: breve\n"
      "- Rasgos unicos: a; b\n"
      "- Evitas hablar de: politica, deportes\n"
      "- Frases tipicas: ¡Vamos!; Ojo al dato\n"
      "\n"
      "**Directivas especiales**:\n"
      "- Responde en espanol\n"
      "- Cita las fuentes\n";
  EXPECT_EQ(BuildPersonalityPrompt(FromConfig(fullConfig())), want);
}

TEST(BuildPersonalityPrompt, PartialPersonalities) {
  struct Case {
    const char* name;
    Personality p;
    std::string want;
  };
  // Applies a setter to a default Personality, so each row names only the fields it is about.
  auto with = [](auto set) {
    Personality p;
    set(p);
    return p;
  };
  const Case cases[] = {
      {"nothing", Personality{}, ""},
      {"only tone and verbosity",
       with([](Personality& p) {
         // These two have lines in the communication block but cannot open it, nor the section, by
         // themselves.
         p.Tone = "amable";
         p.Verbosity = "breve";
       }),
       ""},
      {"only fields that never enter the prompt", FromConfig([] {
         // Goes through FromConfig to show that even with all six behavior flags on the result
         // stays empty.
         config::PersonalityCfg c;
         c.language = "es";
         c.languages_supported = {"es"};
         c.emoji_style = "x";
         c.prefix = "p";
         c.error_style = "e";
         c.templates.greeting = "hola";
         c.behavior = {true, true, true, true, true, true};
         return c;
       }()),
       ""},
      {"only role", with([](Personality& p) { p.Role = "asistente"; }),
       "## Tu personalidad\n\n**Rol**: asistente.\n"},
      {"only backstory", with([](Personality& p) { p.Backstory = "Historia."; }),
       "## Tu personalidad\n\nHistoria.\n\n"},
      {"humor and tone",
       with([](Personality& p) {
         // Humor opens the communication block, and tone then appears in it, ahead of humor. The
         // block brings its own blank line, so two blank lines follow the heading when no
         // backstory or role comes between.
         p.Communication.Humor = "seco";
         p.Tone = "amable";
       }),
       "## Tu personalidad\n\n\n**Como te comunicas**:\n- Tono: amable\n- Humor: seco\n"},
      {"quirks only",
       with([](Personality& p) { p.Communication.Quirks = {"a", "b"}; }),
       "## Tu personalidad\n\n\n**Como te comunicas**:\n- Rasgos unicos: a; b\n"},
      {"expertise only", with([](Personality& p) { p.Expertise = {"a", "b"}; }),
       "## Tu personalidad\n\n**Expertise**: a, b.\n"},
      {"limitations only", with([](Personality& p) { p.Limitations = {"x"}; }),
       "## Tu personalidad\n\n**Limitaciones**: x.\n"},
      {"directives only", with([](Personality& p) { p.CustomDirectives = {" a ", "**b**"}; }),
       "## Tu personalidad\n\n\n**Directivas especiales**:\n-  a \n- **b**\n"},
      {"role with backstory keeps backstory first",
       with([](Personality& p) {
         // Set in the opposite order to the output: the backstory is printed first, closed by a
         // blank line, and the role follows.
         p.Role = "guia";
         p.Backstory = "B";
       }),
       "## Tu personalidad\n\nB\n\n**Rol**: guia.\n"},
      {"an empty list item still counts",
       with([](Personality& p) { p.Communication.Catchphrases = {""}; }),
       "## Tu personalidad\n\n\n**Como te comunicas**:\n- Frases tipicas: \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildPersonalityPrompt(c.p), c.want) << c.name;
  }
}

}  // namespace
