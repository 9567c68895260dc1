/*
 * Turns YAML text into typed values, with errors that name the path and, where known, the line and
 * column. Parse turns yaml-cpp's exceptions into results, and the As functions convert one node,
 * judging plain scalars by their spelling. A Map wraps one mapping and resolves its merge keys
 * when constructed; its readers look a key up and write to out only on success. Maps made from one
 * another share a Decoder, which keeps the first error; after that lookups find nothing, so a
 * caller can read many fields in a row and check Finish once.
 */
#include "core/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "core/format.h"

namespace core::yaml {

namespace {

constexpr size_t kMaxShownValue = 60;

std::string position(const YAML::Mark& m) {
  if (m.is_null() || m.line < 0) return {};
  return fmt::format(" (line {}, column {})", m.line + 1, m.column + 1);
}

// How a value is named in "expected X, got Y".
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (s.size() > kMaxShownValue) return Quote(s.substr(0, kMaxShownValue)) + "...";
      return Quote(s);
    }
    default:
      return "null";
  }
}

std::string where(std::string_view path) { return path.empty() ? "top level" : std::string(path); }

Error typeError(const YAML::Node& n, std::string_view path, std::string_view expected) {
  return Error(fmt::format("{}: expected {}, got {}{}", where(path), expected, describe(n),
                           position(n.Mark())),
               ErrorKind::InvalidArgument);
}

// A missing node and an explicit null count alike. IsDefined is asked first because yaml-cpp
// throws when an invalid node is asked for its type.
bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// A plain scalar is resolved by its form (null, bool, number, text); a quoted or block scalar,
// or one tagged !!str, is always text.
bool isPlain(const YAML::Node& n) {
  // yaml-cpp tags an untagged quoted or block scalar "!" and a plain one "?", so the tag is the
  // one trace of the quoting.
  const std::string& tag = n.Tag();
  return tag != "!" && tag != "tag:yaml.org,2002:str";
}

std::optional<bool> plainBool(std::string_view s) {
  static const std::set<std::string_view> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                   "on",   "On",   "ON",   "y",   "Y"};
  static const std::set<std::string_view> kFalse = {"false", "False", "FALSE", "no", "No", "NO",
                                                    "off",   "Off",   "OFF",   "n",  "N"};
  // Only the listed spellings count: "yes" is true, while "yEs" gives nullopt and ends as a type
  // error in AsBool.
  if (kTrue.contains(s)) return true;
  if (kFalse.contains(s)) return false;
  return std::nullopt;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Integers in the forms YAML 1.2 (and a YAML 1.1 leading-zero octal) allow: [-+] then decimal,
// 0x hex, 0o or 0 octal, 0b binary; '_' separators are ignored.
std::optional<int64_t> plainInt(std::string_view text) {
  std::string s = withoutUnderscores(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  int base = 10;
  // More than two characters are required so that a digit follows the prefix. A bare "0x" falls to
  // the octal branch below, where x is refused.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    // A lone "0" stays decimal. "010" is octal and gives 8; "08" is refused because 8 is not an
    // octal digit.
    base = 8, i += 1;
  }
  uint64_t value = 0;
  // The magnitude is built unsigned, and the negative range reaches one further:
  // 9223372036854775808 is allowed only after a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, so value never passes limit or wraps. For the last digit of
    // 9223372036854775808 without a sign, (limit - 8) / 10 is 922337203685477579, less than the
    // 922337203685477580 read so far, so the number is refused.
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // The smallest int64_t is returned directly, since its magnitude does not fit in int64_t and
  // could not be negated there.
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or .inf / .nan in their YAML spellings.
std::optional<double> plainFloat(std::string_view text) {
  static const std::set<std::string_view> kInf = {".inf", ".Inf", ".INF", "+.inf", "+.Inf",
                                                  "+.INF"};
  static const std::set<std::string_view> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  static const std::set<std::string_view> kNaN = {".nan", ".NaN", ".NAN"};
  if (kInf.contains(text)) return std::numeric_limits<double>::infinity();
  if (kNegInf.contains(text)) return -std::numeric_limits<double>::infinity();
  if (kNaN.contains(text)) return std::numeric_limits<double>::quiet_NaN();
  std::string s = withoutUnderscores(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // A digit is needed on at least one side of the point: "1." and ".5" pass, "." and "e5" do not.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // The whole text must match before strtod sees it, because strtod stops quietly at trailing
  // characters and also takes forms such as hex or "inf". "1.2.3" ends here at its second point.
  if (i != s.size()) return std::nullopt;
  // strtod leaves errno alone on success, so an old ERANGE must be cleared first. ERANGE is also
  // set on underflow, hence the isinf test: "1e999" is refused, "1e-999" is kept as the tiny or
  // zero value strtod returns.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// A plain scalar that YAML resolves to something other than a text.
bool resolvesToNonText(const YAML::Node& n) {
  if (!isPlain(n)) return false;
  const std::string& s = n.Scalar();
  return plainBool(s).has_value() || plainInt(s).has_value() || plainFloat(s).has_value();
}

using Pairs = std::vector<std::pair<YAML::Node, YAML::Node>>;

bool isMergeKey(const YAML::Node& k) {
  // A quoted "<<" is an ordinary key.
  return k.IsScalar() && k.Scalar() == "<<" && isPlain(k);
}

Error duplicateKey(std::string_view path, const YAML::Node& key) {
  return Error(fmt::format("{}: mapping key {} already defined{}", where(path), Quote(key.Scalar()),
                           position(key.Mark())),
               ErrorKind::InvalidArgument);
}

// Appends the entries of mapping n whose keys are not in seen: own keys first, then those
// brought in by merge keys ("<<: *base" or "<<: [*a, *b]", earlier sources winning), as YAML
// merge keys define. Own keys written twice are an error.
// budget bounds the merged mappings visited, so aliases merged over and over cannot make a small
// document expensive.
Status collectPairs(const YAML::Node& n, std::string_view path, std::set<std::string>& seen,
                    Pairs& out, int& budget) {
  if (--budget < 0) {
    return Fail(fmt::format("{}: too many merged mappings{}", where(path), position(n.Mark())),
                ErrorKind::InvalidArgument);
  }
  // own finds a key written twice in this mapping; seen spans the whole merge, so a key found
  // there was set by a mapping of higher precedence and is skipped without error.
  std::set<std::string> own;
  std::vector<YAML::Node> merges;
  for (const auto& kv : n) {
    if (isMergeKey(kv.first)) {
      // Merges wait until every own key is in seen, wherever "<<" stands. With base {a: 1, b: 2},
      // the mapping {<<: *base, a: 3} gives a = 3 and b = 2.
      merges.push_back(kv.second);
      continue;
    }
    if (kv.first.IsScalar()) {
      if (!own.insert(kv.first.Scalar()).second) return Fail(duplicateKey(path, kv.first));
      if (!seen.insert(kv.first.Scalar()).second) continue;  // overridden by an outer mapping
    }
    out.emplace_back(kv.first, kv.second);
  }
  for (const auto& m : merges) {
    std::vector<YAML::Node> sources;
    if (m.IsMap()) {
      sources.push_back(m);
    } else if (m.IsSequence()) {
      for (const auto& item : m) sources.push_back(item);
    }
    // A null merge value adds nothing, but a scalar or an empty list is an error.
    if (sources.empty() && !isNull(m)) return Fail(typeError(m, path, "mapping to merge"));
    for (const auto& src : sources) {
      if (!src.IsMap()) return Fail(typeError(src, path, "mapping to merge"));
      // Sharing seen makes earlier sources win: a source's own merges are resolved before the next
      // source is looked at.
      if (auto st = collectPairs(src, path, seen, out, budget); !st) return st;
    }
  }
  return {};
}

// The entries of a mapping with merge keys resolved.
Result<Pairs> mappingPairs(const YAML::Node& n, std::string_view path) {
  Pairs out;
  std::set<std::string> seen;
  // The outermost mapping counts too, so 1000 visits pass and the next one fails.
  int budget = 1000;
  if (auto st = collectPairs(n, path, seen, out, budget); !st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace

Result<YAML::Node> Parse(std::string_view text) {
  try {
    // The handlers go from the most derived exception to the base. DeepRecursion is a
    // ParserException, which is a YAML::Exception, so another order would hide the more specific
    // message.
    return YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    return Fail(fmt::format("yaml: nesting too deep{}", position(e.mark)),
                ErrorKind::InvalidArgument);
  } catch (const YAML::ParserException& e) {
    return Fail(fmt::format("yaml: {}{}", e.msg, position(e.mark)), ErrorKind::InvalidArgument);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg), ErrorKind::InvalidArgument);
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()), ErrorKind::InvalidArgument);
  }
}

Result<std::string> AsText(const YAML::Node& n, std::string_view path) {
  if (isNull(n)) return std::string();
  if (!n.IsScalar()) return Fail(typeError(n, path, "text"));
  // The scalar's text is returned whatever its form, so a plain 007 or true stays "007" or "true".
  return n.Scalar();
}

Result<bool> AsBool(const YAML::Node& n, std::string_view path) {
  if (isNull(n)) return false;
  // A quoted "true" is text and is refused here; AsInt and AsReal treat quoted numbers the same
  // way.
  if (n.IsScalar() && isPlain(n)) {
    if (auto b = plainBool(n.Scalar())) return *b;
  }
  return Fail(typeError(n, path, "boolean"));
}

Result<int64_t> AsInt(const YAML::Node& n, std::string_view path) {
  if (isNull(n)) return int64_t{0};
  if (n.IsScalar() && isPlain(n)) {
    if (auto v = plainInt(n.Scalar())) return *v;
  }
  return Fail(typeError(n, path, "integer"));
}

Result<double> AsReal(const YAML::Node& n, std::string_view path) {
  if (isNull(n)) return 0.0;
  if (n.IsScalar() && isPlain(n)) {
    // Integer forms go first, so 0x10 gives 16 and 010 gives 8. Decimals too large for int64_t
    // fall through to plainFloat.
    if (auto v = plainInt(n.Scalar())) return static_cast<double>(*v);
    if (auto v = plainFloat(n.Scalar())) return *v;
  }
  return Fail(typeError(n, path, "number"));
}

Result<Duration> AsDuration(const YAML::Node& n, std::string_view path) {
  if (isNull(n)) return Duration::zero();
  // A bare 30 resolves to an integer and is refused for want of a unit; a quoted "30" is left to
  // ParseDuration to judge.
  if (!n.IsScalar() || resolvesToNonText(n)) {
    return Fail(typeError(n, path, "duration text with a unit such as \"30s\""));
  }
  auto d = ParseDuration(n.Scalar());
  if (!d) {
    return Fail(fmt::format("{}: {}{}", where(path), d.error().Message(), position(n.Mark())),
                ErrorKind::InvalidArgument);
  }
  return *d;
}

Result<std::vector<std::string>> AsTextList(const YAML::Node& n, std::string_view path) {
  std::vector<std::string> out;
  if (isNull(n)) return out;
  if (!n.IsSequence()) return Fail(typeError(n, path, "list of texts"));
  size_t i = 0;
  for (const auto& item : n) {
    // Each item's path carries its index from zero, such as args[0], so an error points at the
    // item and not just the list.
    auto s = AsText(item, fmt::format("{}[{}]", path, i++));
    if (!s) return Fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> AsTextMap(const YAML::Node& n, std::string_view path) {
  std::map<std::string, std::string> out;
  if (isNull(n)) return out;
  if (!n.IsMap()) return Fail(typeError(n, path, "mapping of texts"));
  auto pairs = mappingPairs(n, path);
  if (!pairs) return Fail(std::move(pairs.error()));
  for (const auto& [k, v] : *pairs) {
    auto key = AsText(k, fmt::format("{} key", where(path)));
    if (!key) return Fail(std::move(key.error()));
    auto value = AsText(v, fmt::format("{}.{}", path, *key));
    if (!value) return Fail(std::move(value.error()));
    out.emplace(*key, std::move(*value));
  }
  return out;
}

void Decoder::Fail(Error e) {
  // Later errors are dropped, so Finish reports the one met first.
  if (!error_) error_ = std::move(e);
}

Status Decoder::Finish() const {
  if (error_) return core::Fail(*error_);
  return core::Ok();
}

Map::Map(Decoder& d, YAML::Node node, std::string path)
    : d_(&d), node_(std::move(node)), path_(std::move(path)) {
  if (!d_->Ok() || isNull(node_)) {
    // reset rebinds this handle alone; assigning another Node to node_ would change the node
    // shared with the rest of the document. With pairs_ left empty, the Map reads as one without
    // keys.
    node_.reset();
    return;
  }
  if (!node_.IsMap()) {
    d_->Fail(typeError(node_, path_, "mapping"));
    node_.reset();
    return;
  }
  auto pairs = mappingPairs(node_, path_);
  if (!pairs) {
    d_->Fail(std::move(pairs.error()));
    node_.reset();
    return;
  }
  pairs_ = std::move(*pairs);
}

std::string Map::KeyPath(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

YAML::Node Map::find(std::string_view key) const {
  if (d_->Ok()) {
    for (const auto& [k, v] : pairs_) {
      // Keys that are not scalars cannot be found by name. Scalar keys are unique in pairs_, so
      // the first match is the only one.
      if (k.IsScalar() && k.Scalar() == key) return v;
    }
  }
  // Absence is a node of type Undefined, which isNull treats like null and from which Child builds
  // an empty Map.
  return YAML::Node(YAML::NodeType::Undefined);
}

bool Map::Has(std::string_view key) const { return !isNull(find(key)); }

template <class T, class F>
void Map::read(std::string_view key, T& out, F convert) const {
  YAML::Node n = find(key);
  // A missing or null key leaves out as the caller set it, so defaults survive an empty "port:".
  // The null results of the As functions are therefore not used on this path.
  if (isNull(n)) return;
  auto v = convert(n, KeyPath(key));
  if (!v) {
    d_->Fail(std::move(v.error()));
    return;
  }
  out = std::move(*v);
}

void Map::Text(std::string_view key, std::string& out) const { read(key, out, AsText); }
void Map::Bool(std::string_view key, bool& out) const { read(key, out, AsBool); }
void Map::OptBool(std::string_view key, std::optional<bool>& out) const {
  // The wrapper gives read a value of out's own type. An absent key leaves the optional untouched,
  // which keeps it distinct from an explicit false.
  read(key, out, [](const YAML::Node& n, std::string_view p) -> core::Result<std::optional<bool>> {
    auto b = AsBool(n, p);
    if (!b) return core::Fail(std::move(b.error()));
    return std::optional<bool>(*b);
  });
}
void Map::Int(std::string_view key, int& out) const {
  read(key, out, [](const YAML::Node& n, std::string_view p) -> core::Result<int> {
    auto v = AsInt(n, p);
    if (!v) return core::Fail(std::move(v.error()));
    // Checked before the cast, which would otherwise change the value silently: with a 32-bit int,
    // 3000000000 passes AsInt but is above 2147483647.
    if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      return core::Fail(fmt::format("{}: integer {} out of range{}", where(p), n.Scalar(),
                                    position(n.Mark())),
                        ErrorKind::InvalidArgument);
    }
    return static_cast<int>(*v);
  });
}
void Map::Int64(std::string_view key, int64_t& out) const { read(key, out, AsInt); }
void Map::Real(std::string_view key, double& out) const { read(key, out, AsReal); }
void Map::Dur(std::string_view key, Duration& out) const { read(key, out, AsDuration); }
void Map::TextList(std::string_view key, std::vector<std::string>& out) const {
  read(key, out, AsTextList);
}
void Map::TextMap(std::string_view key, std::map<std::string, std::string>& out) const {
  read(key, out, AsTextMap);
}

// An absent key gives an empty Map that still knows its path, so nested reads need no Has check
// and leave their defaults alone.
Map Map::Child(std::string_view key) const { return Map(*d_, find(key), KeyPath(key)); }

void Map::Records(std::string_view key, const std::function<void(const Map&)>& each) const {
  YAML::Node n = find(key);
  if (isNull(n)) return;
  std::string path = KeyPath(key);
  if (!n.IsSequence()) {
    d_->Fail(typeError(n, path, "list of mappings"));
    return;
  }
  size_t i = 0;
  for (const auto& item : n) {
    // A null item becomes an empty Map and each is still called for it. An item that is not a
    // mapping records an error and ends the loop.
    Map m(*d_, item, fmt::format("{}[{}]", path, i++));
    if (!d_->Ok()) return;
    each(m);
    // Reads inside each report to the same Decoder, so a failure there stops the remaining items.
    if (!d_->Ok()) return;
  }
}

void Map::Entries(std::string_view key,
                  const std::function<void(const std::string&, const Map&)>& each) const {
  YAML::Node n = find(key);
  if (isNull(n)) return;
  std::string path = KeyPath(key);
  if (!n.IsMap()) {
    d_->Fail(typeError(n, path, "mapping"));
    return;
  }
  Map outer(*d_, n, path);  // resolves merge keys, rejects repeated names
  if (!d_->Ok()) return;
  // Entries come with the mapping's own keys first and merged ones after, not strictly in document
  // order.
  for (const auto& [k, v] : outer.pairs_) {
    auto name = AsText(k, fmt::format("{} key", path));
    if (!name) {
      d_->Fail(std::move(name.error()));
      return;
    }
    // A name with a null value still counts as an entry: each gets it with an empty Map.
    Map m(*d_, v, fmt::format("{}.{}", path, *name));
    if (!d_->Ok()) return;
    each(*name, m);
    if (!d_->Ok()) return;
  }
}

}  // namespace core::yaml
