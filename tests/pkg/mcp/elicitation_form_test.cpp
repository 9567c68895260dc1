/*
 * Follows an elicitation request through a chat: ParseElicitationForm reads the request into a
 * form, FormQuestion words it as a message for the user, and ReadFormReply checks the typed reply
 * against the form. A reply ends as accept, decline, cancel or invalid; the first three carry a
 * JSON result, the last a problem text in Spanish. Requests whose fields cannot be answered in a
 * chat line fail at the parsing step already.
 */
#include "pkg/mcp/elicitation_form.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using pkg::mcp::FormReply;

// One field of each kind the chat form takes, with limits, choices and defaults.
constexpr const char* kProfileForm = R"({"message":"¿Tus datos?","requestedSchema":{"type":"object",
  "properties":{
    "name":{"type":"string","title":"Nombre","minLength":2,"maxLength":5},
    "age":{"type":"integer","minimum":0,"maximum":130,"default":7},
    "score":{"type":"number"},
    "color":{"type":"string","enum":["rojo","verde"],"default":"verde"},
    "size":{"type":"string","oneOf":[{"const":"s","title":"Pequeña"},{"const":"m","title":"Mediana"}]},
    "ok":{"type":"boolean"}},
  "required":["name","ok"]}})";
// With a single field the whole trimmed reply is its value, and a leading "name:" is removed only
// if it is the field's own name. That is why "Luis Pérez: el de siempre" keeps its colon and
// "name: Luis" becomes "Luis".
constexpr const char* kOneField =
    R"({"message":"¿Nombre?","requestedSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}})";
// Without fields there is nothing to fill in, so a reply such as "vale" accepts with empty
// content.
constexpr const char* kNoFields = R"({"message":"¿Sigo?","requestedSchema":{"type":"object","properties":{}}})";

TEST(ElicitationForm, RepliesReadAgainstTheSchema) {
  // Fields left out of the reply take their default: a missing age becomes 7 and a missing color
  // "verde". An optional field without a default, like score or size, is simply absent from the
  // content, whereas a missing required field makes the reply invalid.
  struct Case {
    const char* name;
    const char* params;
    // Each line is read as field and value. Field names match without regard to case and may stand
    // in backticks or after a list dash; quoted lines at the start are skipped. The decimal comma
    // is understood, so "1,5" becomes 1.5.
    const char* reply;
    // Limits are inclusive, and lengths count characters, not bytes: age 131 exceeds the maximum
    // of 130, and "é" takes two bytes in UTF-8 but is one character, below the minimum of 2.
    FormReply::Kind kind;
    const char* want;  // the result (Accept/Decline/Cancel) or a part of the problem (Invalid)
  } cases[] = {
      {"every field named, defaults for the rest", kProfileForm,
       "name: Luis\nscore: 1,5\nok: sí\nsize: m", FormReply::Kind::Accept,
       R"({"action":"accept","content":{"name":"Luis","age":7,"score":1.5,"color":"verde","size":"m","ok":true}})"},
      {"names in backticks, list items, case of names", kProfileForm,
       "- `Name`: Ana\n- age: 30\nOK: no\ncolor: rojo", FormReply::Kind::Accept,
       R"({"action":"accept","content":{"name":"Ana","age":30,"color":"rojo","ok":false}})"},
      {"a quoted reply's fallback is skipped", kProfileForm, "> <@bot:localhost> ¿Tus datos?\n\nname: Eva\nok: yes",
       FormReply::Kind::Accept, R"({"action":"accept","content":{"name":"Eva","age":7,"color":"verde","ok":true}})"},
      {"a required field left out", kProfileForm, "name: Luis", FormReply::Kind::Invalid, "Falta `ok`"},
      {"an integer that is not one", kProfileForm, "name: Luis\nok: sí\nage: 3.5", FormReply::Kind::Invalid,
       "`age` debe ser un número entero"},
      {"an integer over its maximum", kProfileForm, "name: Luis\nok: sí\nage: 131", FormReply::Kind::Invalid,
       "`age` debe ser como mucho 130"},
      {"a number that is not one", kProfileForm, "name: Luis\nok: sí\nscore: mucho", FormReply::Kind::Invalid,
       "`score` debe ser un número"},
      {"a boolean that is not one", kProfileForm, "name: Luis\nok: quizá", FormReply::Kind::Invalid,
       "`ok` debe ser sí o no"},
      {"a value outside the enum", kProfileForm, "name: Luis\nok: sí\ncolor: azul", FormReply::Kind::Invalid,
       "`color` debe ser uno de: `rojo`, `verde`"},
      {"a value outside the oneOf", kProfileForm, "name: Luis\nok: sí\nsize: xl", FormReply::Kind::Invalid,
       "`size` debe ser uno de: `s`, `m`"},
      {"a text too short, counted in characters", kProfileForm, "name: é\nok: sí", FormReply::Kind::Invalid,
       "al menos 2 caracteres"},
      {"a text too long", kProfileForm, "name: Maximiliano\nok: sí", FormReply::Kind::Invalid,
       "como mucho 5 caracteres"},
      {"an unknown field", kProfileForm, "name: Luis\nok: sí\nedad: 3", FormReply::Kind::Invalid,
       "No entiendo la línea «edad: 3»"},
      {"a line without a colon", kProfileForm, "Luis", FormReply::Kind::Invalid, "No entiendo la línea «Luis»"},
      {"a field given twice", kProfileForm, "name: Luis\nname: Ana\nok: sí", FormReply::Kind::Invalid,
       "`name` aparece más de una vez"},
      {"an empty value", kProfileForm, "name:\nok: sí", FormReply::Kind::Invalid, "`name` está vacío"},
      {"decline", kProfileForm, " Rechazar ", FormReply::Kind::Decline, R"({"action":"decline"})"},
      {"decline in English", kOneField, "decline", FormReply::Kind::Decline, R"({"action":"decline"})"},
      {"cancel", kProfileForm, "cancelar", FormReply::Kind::Cancel, R"({"action":"cancel"})"},
      {"one field: the plain answer", kOneField, "  Luis Pérez: el de siempre \n", FormReply::Kind::Accept,
       R"({"action":"accept","content":{"name":"Luis Pérez: el de siempre"}})"},
      {"one field: its name may go first", kOneField, "name: Luis", FormReply::Kind::Accept,
       R"({"action":"accept","content":{"name":"Luis"}})"},
      {"one field: empty", kOneField, "   ", FormReply::Kind::Invalid, "`name` está vacío"},
      {"no fields: any answer accepts", kNoFields, "vale", FormReply::Kind::Accept,
       R"({"action":"accept","content":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = pkg::mcp::ParseElicitationForm(c.params);
    // Stops the test when the form was refused, since the next line dereferences it.
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    FormReply r = pkg::mcp::ReadFormReply(*form, c.reply);
    EXPECT_EQ(r.kind, c.kind) << r.problem;
    // Only a part of the problem is compared, so its surrounding wording may change. An invalid
    // reply must also leave the result empty, so that no half-read answer can be sent on.
    if (c.kind == FormReply::Kind::Invalid) {
      EXPECT_NE(r.problem.find(c.want), std::string::npos) << r.problem;
      EXPECT_TRUE(r.result.empty());
    } else {
      // Parsing without exceptions turns a malformed result into a failed comparison that prints
      // the text. Comparing parsed values makes key order irrelevant.
      EXPECT_EQ(json::parse(r.result, nullptr, false), json::parse(c.want)) << r.result;
    }
  }
}

TEST(ElicitationForm, RequestsAChatReplyCannotAnswerAreRefused) {
  // In order: url mode, no schema at all, an array field, an integer with an enum, a required name
  // that is not among the properties, a required entry that is not a list, and text that is not
  // JSON.
  const char* cases[] = {
      R"({"mode":"url","url":"https://example.org/x","elicitationId":"1"})",
      R"({"message":"m"})",
      R"({"requestedSchema":{"properties":{"tags":{"type":"array","items":{"type":"string"}}}}})",
      R"({"requestedSchema":{"properties":{"n":{"type":"integer","enum":[1,2]}}}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"string"}},"required":["ghost"]}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"string"}},"required":"a"}})",
      "not json",
  };
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    EXPECT_FALSE(pkg::mcp::ParseElicitationForm(params).has_value());
  }
}

TEST(ElicitationForm, TheQuestionDescribesEachField) {
  auto form = pkg::mcp::ParseElicitationForm(kProfileForm);
  ASSERT_TRUE(form.has_value());
  const std::string q = pkg::mcp::FormQuestion(*form, "perfil", "5m0s");
  // Each part is searched for on its own, so the order of the fields is not pinned. The parts that
  // end in a line break also prove that nothing follows them on their line; for name, that the
  // title comes last.
  for (const char* part : {"**Pregunta de `perfil`:** ¿Tus datos?", "una línea `campo: valor` por campo",
                           "- `name`: texto, al menos 2 caracteres, como mucho 5 caracteres, obligatorio. Nombre\n",
                           "- `age`: número entero, mínimo 0, máximo 130, por defecto `7`\n",
                           "- `color`: uno de `rojo`, `verde`, por defecto `verde`\n",
                           "- `ok`: sí o no, obligatorio\n", "`rechazar`", "`cancelar`", "Tienes 5m0s."}) {
    EXPECT_NE(q.find(part), std::string::npos) << part << "\n---\n" << q;
  }
  auto one = pkg::mcp::ParseElicitationForm(kOneField);
  ASSERT_TRUE(one.has_value());
  // A form with one field gets a direct request for its value instead of the instructions for one
  // line per field, in keeping with how its reply is read.
  EXPECT_NE(pkg::mcp::FormQuestion(*one, "s", "30s").find("Responde con el valor de `name`: texto, obligatorio."),
            std::string::npos);
}

}  // namespace
