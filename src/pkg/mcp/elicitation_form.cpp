/*
 * Reads a JSON form request into a list of typed fields, words them as a Markdown question in
 * Spanish, and turns the person's reply into the JSON answer. Parsing comes first; the question
 * and the reply reader then work from the same field list and both branch on whether it holds
 * none, one or several fields, so a change to the reply syntax has to be made in both. Defaults
 * travel between the steps as JSON text, and no state is kept between calls. A bad request gives a
 * failed Result, while a bad reply gives an Invalid one whose text lists the problems.
 */
#include "pkg/mcp/elicitation_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace pkg::mcp {

namespace {

// The server's field order is the order the person reads.
using ojson = nlohmann::ordered_json;

// The result is a view into s and lives no longer than the caller's buffer. For " ab " the first
// kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of accented letters can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts the bytes that are not of the form 10xxxxxx, which are the ones that start a character.
// "año" has 4 bytes, but the second byte of the ñ is left out, so the result is 3.
size_t utf8Length(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Invalid UTF-8 becomes U+FFFD; with the library's default handler dump would throw on it. An
// indent of -1 keeps the JSON on one line.
std::string dumpJSON(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart.
std::string textOf(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> numberOf(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Stricter than numberOf: a length written as 3.0 is a float in JSON and counts as no limit at
// all.
std::optional<int64_t> countOf(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The display text of a value: a string as it is, anything else as JSON.
std::string shown(const ojson& v) { return v.is_string() ? v.get<std::string>() : dumpJSON(v); }

// The value of text for field, or what is wrong with it.
struct Converted {
  // Meaningful only while problem is empty.
  ojson value;
  std::string problem;
};

// Checks in the order empty, type, then limits or choices, and returns at the first failure, so
// one value yields at most one problem. The name goes into each message because ReadFormReply
// joins the problems of several fields.
Converted convert(const FormField& f, std::string_view raw) {
  const std::string text(trimmed(raw));
  const std::string name = "`" + f.name + "`";
  if (text.empty()) return {{}, fmt::format("{} está vacío.", name)};
  if (f.type == "boolean") {
    const std::string w = lowerASCII(text);
    if (w == "sí" || w == "si" || w == "true" || w == "yes" || w == "verdadero") return {true, ""};
    if (w == "no" || w == "false" || w == "falso") return {false, ""};
    return {{}, fmt::format("{} debe ser sí o no.", name)};
  }
  if (f.type == "integer" || f.type == "number") {
    std::string num = text;
    if (f.type == "number") std::replace(num.begin(), num.end(), ',', '.');  // "1,5" as written here
    ojson value;
    int64_t i = 0;
    // Both number types try a whole integer first, so "42" for a "number" field stays the integer
    // 42 and not 42.0. The end check refuses a partial read: "1.5" stops at the point and falls
    // through, as does a value too large for 64 bits.
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), i);
    if (ec == std::errc() && end == num.data() + num.size()) {
      value = i;
    } else if (f.type == "number") {
      char* stop = nullptr;
      const double d = std::strtod(num.c_str(), &stop);
      // strtod also accepts words such as "inf" and "nan", and overflows to infinity for "1e999".
      // JSON has no form for these, hence the finite check besides the one for leftover text.
      if (stop != num.c_str() + num.size() || !std::isfinite(d)) {
        return {{}, fmt::format("{} debe ser un número.", name)};
      }
      value = d;
    } else {
      return {{}, fmt::format("{} debe ser un número entero.", name)};
    }
    const double d = value.get<double>();
    if (f.minimum && d < *f.minimum) return {{}, fmt::format("{} debe ser al menos {}.", name, *f.minimum)};
    if (f.maximum && d > *f.maximum) return {{}, fmt::format("{} debe ser como mucho {}.", name, *f.maximum)};
    return {value, ""};
  }
  // Choices are compared exactly, case included, after the outer blanks are gone.
  if (!f.choices.empty() && std::find(f.choices.begin(), f.choices.end(), text) == f.choices.end()) {
    std::string list;
    for (const auto& c : f.choices) list += (list.empty() ? "" : ", ") + ("`" + c + "`");
    return {{}, fmt::format("{} debe ser uno de: {}.", name, list)};
  }
  // The limits apply to the trimmed text and count characters, not bytes.
  const auto len = static_cast<int64_t>(utf8Length(text));
  if (f.minLength && len < *f.minLength) {
    return {{}, fmt::format("{} debe tener al menos {} caracteres.", name, *f.minLength)};
  }
  if (f.maxLength && len > *f.maxLength) {
    return {{}, fmt::format("{} debe tener como mucho {} caracteres.", name, *f.maxLength)};
  }
  return {text, ""};
}

// "texto", "número entero (1-10)", "uno de `a`, `b`" ...
std::string describe(const FormField& f) {
  std::string out;
  if (!f.choices.empty()) {
    out = "uno de ";
    for (size_t i = 0; i < f.choices.size(); ++i) out += (i ? ", `" : "`") + f.choices[i] + "`";
  } else if (f.type == "integer") {
    out = "número entero";
  } else if (f.type == "number") {
    out = "número";
  } else if (f.type == "boolean") {
    out = "sí o no";
  } else {
    out = "texto";
  }
  if (f.minimum) out += fmt::format(", mínimo {}", *f.minimum);
  if (f.maximum) out += fmt::format(", máximo {}", *f.maximum);
  if (f.minLength) out += fmt::format(", al menos {} caracteres", *f.minLength);
  if (f.maxLength) out += fmt::format(", como mucho {} caracteres", *f.maxLength);
  if (f.required) out += ", obligatorio";
  if (!f.defaultJSON.empty()) {
    // This parse throws on malformed text. ParseElicitationForm stores only what dumpJSON wrote,
    // so code that fills a FormField by hand must store valid JSON here too. A boolean is shown as
    // "sí" or "no", words that convert reads back.
    const ojson d = ojson::parse(f.defaultJSON);
    out += ", por defecto `" + (d.is_boolean() ? std::string(d.get<bool>() ? "sí" : "no") : shown(d)) + "`";
  }
  if (!f.label.empty()) out += ". " + f.label;
  return out;
}

// A default counts only when the field may take it.
bool defaultFits(const FormField& f, const ojson& v) {
  if (f.type == "boolean") return v.is_boolean();
  if (f.type == "integer") return v.is_number_integer();
  if (f.type == "number") return v.is_number();
  if (!v.is_string()) return false;
  return f.choices.empty() || std::find(f.choices.begin(), f.choices.end(), v.get<std::string>()) != f.choices.end();
}

// The inner pair makes this an object, for example {"action":"decline"}.
std::string result(const char* action) { return dumpJSON(ojson{{"action", action}}); }

FormReply invalid(std::string problem) { return {FormReply::Kind::Invalid, "", std::move(problem)}; }

}  // namespace

core::Result<ElicitationForm> ParseElicitationForm(const std::string& paramsJSON) {
  auto bad = [](const std::string& why) {
    return core::Fail("elicitation form: " + why, core::ErrorKind::InvalidArgument);
  };
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails on the next line.
  const ojson params = ojson::parse(paramsJSON, nullptr, false);
  if (!params.is_object()) return bad("the params are not an object");
  // A request without a mode is taken as a form.
  if (params.contains("mode") && params["mode"] != "form") return bad("not a form");
  auto schema = params.find("requestedSchema");
  if (schema == params.end() || !schema->is_object()) return bad("no requested schema");
  ElicitationForm form;
  form.message = textOf(params, "message");
  // A schema without properties is valid and gives a form with no fields.
  const ojson props = schema->contains("properties") ? (*schema)["properties"] : ojson::object();
  if (!props.is_object()) return bad("the properties are not an object");
  std::vector<std::string> required;
  if (auto r = schema->find("required"); r != schema->end()) {
    if (!r->is_array()) return bad("required is not a list");
    for (const auto& n : *r) {
      // A required name without a property would otherwise be lost, because only the properties
      // become fields and the reply reader looks at nothing else.
      if (!n.is_string() || !props.contains(n.get<std::string>())) return bad("a required field is not a property");
      required.push_back(n.get<std::string>());
    }
  }
  for (const auto& [name, prop] : props.items()) {
    if (!prop.is_object()) return bad("field " + name + " is not an object");
    FormField f;
    f.name = name;
    f.type = textOf(prop, "type");
    // A missing type reads as "" and is refused here as well.
    if (f.type != "string" && f.type != "number" && f.type != "integer" && f.type != "boolean") {
      return bad("field " + name + " has a type a chat reply cannot give");
    }
    f.label = textOf(prop, "title");
    if (f.label.empty()) f.label = textOf(prop, "description");
    // An enum wins over a oneOf. An enum on a field that is not a string fails the whole form,
    // whereas a oneOf on such a field is ignored.
    if (auto e = prop.find("enum"); e != prop.end()) {
      if (!e->is_array() || f.type != "string") return bad("field " + name + " has an enum that is not a list of texts");
      for (const auto& v : *e) {
        if (!v.is_string()) return bad("field " + name + " has an enum that is not a list of texts");
        f.choices.push_back(v.get<std::string>());
      }
    } else if (auto one = prop.find("oneOf"); one != prop.end() && one->is_array() && f.type == "string") {
      for (const auto& v : *one) {
        if (!v.is_object() || !v.contains("const") || !v["const"].is_string()) {
          return bad("field " + name + " has a oneOf that is not a list of texts");
        }
        f.choices.push_back(v["const"].get<std::string>());
      }
    }
    f.minimum = numberOf(prop, "minimum");
    f.maximum = numberOf(prop, "maximum");
    f.minLength = countOf(prop, "minLength");
    f.maxLength = countOf(prop, "maxLength");
    // Must come after type and choices are set, as defaultFits reads both. A default that does not
    // fit is dropped without failing the form.
    if (auto d = prop.find("default"); d != prop.end() && defaultFits(f, *d)) f.defaultJSON = dumpJSON(*d);
    f.required = std::find(required.begin(), required.end(), name) != required.end();
    form.fields.push_back(std::move(f));
  }
  return form;
}

std::string FormQuestion(const ElicitationForm& form, const std::string& server, const std::string& limit) {
  std::string out = fmt::format("**Pregunta de `{}`:** {}\n\n", server,
                                form.message.empty() ? std::string("(sin texto)") : form.message);
  // The three cases match those in ReadFormReply: a bare value for one field, any reply for none,
  // and named lines for several.
  if (form.fields.size() == 1) {
    out += fmt::format("Responde con el valor de `{}`: {}.\n\n", form.fields[0].name, describe(form.fields[0]));
  } else if (form.fields.empty()) {
    out += "Responde cualquier cosa para aceptar.\n\n";
  } else {
    out += "Responde con una línea `campo: valor` por campo:\n";
    for (const auto& f : form.fields) out += fmt::format("- `{}`: {}\n", f.name, describe(f));
    out += "\nUn campo que falta toma su valor por defecto.\n\n";
  }
  out += fmt::format("Responde `rechazar` para no dar los datos o `cancelar` para cancelar. Tienes {}.", limit);
  return out;
}

FormReply ReadFormReply(const ElicitationForm& form, std::string_view text) {
  // A rich reply quotes the question in its body first: "> ..." lines, then an empty line.
  while (text.starts_with(">")) {
    const auto nl = text.find('\n');
    // A quote without a line break is the whole text, so nothing remains.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  text = trimmed(text);
  const std::string word = lowerASCII(text);
  // These words count only when they are the entire reply, and they are tested before any field.
  // To give "cancelar" as a value, the person has to write it after the field name.
  if (word == "rechazar" || word == "decline") return {FormReply::Kind::Decline, result("decline"), ""};
  if (word == "cancelar" || word == "cancel") return {FormReply::Kind::Cancel, result("cancel"), ""};

  // Holds pointers into form.fields and views into text, both owned by the caller. The pointers
  // also serve as identity when looking for repeated or missing fields.
  std::vector<std::pair<const FormField*, std::string_view>> given;
  std::string problems;
  auto problem = [&](const std::string& p) { problems += (problems.empty() ? "" : "\n") + p; };
  // An exact match wins over one that ignores ASCII case. With fields "Port" and "port" each can
  // be reached by its own spelling, while "PORT" goes to whichever comes first.
  auto field = [&](std::string_view name) -> const FormField* {
    for (const auto& f : form.fields)
      if (f.name == name) return &f;
    for (const auto& f : form.fields)
      if (lowerASCII(f.name) == lowerASCII(name)) return &f;
    return nullptr;
  };
  // "name: value" with the name maybe in backticks and the line maybe a list item.
  auto split = [&](std::string_view line) -> std::optional<std::pair<const FormField*, std::string_view>> {
    // "- `port`: 80" gives the name "port" and the value " 80", whose blank convert trims later.
    // Only the first colon splits, so a value may contain more of them.
    if (line.starts_with("- ")) line.remove_prefix(2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = trimmed(line.substr(0, colon));
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
    const FormField* f = field(name);
    if (!f) return std::nullopt;
    return std::pair{f, line.substr(colon + 1)};
  };

  if (form.fields.size() == 1) {
    auto named = split(text);
    // The name is optional with a single field. A reply of "10:30" has a colon, but "10" is no
    // field, so the whole text is the value.
    given.push_back(named && named->first == &form.fields[0] ? *named : std::pair{&form.fields[0], text});
  } else if (!form.fields.empty()) {
    size_t pos = 0;
    while (pos <= text.size()) {
      const auto nl = text.find('\n', pos);
      const std::string_view line =
          trimmed(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      // Moving one past the end finishes the loop after the last line, which has no line break.
      pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      if (line.empty()) continue;
      auto named = split(line);
      if (!named) {
        // A bad line is noted and reading goes on, so the person sees the problems together.
        problem(fmt::format("No entiendo la línea «{}»: escribe `campo: valor` con uno de los campos.", line));
        continue;
      }
      for (const auto& [f, v] : given) {
        if (f == named->first) problem(fmt::format("`{}` aparece más de una vez.", f->name));
      }
      given.push_back(*named);
    }
  }

  ojson content = ojson::object();
  for (const auto& [f, v] : given) {
    // A repeated field has already made the reply invalid; its first good value stays.
    if (content.contains(f->name)) continue;
    Converted c = convert(*f, v);
    if (!c.problem.empty()) {
      problem(c.problem);
    } else {
      content[f->name] = std::move(c.value);
    }
  }
  // content follows the order of the reply, so it is rebuilt in the order of the form.
  ojson ordered = ojson::object();
  for (const auto& f : form.fields) {
    // A field that was given but failed conversion counts as named. It neither falls back to its
    // default, which would hide the mistake, nor is reported as missing too.
    const bool named = std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == &f; });
    if (content.contains(f.name)) {
      ordered[f.name] = content[f.name];
    } else if (!named && !f.defaultJSON.empty()) {
      ordered[f.name] = ojson::parse(f.defaultJSON);
    } else if (!named && f.required) {
      problem(fmt::format("Falta `{}`, que es obligatorio.", f.name));
    }
  }
  // Checked only after the loop above, which can still add missing required fields.
  if (!problems.empty()) return invalid(problems);
  return {FormReply::Kind::Accept, dumpJSON(ojson{{"action", "accept"}, {"content", ordered}}), ""};
}

}  // namespace pkg::mcp
