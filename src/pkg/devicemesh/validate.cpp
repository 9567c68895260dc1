/*
 * Checks a JSON value against a schema by recursion and stops at the first mismatch. ValidateValue
 * picks the test by the schema's type and hands objects to validateObject, which calls it back for
 * each property present; arrays call it for their elements. The path grows on the way down, so an
 * error can read "input.files[2]: expected string, got number". Nothing is stored between calls,
 * and neither value nor schema is changed.
 */
#include "pkg/devicemesh/validate.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace pkg::devicemesh {

namespace {

using json = nlohmann::json;

// The default text form of a value: texts bare, numbers without a needless ".0".
std::string defaultText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats print like integers, so 3.0 and 3 both give "3". The bound keeps the cast
    // within int64_t and in the range where a double holds whole numbers exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  if (v.is_array()) {
    std::string out = "[";
    // Elements are joined by blanks without quotes: ["a","b"] becomes [a b], the form in which
    // enum errors show the allowed values.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + defaultText(v[i]);
    return out + "]";
  }
  return v.dump();
}

// Compares text forms rather than JSON values, so 2.0 matches an enum member 2. Callers have
// already checked the value's type. A missing, empty or non-array enum sets no limit.
core::Status enumTest(const std::string& path, const json& value, const json& schema) {
  auto e = schema.find("enum");
  if (e == schema.end() || !e->is_array() || e->empty()) return core::Ok();
  const std::string got = defaultText(value);
  for (const auto& member : *e) {
    if (defaultText(member) == got) return core::Ok();
  }
  return core::Fail(fmt::format("{}: value {} not in enum {}", path, got, defaultText(*e)));
}

core::Status validateObject(const std::string& path, const json& obj, const json& schema) {
  if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    // One entry that isn't a string makes the whole required list count for nothing.
    bool allText = std::all_of(r->begin(), r->end(), [](const json& n) { return n.is_string(); });
    if (allText) {
      std::vector<std::string> names;
      for (const auto& n : *r) names.push_back(n.get<std::string>());
      // Sorting makes the reported field independent of the schema's order: with required
      // ["path","cmd"] and both missing, the error names cmd. A field set to null counts as
      // missing.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        auto it = obj.find(n);
        if (it == obj.end() || it->is_null()) {
          return core::Fail(fmt::format("{}.{}: required field missing", path, n));
        }
      }
    }
  }
  auto props = schema.find("properties");
  auto additional = schema.find("additionalProperties");
  // Takes effect when additionalProperties is exactly false and the schema has a "properties" key;
  // a schema object in its place is not applied.
  if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>() &&
      props != schema.end()) {
    // nlohmann's object iterates keys sorted.
    for (const auto& [k, v] : obj.items()) {
      if (!props->is_object() || !props->contains(k)) {
        return core::Fail(fmt::format("{}.{}: unknown field (additionalProperties=false)", path, k));
      }
    }
  }
  if (props != schema.end() && props->is_object()) {
    for (const auto& [name, propSchema] : props->items()) {
      if (!propSchema.is_object()) continue;
      auto it = obj.find(name);
      // An optional field may be sent as null and is then treated as left out; without this,
      // ValidateValue would reject the null.
      if (it == obj.end() || it->is_null()) continue;
      if (auto st = ValidateValue(path + "." + name, &*it, propSchema); !st) return st;
    }
  }
  return core::Ok();
}

}  // namespace

// Integers and floats share one word, which is why the integer check adds the value itself to its
// message.
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "list";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

core::Status ValidateValue(const std::string& path, const json* value, const json& schema) {
  if (!schema.is_object()) return core::Ok();
  auto t = schema.find("type");
  // Without a textual type nothing is checked, not even an enum, and null passes too.
  if (t == schema.end() || !t->is_string()) return core::Ok();
  const std::string type = t->get<std::string>();
  // Null fails for every named type; a null pointer is treated the same way.
  if (value == nullptr || value->is_null()) {
    return core::Fail(fmt::format("{}: expected {}, got null", path, type));
  }
  const json& v = *value;
  if (type == "object") {
    if (!v.is_object()) return core::Fail(fmt::format("{}: expected object, got {}", path, KindName(v)));
    return validateObject(path, v, schema);
  }
  if (type == "array") {
    if (!v.is_array()) return core::Fail(fmt::format("{}: expected array, got {}", path, KindName(v)));
    // Without an object under "items" the elements go unchecked.
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto st = ValidateValue(fmt::format("{}[{}]", path, i), &v[i], *items); !st) return st;
      }
    }
    return core::Ok();
  }
  if (type == "string") {
    if (!v.is_string()) return core::Fail(fmt::format("{}: expected string, got {}", path, KindName(v)));
    return enumTest(path, v, schema);
  }
  if (type == "number") {
    if (!v.is_number()) return core::Fail(fmt::format("{}: expected number, got {}", path, KindName(v)));
    return enumTest(path, v, schema);
  }
  if (type == "integer") {
    // A float with no fraction passes, so 3.0 is accepted and 3.5 fails with "got number (3.5)".
    // The finite test is needed because infinity equals its own floor.
    bool ok = v.is_number_integer() || v.is_number_unsigned() ||
              (v.is_number_float() && std::isfinite(v.get<double>()) &&
               v.get<double>() == std::floor(v.get<double>()));
    if (!ok) {
      return core::Fail(fmt::format("{}: expected integer, got {} ({})", path, KindName(v), defaultText(v)));
    }
    return enumTest(path, v, schema);
  }
  if (type == "boolean") {
    if (!v.is_boolean()) return core::Fail(fmt::format("{}: expected boolean, got {}", path, KindName(v)));
    return core::Ok();
  }
  // An unsupported type is an error rather than a pass, but it shows up when a value reaches it,
  // not when the tool is registered.
  return core::Fail(fmt::format("{}: unknown schema type {}", path, json(type).dump()));
}

}  // namespace pkg::devicemesh
